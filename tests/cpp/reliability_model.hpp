// Reference decoding of WD1 and WD2 files from any offset (over support/format_model.hpp), and the
// check that a reader's outcomes from some point on are exactly those the reference gives.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

#include "support/format_model.hpp"
#include "test_files.hpp"
#include "wd1_reader/wd1_reader.hpp"
#include "wd2_reader/wd2_reader.hpp"

namespace tarn::test {

/// A header whose payload length is refused: the reader raises "capacity overflow" with the header consumed.
struct ExpectedOverflow {
  std::size_t end;  // offset behind the header
};

struct ExpectedWd1 {
  std::int32_t words[6] = {};
  std::vector<std::uint16_t> samples;
  std::size_t end = 0;  // offset of the next event
};

struct ExpectedWd2 {
  std::uint32_t counter = 0;
  std::uint64_t timestamp = 0;
  std::uint32_t samples = 0;
  std::uint64_t sampling_period = 0;
  std::int32_t channels = 0;
  std::vector<std::uint32_t> bits;
  std::size_t end = 0;
};

template <class Expected>
using ExpectedStep = std::variant<Expected, ExpectedOverflow>;

/// A file of one event per entry of `sample_counts`: event i, with n samples (per channel), is
/// make_event(i, n).
template <class MakeEvent>
Bytes file_of_events(std::initializer_list<std::uint32_t> sample_counts, MakeEvent make_event) {
  Bytes file;
  std::uint32_t index = 0;
  for (std::uint32_t n : sample_counts) append(file, make_event(index++, n));
  return file;
}

/// Every step a WD1 reader takes from offset `from` of `file` until the data runs out.
inline std::vector<ExpectedStep<ExpectedWd1>> wd1_steps(const Bytes& file, std::size_t from) {
  std::vector<ExpectedStep<ExpectedWd1>> steps;
  model::Wd1Model reader_model(file, from);
  for (model::Step step = reader_model.next(); step.kind != model::Step::Kind::kEnd; step = reader_model.next()) {
    if (step.kind == model::Step::Kind::kCapacityOverflow) {
      steps.emplace_back(ExpectedOverflow{step.end});
      continue;
    }
    ExpectedWd1 event{};
    for (std::size_t i = 0; i < 6; ++i) event.words[i] = reader_model.word(step.header, i);
    const std::size_t payload = step.header + model::kWd1HeaderSize;
    for (std::size_t i = 0; i < step.payload_bytes; i += 2) {
      event.samples.push_back(static_cast<std::uint16_t>(model::load_le(file.data() + payload + i, 2)));
    }
    event.end = step.end;
    steps.emplace_back(std::move(event));
  }
  return steps;
}

/// Every step a WD2 reader of the given channel count takes from offset `from` until the data runs out.
inline std::vector<ExpectedStep<ExpectedWd2>> wd2_steps(const Bytes& file, std::size_t from,
                                                        std::int32_t channel_count) {
  std::vector<ExpectedStep<ExpectedWd2>> steps;
  model::Wd2Model reader_model(file, channel_count, from);
  for (model::Step step = reader_model.next(); step.kind != model::Step::Kind::kEnd; step = reader_model.next()) {
    if (step.kind == model::Step::Kind::kCapacityOverflow) {
      steps.emplace_back(ExpectedOverflow{step.end});
      continue;
    }
    ExpectedWd2 event{};
    event.counter = model::u32_at(file, step.header);
    event.timestamp = model::u64_at(file, step.header + 4);
    event.samples = model::u32_at(file, step.header + 12);
    event.sampling_period = model::u64_at(file, step.header + 16);
    event.channels = reader_model.channels(step.header);
    const std::size_t payload = step.header + reader_model.header_size();
    for (std::size_t i = 0; i < step.payload_bytes; i += 4) event.bits.push_back(model::u32_at(file, payload + i));
    event.end = step.end;
    steps.emplace_back(std::move(event));
  }
  return steps;
}

/// Only the events of a list of steps (the steps of an intact file hold nothing else).
template <class Expected>
std::vector<Expected> events_of(const std::vector<ExpectedStep<Expected>>& steps) {
  std::vector<Expected> events;
  for (const auto& step : steps) {
    if (const auto* event = std::get_if<Expected>(&step)) events.push_back(*event);
  }
  return events;
}

inline ::testing::AssertionResult same_event(const Wd1Event& got, const ExpectedWd1& want) {
  const std::int32_t words[6] = {got.event_size, got.board_id, got.pattern,
                                 got.board_channel, got.event_counter, got.timestamp};
  for (std::size_t i = 0; i < 6; ++i) {
    if (words[i] != want.words[i]) {
      return ::testing::AssertionFailure() << "header word " << i << ": " << words[i] << " != " << want.words[i];
    }
  }
  if (samples_of(got.data) != want.samples) {
    return ::testing::AssertionFailure() << "samples differ (" << got.data.size() << " vs " << want.samples.size()
                                         << " values), event ending at " << want.end;
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult same_event(const Wd2Event& got, const ExpectedWd2& want) {
  if (got.event_counter != want.counter || got.timestamp != want.timestamp || got.samples != want.samples ||
      got.sampling_period != want.sampling_period || got.channels != want.channels) {
    return ::testing::AssertionFailure() << "header of event " << got.event_counter << " differs from event "
                                         << want.counter << " ending at " << want.end;
  }
  if (bits_of(got.data) != want.bits) {
    return ::testing::AssertionFailure() << "samples of event " << want.counter << " differ";
  }
  return ::testing::AssertionSuccess();
}

/// Reads one event and compares it with `want`.
template <class Reader, class Expected>
::testing::AssertionResult reads_event(Reader& reader, const Expected& want) {
  auto outcome = reader.read_event();
  auto* event = outcome.event();
  if (event == nullptr) return ::testing::AssertionFailure() << "expected an event, got " << describe(outcome);
  return same_event(*event, want);
}

/// Reads every step of `steps` (events, and "capacity overflow" faults after which reading goes on),
/// then expects no more events.
template <class Reader, class Expected>
::testing::AssertionResult reads_steps_then_ends(Reader& reader, const std::vector<ExpectedStep<Expected>>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (const auto* event = std::get_if<Expected>(&steps[i])) {
      if (auto same = reads_event(reader, *event); !same) return same << " (step " << i << ")";
      continue;
    }
    try {
      auto outcome = reader.read_event();
      return ::testing::AssertionFailure() << "step " << i << ": expected capacity overflow, got " << describe(outcome);
    } catch (const InternalFault& fault) {
      if (fault.message() != "capacity overflow") {
        return ::testing::AssertionFailure() << "step " << i << ": fault " << fault.message();
      }
    }
  }
  auto last = reader.read_event();
  if (!last.no_more_events()) return ::testing::AssertionFailure() << "expected the end, got " << describe(last);
  return ::testing::AssertionSuccess();
}

}  // namespace tarn::test
