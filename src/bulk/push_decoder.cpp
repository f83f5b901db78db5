// The push decoder: events framed in the bytes as they arrive, a torn event held for the next push.
#include "bulk/push_decoder.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "bulk/framing.hpp"
#include "byte_input/byte_input.hpp"
#include "memory/byte_order.hpp"
#include "wd2_reader/wd2_reader.hpp"

namespace tarn::bulk {
namespace {

/// The held start of a stream as a file, for WD2's channel probe: the probe then reads exactly
/// what it reads of a file of these bytes, and its rewind costs nothing.
class HeldStart final : public FileSource {
 public:
  explicit HeldStart(std::span<const std::byte> bytes) noexcept : bytes_(bytes) {}

  Result<std::size_t, IoError> read(std::span<std::byte> destination) override {
    const std::size_t count = position_ < bytes_.size() ? std::min(destination.size(), bytes_.size() - position_) : 0;
    if (count != 0) std::memcpy(destination.data(), bytes_.data() + position_, count);
    position_ += count;
    return count;
  }
  Result<std::uint64_t, IoError> seek(SeekOrigin origin, std::int64_t offset) override {
    const std::uint64_t base = origin == SeekOrigin::kStart ? 0 : origin == SeekOrigin::kEnd ? bytes_.size() : position_;
    // As a file does: a position past the end reads nothing; one before the start is refused.
    if (offset < 0 && static_cast<std::uint64_t>(-(offset + 1)) >= base) return IoError::from_os_code(kInvalidSeek);
    position_ = static_cast<std::size_t>(base + static_cast<std::uint64_t>(offset));
    return std::uint64_t{position_};
  }

 private:
  static constexpr std::int32_t kInvalidSeek = 22;  // EINVAL; never met by the probe, which seeks forward
  std::span<const std::byte> bytes_;
  std::size_t position_ = 0;
};

}  // namespace

PushDecoder::PushDecoder(Format format) : format_(format), batch_(Layout{format, 1}) {
  if (format == Format::kWd1) layout_ = Layout{Format::kWd1, 1};
}

EventBatch PushDecoder::take_batch() {
  EventBatch taken = std::move(batch_);
  batch_ = EventBatch(Layout{format_, 1});  // the columns are the same for every channel count
  return taken;
}

DecodeEnd PushDecoder::damage_end() const noexcept {
  return DecodeEnd{StopReason::kDamage, damage_->byte_offset, 0, damage_};
}

void PushDecoder::hold(std::span<const std::byte> bytes) {
  if (bytes.empty()) return;
  // Decoded bytes are dropped only here, when more arrive: a run of full batches taken one after
  // another then moves the held bytes once, not once per batch.
  const std::size_t kept = held_bytes();
  if (held_start_ != 0) {
    if (kept != 0) std::memmove(held_.bytes(), held_.bytes() + held_start_, kept);
    held_start_ = 0;
    held_.set_size(kept);
  }
  held_.reserve(kept + bytes.size());
  std::memcpy(held_.bytes() + kept, bytes.data(), bytes.size());
  held_.set_size(kept + bytes.size());
}

Result<bool, IoError> PushDecoder::settle_layout(bool at_end) {
  const std::span<const std::byte> start = held();
  if (!at_end) {
    const std::optional<std::uint64_t> extent = Wd2Reader::probe_extent(start);
    if (!extent || start.size() < *extent) return false;
  }
  ByteInput input = ByteInput::over(std::make_unique<HeldStart>(start));
  TARN_TRY_ASSIGN(const std::optional<std::int32_t> channel_count, Wd2Reader::probe_channel_count(input));
  layout_ = Layout{Format::kWd2, channel_count.value_or(1)};
  // A first payload no event can have: the file decoder reports it before any event.
  if (!channel_count) damage_ = Damage{0, 0, kCapacityOverflow};
  return true;
}

Result<std::optional<DecodeEnd>, IoError> PushDecoder::push(std::span<const std::byte> bytes,
                                                             const BatchLimits& limits) {
  if (damage_) return damage_end();
  if (!layout_) {
    hold(bytes);
    TARN_TRY_ASSIGN(const bool settled, settle_layout(false));
    if (!settled) return std::nullopt;
    if (damage_) return damage_end();
    bytes = {};
  }
  return with_framing(*layout_, [&](auto framing) { return push_framed<decltype(framing)>(bytes, limits); });
}

Result<DecodeEnd, IoError> PushDecoder::finish(const BatchLimits& limits) {
  if (!layout_) TARN_TRY(settle_layout(true));
  if (damage_) return damage_end();
  const std::optional<DecodeEnd> stop =
      with_framing(*layout_, [&](auto framing) { return decode_held<decltype(framing)>(limits); });
  if (stop) return *stop;
  return DecodeEnd{StopReason::kEndOfData, offset_, held_bytes(), std::nullopt};
}

template <class Framing>
std::optional<DecodeEnd> PushDecoder::push_framed(std::span<const std::byte> bytes, const BatchLimits& limits) {
  if (held_bytes() != 0) {
    // 1. The events held from earlier pushes, as far as they are complete.
    if (auto stop = decode_held<Framing>(limits)) {
      hold(bytes);
      return stop;
    }
    // 2. The torn event held, completed from the new bytes: only the bytes it lacks are copied.
    while (held_bytes() != 0 && !bytes.empty()) {
      const std::size_t lacking = lacking_bytes<Framing>();
      const std::size_t taken = std::min(lacking, bytes.size());
      hold(bytes.first(taken));
      bytes = bytes.subspan(taken);
      if (taken < lacking) continue;
      if (auto stop = decode_held<Framing>(limits)) {
        hold(bytes);
        return stop;
      }
    }
  }
  // 3. The rest straight from the new bytes; whatever they leave is held.
  auto [used, stop] = decode_bytes<Framing>(bytes, limits);
  hold(bytes.subspan(used));
  return stop;
}

template <class Framing>
std::optional<DecodeEnd> PushDecoder::decode_held(const BatchLimits& limits) {
  auto [used, stop] = decode_bytes<Framing>(held(), limits);
  held_start_ += used;
  if (held_start_ == held_.size()) held_start_ = 0, held_.set_size(0);
  return stop;
}

template <class Framing>
std::size_t PushDecoder::lacking_bytes() noexcept {
  const std::size_t have = held_bytes();
  if (have < Framing::kHeaderSize) return Framing::kHeaderSize - have;
  typename Framing::Header header;
  const std::optional<std::uint32_t> payload =
      Framing::frame(held().data(), layout_->channel_count, header);
  if (!payload) return 0;
  return Framing::kHeaderSize + *payload - have;
}

// The checks come in the file decoder's order (event limit, header, damage, byte budget, payload),
// so a stream stops where its file would.
template <class Framing>
std::pair<std::size_t, std::optional<DecodeEnd>> PushDecoder::decode_bytes(std::span<const std::byte> bytes,
                                                                           const BatchLimits& limits) {
  constexpr std::size_t kHeaderSize = Framing::kHeaderSize;
  constexpr std::size_t kSample = sizeof(typename Framing::Sample);
  const std::size_t row_bytes = row_bytes_of(*layout_);
  std::uint64_t batch_bytes = batch_.events * row_bytes + batch_.values.size() * kSample;
  std::size_t at = 0;
  for (;;) {
    if (batch_.events >= limits.max_events) {
      return {at, DecodeEnd{StopReason::kEventLimit, offset_, 0, std::nullopt}};
    }
    if (bytes.size() - at < kHeaderSize) return {at, std::nullopt};
    typename Framing::Header header;
    const std::optional<std::uint32_t> payload = Framing::frame(bytes.data() + at, layout_->channel_count, header);
    if (!payload) {
      damage_ = Damage{event_index_, offset_, kCapacityOverflow};
      return {at, damage_end()};
    }
    if (batch_.events > 0 && batch_bytes + row_bytes + *payload > limits.max_bytes) {
      return {at, DecodeEnd{StopReason::kByteBudget, offset_, 0, std::nullopt}};
    }
    if (bytes.size() - at - kHeaderSize < *payload) return {at, std::nullopt};

    const std::size_t first_value = batch_.values.size();
    const std::size_t value_count = *payload / kSample;
    batch_.values.reserve(first_value + value_count);
    std::byte* const destination = batch_.values.bytes() + first_value * kSample;
    if (*payload != 0) std::memcpy(destination, bytes.data() + at + kHeaderSize, *payload);
    little_endian_to_native<typename Framing::Sample>(destination, value_count);
    append_event<Framing>(batch_, header, first_value + value_count);

    batch_bytes += row_bytes + *payload;
    at += kHeaderSize + *payload;
    offset_ += kHeaderSize + *payload;
    ++event_index_;
  }
}

}  // namespace tarn::bulk
