// The WD1 and WD2 formats as the tests and fuzzers know them, written apart from the readers: where
// each event of a file lies and what a reader's next read_event gives, worked out from the bytes
// alone, with no buffering involved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarn::model {

using FileBytes = std::span<const std::byte>;

/// `width` bytes at `at`, least significant first; assembled here rather than taken from the core,
/// so that the checks do not share a fault with the code they check.
inline std::uint64_t load_le(const std::byte* at, std::size_t width) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= std::to_integer<std::uint64_t>(at[i]) << (8 * i);
  return value;
}
inline std::uint32_t u32_at(FileBytes file, std::size_t offset) noexcept {
  return static_cast<std::uint32_t>(load_le(file.data() + offset, 4));
}
inline std::uint64_t u64_at(FileBytes file, std::size_t offset) noexcept { return load_le(file.data() + offset, 8); }

inline constexpr std::size_t kWd1HeaderSize = 24;
inline constexpr std::size_t kWd2SingleHeaderSize = 24;
inline constexpr std::size_t kWd2MultiHeaderSize = 28;
/// Payloads must fit a signed 32-bit byte count.
inline constexpr std::uint64_t kPayloadLimit = std::uint64_t{1} << 31;

/// What a reader's next read_event gives.
struct Step {
  /// An event; the fault "capacity overflow" with the header consumed; or no more events.
  enum class Kind { kEvent, kCapacityOverflow, kEnd };
  Kind kind;
  std::size_t header = 0;         // offset of the event's header
  std::size_t payload_bytes = 0;  // payload length of an event
  std::size_t end = 0;            // offset where the next step starts
};

/// The steps of a WD1 reader over `file` from offset `from` on.
class Wd1Model {
 public:
  explicit Wd1Model(FileBytes file, std::size_t from = 0) noexcept : file_(file), offset_(from) {}

  Step next() noexcept {
    if (file_.size() - offset_ < kWd1HeaderSize) return {Step::Kind::kEnd};
    const std::size_t header = offset_;
    offset_ += kWd1HeaderSize;
    // event_size - 24 wraps in 32 bits; an odd length loses its last byte to the next header.
    const auto declared = static_cast<std::int32_t>(u32_at(file_, header) - std::uint32_t{kWd1HeaderSize});
    const std::int32_t payload = declared / 2 * 2;
    if (payload < 0) return {Step::Kind::kCapacityOverflow, header, 0, offset_};
    const auto payload_bytes = static_cast<std::size_t>(payload);
    if (file_.size() - offset_ < payload_bytes) return {Step::Kind::kEnd};
    offset_ += payload_bytes;
    return {Step::Kind::kEvent, header, payload_bytes, offset_};
  }

  /// Header word i (0 to 5) of the event whose header is at `header`.
  std::int32_t word(std::size_t header, std::size_t i) const noexcept {
    return static_cast<std::int32_t>(u32_at(file_, header + 4 * i));
  }

 private:
  FileBytes file_;
  std::size_t offset_;
};

/// The steps of a WD2 reader of `channel_count` channels over `file` from offset `from` on.
class Wd2Model {
 public:
  Wd2Model(FileBytes file, std::int32_t channel_count, std::size_t from = 0) noexcept
      : file_(file), channel_count_(channel_count), offset_(from) {}

  Step next() noexcept {
    if (file_.size() - offset_ < header_size()) return {Step::Kind::kEnd};
    const std::size_t header = offset_;
    offset_ += header_size();
    const std::int64_t sample_values = std::int64_t{u32_at(file_, header + 12)} * channel_count_;
    if (sample_values < 0 || sample_values >= static_cast<std::int64_t>(kPayloadLimit / 4)) {
      return {Step::Kind::kCapacityOverflow, header, 0, offset_};
    }
    const auto payload_bytes = static_cast<std::size_t>(sample_values) * 4;
    if (file_.size() - offset_ < payload_bytes) return {Step::Kind::kEnd};
    offset_ += payload_bytes;
    return {Step::Kind::kEvent, header, payload_bytes, offset_};
  }

  bool multi_channel() const noexcept { return channel_count_ >= 2; }
  std::size_t header_size() const noexcept { return multi_channel() ? kWd2MultiHeaderSize : kWd2SingleHeaderSize; }
  /// The channels of the event at `header`: its own field in the multi-channel layout, else the file's count.
  std::int32_t channels(std::size_t header) const noexcept {
    return multi_channel() ? static_cast<std::int32_t>(u32_at(file_, header + 24)) : channel_count_;
  }

 private:
  FileBytes file_;
  std::int32_t channel_count_;
  std::size_t offset_;
};

}  // namespace tarn::model
