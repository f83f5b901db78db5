// Test support for the reader core: in-memory files, little-endian event writers, temporary files.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "byte_input/byte_input.hpp"
#include "io_error/io_error.hpp"
#include "readers/read_outcome.hpp"
#include "support/memory_file.hpp"
#include "internal_fault/internal_fault.hpp"
#include "memory/core_allocator.hpp"
#include "support/allocation_control.hpp"
#include "support/system.hpp"
#include "memory/sample_buffer.hpp"

namespace tarn::test {

using Bytes = std::vector<std::byte>;

// ---- Little-endian writers -------------------------------------------------------------------

inline Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

inline void put_u16(Bytes& out, std::uint16_t v) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<std::byte>(v >> (8 * i)));
}
inline void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>(v >> (8 * i)));
}
inline void put_i32(Bytes& out, std::int32_t v) { put_u32(out, static_cast<std::uint32_t>(v)); }
inline void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::byte>(v >> (8 * i)));
}
/// A float32 by its bits, so NaN payloads are written exactly.
inline void put_f32_bits(Bytes& out, std::uint32_t bits) { put_u32(out, bits); }
inline void put_f32(Bytes& out, float v) { put_u32(out, std::bit_cast<std::uint32_t>(v)); }

inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) append(out, part);
  return out;
}

/// Bytes 0, 1, 2, ... (mod 251, so that no 256-byte period hides an offset error).
inline Bytes pattern_bytes(std::size_t count, std::size_t start = 0) {
  Bytes out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::byte>((start + i) % 251);
  return out;
}

// ---- WD1 -------------------------------------------------------------------------------------

struct Wd1Header {
  std::int32_t event_size = 24;
  std::int32_t board_id = 0;
  std::int32_t pattern = 0;
  std::int32_t board_channel = 0;
  std::int32_t event_counter = 0;
  std::int32_t timestamp = 0;
};

inline Bytes wd1_header(const Wd1Header& h) {
  Bytes out;
  for (std::int32_t word : {h.event_size, h.board_id, h.pattern, h.board_channel, h.event_counter, h.timestamp}) {
    put_i32(out, word);
  }
  return out;
}

/// A header followed by the given samples; event_size is set to 24 + 2 × samples.
inline Bytes wd1_event(Wd1Header h, const std::vector<std::uint16_t>& samples) {
  h.event_size = static_cast<std::int32_t>(24 + 2 * samples.size());
  Bytes out = wd1_header(h);
  for (std::uint16_t s : samples) put_u16(out, s);
  return out;
}

/// An event of event_size 24 whose board_id marks it.
inline Bytes wd1_marker(std::int32_t board_id) { return wd1_header({.event_size = 24, .board_id = board_id}); }

// ---- WD2 -------------------------------------------------------------------------------------

struct Wd2Header {
  std::uint32_t counter = 0;
  std::uint64_t timestamp = 0;
  std::uint32_t samples = 0;
  std::uint64_t sampling_period = 0;
  std::uint32_t channel_field = 0;  // written only in the multi-channel layout
};

/// 28 bytes: counter, timestamp, samples, sampling period, channel field.
inline Bytes wd2_multi_header(const Wd2Header& h) {
  Bytes out;
  put_u32(out, h.counter);
  put_u64(out, h.timestamp);
  put_u32(out, h.samples);
  put_u64(out, h.sampling_period);
  put_u32(out, h.channel_field);
  return out;
}

/// 24 bytes: the same without the channel field.
inline Bytes wd2_single_header(const Wd2Header& h) {
  Bytes out = wd2_multi_header(h);
  out.resize(24);
  return out;
}

inline Bytes f32_payload(const std::vector<float>& values) {
  Bytes out;
  for (float v : values) put_f32(out, v);
  return out;
}

inline Bytes wd2_multi_event(const Wd2Header& h, const std::vector<float>& values) {
  return concat({wd2_multi_header(h), f32_payload(values)});
}
inline Bytes wd2_single_event(const Wd2Header& h, const std::vector<float>& values) {
  return concat({wd2_single_header(h), f32_payload(values)});
}

/// count floats 0.5, 1.5, 2.5, ... shifted by `base` (exact in binary32 for small counts).
inline std::vector<float> ramp(std::size_t count, float base = 0.0f) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = base + static_cast<float>(i) + 0.5f;
  return out;
}

// ---- In-memory files -------------------------------------------------------------------------

/// Shared state of one in-memory file; keep it to grow the file, inject errors and watch calls.
inline std::shared_ptr<MemoryFileState> memory_state(Bytes contents = {}) {
  auto state = std::make_shared<MemoryFileState>();
  state->contents = std::move(contents);
  return state;
}

inline ByteInput memory_input(const std::shared_ptr<MemoryFileState>& state, InterruptCheck on_interrupt = nullptr) {
  return ByteInput::over(std::make_unique<MemoryFile>(state), on_interrupt);
}

/// An in-memory file that cannot be repositioned, like a pipe: every seek fails with ESPIPE, kind
/// "seek on unseekable file" on every platform.
class UnseekableFile final : public FileSource {
 public:
  explicit UnseekableFile(std::shared_ptr<MemoryFileState> state) : inner_(std::move(state)) {}
  Result<std::size_t, IoError> read(std::span<std::byte> destination) override { return inner_.read(destination); }
  Result<std::uint64_t, IoError> seek(SeekOrigin, std::int64_t) override {
    return IoError(IoErrorKind::kNotSeekable, IoError::OsCode{ESPIPE});
  }

 private:
  MemoryFile inner_;
};

inline ByteInput unseekable_input(const std::shared_ptr<MemoryFileState>& state) {
  return ByteInput::over(std::make_unique<UnseekableFile>(state));
}

// ---- Results ---------------------------------------------------------------------------------

/// The end-of-data error of an exact read, in every detail.
inline ::testing::AssertionResult is_end_of_data_error(const IoError& error) {
  if (!is_end_of_data(error)) return ::testing::AssertionFailure() << "not end-of-data: " << io_error_message(error);
  if (error.kind() != IoErrorKind::kUnexpectedEof) return ::testing::AssertionFailure() << "wrong kind";
  if (io_error_message(error) != "failed to fill whole buffer") {
    return ::testing::AssertionFailure() << "message: " << io_error_message(error);
  }
  return ::testing::AssertionSuccess();
}

/// The same for the result of a read, which must have failed.
template <class T>
::testing::AssertionResult is_end_of_data_error(const Result<T, IoError>& result) {
  if (result.has_value()) return ::testing::AssertionFailure() << "expected the end of the data, got a value";
  return is_end_of_data_error(result.error());
}

/// An error carrying the OS code `code`.
inline ::testing::AssertionResult is_os_error(const IoError& error, int code) {
  if (error.os_code() != code) {
    return ::testing::AssertionFailure() << "expected os error " << code << ", got: " << io_error_message(error);
  }
  return ::testing::AssertionSuccess();
}

/// What a read_event outcome was, for failure messages.
template <class Event>
std::string describe(const ReadOutcome<Event>& outcome) {
  if (std::holds_alternative<Event>(outcome)) return "an event";
  if (outcome.no_more_events()) return "no more events";
  return "the I/O error \"" + io_error_message(*outcome.error()) + "\"";
}

/// The event of an outcome; any other outcome fails the test and gives nullopt.
template <class Event>
std::optional<Event> take_event(ReadOutcome<Event> outcome) {
  if (Event* event = outcome.event()) return std::move(*event);
  ADD_FAILURE() << "expected an event, got " << describe(outcome);
  return std::nullopt;
}

template <class Event>
::testing::AssertionResult is_no_more_events(const ReadOutcome<Event>& outcome) {
  if (outcome.no_more_events()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected no more events, got " << describe(outcome);
}

/// The I/O error of an outcome, or nullopt (failing the test) for any other outcome.
template <class Event>
std::optional<IoError> take_error(const ReadOutcome<Event>& outcome) {
  if (const IoError* error = outcome.error()) return *error;
  ADD_FAILURE() << "expected an I/O error, got " << describe(outcome);
  return std::nullopt;
}

/// The internal fault that `action` raises, or nullopt (failing the test) when it raises none.
template <class Action>
std::optional<InternalFault> catch_fault(Action&& action) {
  try {
    action();
  } catch (const InternalFault& fault) {
    return fault;
  }
  ADD_FAILURE() << "expected an internal fault";
  return std::nullopt;
}

template <class T>
std::vector<T> samples_of(const SampleBuffer<T>& buffer) {
  return std::vector<T>(buffer.data(), buffer.data() + buffer.size());
}

/// Float samples as their bit patterns, for exact comparisons (NaN payloads, signed zeros).
inline std::vector<std::uint32_t> bits_of(const SampleBuffer<float>& buffer) {
  std::vector<std::uint32_t> bits;
  for (std::size_t i = 0; i < buffer.size(); ++i) bits.push_back(std::bit_cast<std::uint32_t>(buffer.data()[i]));
  return bits;
}
inline std::vector<std::uint32_t> bits_of(const std::vector<float>& values) {
  std::vector<std::uint32_t> bits;
  for (float v : values) bits.push_back(std::bit_cast<std::uint32_t>(v));
  return bits;
}

// ---- Interrupt check ------------------------------------------------------------------------

/// The interrupt check of the embedding layer, as tests install it: how often it was asked, and
/// whether it lets the interrupted read be retried.
inline int g_interrupt_checks = 0;
inline bool g_retry_after_interrupt = false;
inline bool counted_interrupt_check() {
  ++g_interrupt_checks;
  return g_retry_after_interrupt;
}

// ---- Allocation hooks ------------------------------------------------------------------------

/// Tracks core allocations for its lifetime; always switches tracking and failure injection off again.
class AllocationTracking {
 public:
  AllocationTracking() noexcept { testing::start_tracking(); }
  ~AllocationTracking() { testing::stop_tracking(); }
  AllocationTracking(const AllocationTracking&) = delete;
  AllocationTracking& operator=(const AllocationTracking&) = delete;

  unsigned long allocations() const noexcept { return testing::tracked_allocations(); }
  std::size_t largest_request() const noexcept { return testing::largest_tracked_request(); }
};

// ---- Environment -----------------------------------------------------------------------------

/// Sets (or with nullopt unsets) an environment variable and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    testing::set_environment(name, value);
  }
  ~ScopedEnv() {
    testing::set_environment(name_, old_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// ---- Real files ------------------------------------------------------------------------------

/// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() : path_(testing::make_temp_directory()) {}
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

  /// Writes (replacing) a file in the directory and returns its path.
  std::string write(std::string_view name, const Bytes& contents) const {
    const auto file = path_ / name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
    return file.string();
  }
  /// Appends to a file of the directory.
  void append(std::string_view name, const Bytes& contents) const {
    std::ofstream out(path_ / name, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
  }

 private:
  std::filesystem::path path_;
};

/// Open file descriptors of this process (entries of /proc/self/fd, the listing's own one included,
/// which is the same for every call).
inline std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

}  // namespace tarn::test
