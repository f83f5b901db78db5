// Shared machinery of the fuzz targets: read plans over an in-memory file, outcome checks, memory bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "io_error/io_error.hpp"
#include "readers/read_outcome.hpp"
#include "support/format_model.hpp"
#include "support/memory_file.hpp"
#include "internal_fault/internal_fault.hpp"
#include "memory/sample_buffer.hpp"

namespace tarn::fuzz {

using Bytes = model::FileBytes;

/// Reports a failed check on the sanitizers' stream and aborts, which libFuzzer records as a crash.
[[noreturn]] void fail(const char* condition, const char* file, int line);

#define FUZZ_CHECK(condition) ((condition) ? void() : ::tarn::fuzz::fail(#condition, __FILE__, __LINE__))

using model::load_le;
using model::Step;
using model::u32_at;
using model::u64_at;

/// Whether the decoded samples hold exactly the bits of the little-endian values at `bytes`.
template <class T>
bool samples_match(const SampleBuffer<T>& data, const std::byte* bytes) noexcept {
  using Bits = std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint32_t>;
  static_assert(sizeof(Bits) == sizeof(T));
  for (std::size_t i = 0; i < data.size(); ++i) {
    Bits bits;
    std::memcpy(&bits, data.data() + i, sizeof bits);
    if (bits != load_le(bytes + i * sizeof(T), sizeof(T))) return false;
  }
  return true;
}

/// How the in-memory file hands out its bytes during one run over the input.
struct ReadPlan {
  std::size_t max_read = SIZE_MAX;  // longest single read of the file
  std::size_t interrupt_every = 0;  // every n-th of the early reads fails with EINTR; 0 for none
  std::size_t failing_read = 0;     // this read (counted from 1) fails with EIO; 0 for none

  bool injects_error() const noexcept { return failing_read != 0; }
};

/// The error that the plan injects (EIO), as opposed to anything the readers make up.
bool is_injected_error(const IoError& error) noexcept;

/// The in-memory file over `input`, delivering it as `plan` says.
std::shared_ptr<MemoryFileState> memory_file(Bytes input, const ReadPlan& plan);

/// Checks one input as a whole file, read as `plan` says; returns the number of reads the file saw.
/// Each fuzz target defines it; LLVMFuzzerTestOneInput runs it under every read plan.
std::size_t check_input(Bytes input, const ReadPlan& plan);

/// The read size a plan over `input_size` bytes uses when it asks for reads of `wanted` bytes.
std::size_t short_read_size(std::size_t wanted, std::size_t input_size) noexcept;

/// The largest single allocation the readers may make for a file of `size` bytes.
std::size_t memory_bound(std::size_t size) noexcept;

/// One read_event outcome, with the internal fault caught (any message but "capacity overflow" fails).
struct CapacityOverflow {};
template <class Event>
using Observed = std::variant<Event, NoMoreEvents, IoError, CapacityOverflow>;

template <class Reader>
using EventOf = std::remove_pointer_t<decltype(std::declval<Reader&>().read_event().event())>;

template <class Reader>
Observed<EventOf<Reader>> observe(Reader& reader) {
  try {
    auto outcome = reader.read_event();
    if (auto* event = outcome.event()) return std::move(*event);
    if (outcome.no_more_events()) return NoMoreEvents{};
    return *outcome.error();
  } catch (const InternalFault& fault) {
    FUZZ_CHECK(fault.message() == "capacity overflow");
    return CapacityOverflow{};
  }
}

/// Reads events in step with `model` (support/format_model.hpp; check_event(event, step) checks an
/// event) until the model's end, which must read as no more events twice over. Returns early, with
/// true, when the plan's injected error arrives instead; any other departure from the model fails.
template <class Reader, class Model, class CheckEvent>
bool follow_model(Reader& reader, Model& model, CheckEvent check_event, const ReadPlan& plan) {
  for (;;) {
    const Step step = model.next();
    auto observed = observe(reader);
    if (auto* error = std::get_if<IoError>(&observed); error != nullptr && plan.injects_error()) {
      FUZZ_CHECK(is_injected_error(*error));
      return true;
    }
    switch (step.kind) {
      case Step::Kind::kEvent: {
        auto* event = std::get_if<EventOf<Reader>>(&observed);
        FUZZ_CHECK(event != nullptr);
        check_event(*event, step);
        break;
      }
      case Step::Kind::kCapacityOverflow:
        FUZZ_CHECK(std::holds_alternative<CapacityOverflow>(observed));
        break;
      case Step::Kind::kEnd: {
        FUZZ_CHECK(std::holds_alternative<NoMoreEvents>(observed));
        // Nothing was appended, so asking again changes nothing (unless that read is the failing one).
        auto again = observe(reader);
        if (auto* error = std::get_if<IoError>(&again); error != nullptr && plan.injects_error()) {
          FUZZ_CHECK(is_injected_error(*error));
          return true;
        }
        FUZZ_CHECK(std::holds_alternative<NoMoreEvents>(again));
        return false;
      }
    }
  }
}

}  // namespace tarn::fuzz
