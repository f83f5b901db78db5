// Events from bytes handed in piece by piece (a pipe, standard input, a socket, a remote file), into
// the columns the file decoder fills: the same events, damage and end as a file of the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "bulk/bulk_decoder.hpp"
#include "bulk/column.hpp"
#include "io_error/io_error.hpp"
#include "result/result.hpp"

namespace tarn::bulk {

/// When a batch is full: DecodeRequest's max_events and max_bytes, with the same meaning.
struct BatchLimits {
  std::uint64_t max_events = UINT64_MAX;
  std::uint64_t max_bytes = UINT64_MAX;
};

/// Decodes a stream of one format from its first byte on, without ever reading back. Bytes that do
/// not complete an event yet are held until they do: at most one event's bytes, or the bytes after
/// a full batch until it is taken, and never more than has arrived (a header claiming a huge
/// payload gets no memory its bytes have not filled). WD2's layout is settled as for a file, once
/// the stream holds the bytes the channel probe reads (or ends). Move-only.
class PushDecoder {
 public:
  explicit PushDecoder(Format format);

  /// Takes `bytes` and decodes the events they complete into batch(), up to `limits`. Nothing when
  /// more bytes are wanted; otherwise why decoding stopped, as the file decoder says it: a full
  /// batch (take it and push again, with no bytes, to go on with those held) or damage (final).
  /// Errors only from WD2's channel probe; an allocation the system refuses faults, as in the file decoder.
  Result<std::optional<DecodeEnd>, IoError> push(std::span<const std::byte> bytes, const BatchLimits& limits = {});

  /// The end of the stream: decodes what is held up to `limits`, and tells how the events end
  /// (a torn last event as trailing bytes, damage, or a full batch: take it and finish again). A
  /// WD2 stream too short for the channel probe fails with the probe's error, as its file would.
  Result<DecodeEnd, IoError> finish(const BatchLimits& limits = {});

  /// The events decoded since the last take, and a new empty batch in their place.
  EventBatch take_batch();
  EventBatch& batch() noexcept { return batch_; }

  /// The layout, once settled (WD1 at once; WD2 by the probe).
  const std::optional<Layout>& layout() const noexcept { return layout_; }
  /// Stream offset and index of the next event to decode.
  std::uint64_t offset() const noexcept { return offset_; }
  std::uint64_t event_index() const noexcept { return event_index_; }
  /// Bytes taken but not decoded yet.
  std::size_t held_bytes() const noexcept { return held_.size() - held_start_; }

 private:
  /// Settles WD2's layout from the held bytes when they are enough (or `at_end`); false while
  /// more are wanted.
  Result<bool, IoError> settle_layout(bool at_end);
  template <class Framing>
  std::optional<DecodeEnd> push_framed(std::span<const std::byte> bytes, const BatchLimits& limits);
  /// Decodes whole events from the start of `bytes`: the bytes used, and why it stopped short of
  /// a torn event (nothing) or before the rest.
  template <class Framing>
  std::pair<std::size_t, std::optional<DecodeEnd>> decode_bytes(std::span<const std::byte> bytes,
                                                                 const BatchLimits& limits);
  template <class Framing>
  std::optional<DecodeEnd> decode_held(const BatchLimits& limits);
  /// The bytes the held event lacks to be framed (its header) or complete; 0 when it is damaged.
  template <class Framing>
  std::size_t lacking_bytes() noexcept;
  std::span<const std::byte> held() noexcept { return {held_.bytes() + held_start_, held_bytes()}; }
  void hold(std::span<const std::byte> bytes);
  DecodeEnd damage_end() const noexcept;

  Format format_;
  std::optional<Layout> layout_;
  EventBatch batch_;
  Column held_;  // bytes, decoded up to held_start_
  std::size_t held_start_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t event_index_ = 0;
  std::optional<Damage> damage_;
};

}  // namespace tarn::bulk
