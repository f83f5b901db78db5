// The internal fault: the exception it throws and the report it writes to standard error.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>

#include "internal_fault/internal_fault.hpp"
#include "test_files.hpp"

namespace tarn {
namespace {

// The path a report shows for this file, relative to the project root.
constexpr std::string_view kThisFile = "tests/cpp/internal_fault_test.cpp";
// The one-line hint that follows the first fault report of a process when no backtrace is printed.
constexpr std::string_view kNote = "note: run with `TARN_BACKTRACE=1` environment variable to display a backtrace\n";

// The operating system's thread id, as the number the report prints in parentheses.
long current_tid() { return static_cast<long>(testing::system_thread_id()); }

/// The report's lines up to the message, for a fault raised at `where` on thread `tid`.
std::string report_head(std::string_view message, const std::source_location& where, long tid) {
  // The report opens with a newline, and the location is printed as file:line:column taken from
  // where.
  return "\nthread '<unnamed>' (" + std::to_string(tid) + ") panicked at " + std::string(kThisFile) + ":" +
         std::to_string(where.line()) + ":" + std::to_string(where.column()) + ":\n" + std::string(message) + "\n";
}

/// Raises a fault and returns it; the test fails if none arrives.
InternalFault raise_and_catch(std::string message, std::source_location where) {
  try {
    raise_internal_fault(std::move(message), where);
  } catch (const InternalFault& fault) {
    // The fault is returned by copy, so the caller can inspect its message and location after the
    // handler has ended.
    return fault;
  }
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  // Each search restarts one character past the previous match, so overlapping matches count: "aa"
  // in "aaa" gives 2.
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// ---- The exception ---------------------------------------------------------------------------

TEST(InternalFault, CarriesMessageAndLocation) {
  // TARN_BACKTRACE is unset for the test, so no stack trace follows the report.
  test::ScopedEnv no_trace("TARN_BACKTRACE", std::nullopt);
  ::testing::internal::CaptureStderr();
  // where is captured on its own line and passed in explicitly, so the fault's location must equal
  // it field by field.
  const auto where = std::source_location::current();
  const InternalFault fault = raise_and_catch("capacity overflow", where);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(fault.message(), "capacity overflow");
  // what() yields the same text as message().
  EXPECT_STREQ(fault.what(), "capacity overflow");
  EXPECT_EQ(fault.location().line(), where.line());
  EXPECT_EQ(fault.location().column(), where.column());
  EXPECT_STREQ(fault.location().file_name(), where.file_name());
}

TEST(InternalFault, DefaultLocationIsTheCaller) {
  test::ScopedEnv no_trace("TARN_BACKTRACE", std::nullopt);
  ::testing::internal::CaptureStderr();
  unsigned line = 0;
  try {
    // No location is passed, so the default (the call site) applies; the line number is therefore
    // read on the same line.
    line = __LINE__; raise_internal_fault("here");
  } catch (const InternalFault& fault) {
    EXPECT_EQ(fault.location().line(), line);
    // file_name may carry a longer path; project_relative_path reduces it to the form kThisFile
    // uses.
    EXPECT_EQ(project_relative_path(fault.location().file_name()), kThisFile);
  }
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find(std::string(kThisFile) + ":" + std::to_string(line) + ":"), std::string::npos) << report;
}

TEST(InternalFault, ResumeThrowsWithoutAReport) {
  ::testing::internal::CaptureStderr();
  try {
    // resume_internal_fault throws the same exception type but writes nothing, so the captured
    // standard error must be empty.
    resume_internal_fault("resumed");
    ADD_FAILURE() << "no fault";
  } catch (const InternalFault& fault) {
    EXPECT_EQ(fault.message(), "resumed");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// ---- The report ------------------------------------------------------------------------------

TEST(FaultReport, FormatOnStandardError) {
  test::ScopedEnv no_trace("TARN_BACKTRACE", std::nullopt);
  ::testing::internal::CaptureStderr();
  const auto where = std::source_location::current();
  raise_and_catch("memory allocation of 12 bytes failed", where);
  const std::string report = ::testing::internal::GetCapturedStderr();

  const std::string head = report_head("memory allocation of 12 bytes failed", where, current_tid());
  // The head must come first; whatever follows it is checked separately.
  ASSERT_TRUE(report.starts_with(head)) << report;
  // Whether the note follows depends on whether this process has faulted before.
  const std::string rest = report.substr(head.size());
  EXPECT_TRUE(rest.empty() || rest == kNote) << rest;
}

TEST(FaultReport, NoteAtMostOnceAcrossTwoFaults) {
  test::ScopedEnv no_trace("TARN_BACKTRACE", std::nullopt);
  ::testing::internal::CaptureStderr();
  const auto first = std::source_location::current();
  raise_and_catch("first", first);
  const auto second = std::source_location::current();
  raise_and_catch("second", second);
  const std::string report = ::testing::internal::GetCapturedStderr();

  const std::string head1 = report_head("first", first, current_tid());
  const std::string head2 = report_head("second", second, current_tid());
  // The note can only appear between the two heads, because only a process's first fault prints
  // it. If an earlier test in this process already faulted, neither report carries the note.
  EXPECT_TRUE(report == head1 + head2 || report == head1 + std::string(kNote) + head2) << report;
  // TARN_BACKTRACE is named only in the note, so it may appear at most once.
  EXPECT_LE(count_of(report, "TARN_BACKTRACE"), 1u);
}

TEST(FaultReport, ShowsTheIdOfTheFaultingThread) {
  test::ScopedEnv no_trace("TARN_BACKTRACE", std::nullopt);
  ::testing::internal::CaptureStderr();
  long thread_tid = 0;
  std::string message;
  // The fault is raised and caught on the worker thread. thread_tid and message are written there
  // and read only after join.
  std::thread worker([&] {
    thread_tid = current_tid();
    try {
      raise_internal_fault("on a worker");
    } catch (const InternalFault& fault) {
      message = fault.message();
    }
  });
  worker.join();
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(message, "on a worker");
  // The worker's id must differ from the main thread's id; this proves the report printed the id
  // of the thread that faulted.
  EXPECT_NE(thread_tid, current_tid());
  EXPECT_NE(report.find("\nthread '<unnamed>' (" + std::to_string(thread_tid) + ") panicked at "), std::string::npos)
      << report;
}

TEST(FaultReport, WriteFaultReportAloneDoesNotThrow) {
  test::ScopedEnv no_trace("TARN_BACKTRACE", std::nullopt);
  ::testing::internal::CaptureStderr();
  const auto where = std::source_location::current();
  // write_fault_report prints the same report as a raise but throws nothing, so no try block is
  // needed.
  write_fault_report("just a report", where);
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(report.starts_with(report_head("just a report", where, current_tid()))) << report;
}

TEST(ProjectRelativePath, StripsEverythingBeforeTheProjectRoot) {
  // The two absolute paths inside a project checkout become src/... and tests/.... A path that is
  // already relative stays as it is, and a system header outside the project is returned
  // unchanged.
  EXPECT_EQ(project_relative_path("/home/me/tarn/src/wd1_reader/wd1_reader.cpp"), "src/wd1_reader/wd1_reader.cpp");
  EXPECT_EQ(project_relative_path("/build/tarn/tests/cpp/x_test.cpp"), "tests/cpp/x_test.cpp");
  EXPECT_EQ(project_relative_path("src/byte_input/byte_input.cpp"), "src/byte_input/byte_input.cpp");
  EXPECT_EQ(project_relative_path("/usr/include/c++/12/bits/new_allocator.h"),
            "/usr/include/c++/12/bits/new_allocator.h");
}

TEST(ProjectRelativePath, BuildMapsTheRootAway) {
  // -ffile-prefix-map: the compiler's own path of this file is already relative.
  EXPECT_EQ(std::string_view(std::source_location::current().file_name()), kThisFile);
}

// ---- Once per process, and TARN_BACKTRACE: each in a fresh process -----------------------------
//
// The "threadsafe" death-test style runs the statement in a newly executed copy of this binary, so
// no fault of an earlier test in this process can have used up the note already.

std::string escape_ere(std::string_view text) {
  // Every POSIX extended-regex metacharacter gets a backslash, so the dots in the file path and
  // the parentheses in the note match literally.
  std::string out;
  for (char c : text) {
    if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The thread id, line and column vary from run to run, so they are matched as digit runs; the file
// path and the message are matched literally.
std::string head_pattern(std::string_view message) {
  return "\nthread '<unnamed>' \\([0-9]+\\) panicked at " + escape_ere(kThisFile) + ":[0-9]+:[0-9]+:\n" +
         escape_ere(message) + "\n";
}

// One "stack backtrace:" line followed by one or more numbered frame lines, each of which may be
// indented.
const std::string kFramesPattern = "stack backtrace:\n( *[0-9]+: [^\n]*\n)+";

/// A death test's whole standard error against a POSIX extended regular expression, with std::regex
/// rather than GoogleTest's own, which on Windows knows no bracket expressions. Windows line ends
/// (the C runtime writes "\r\n" for "\n" there) count as "\n".
class WholeOutputMatches : public ::testing::MatcherInterface<const std::string&> {
 public:
  explicit WholeOutputMatches(std::string pattern) : pattern_(std::move(pattern)) {}
  bool MatchAndExplain(const std::string& output, ::testing::MatchResultListener*) const override {
    std::string lines;
    for (std::size_t i = 0; i < output.size(); ++i) {
      // A '\r' is dropped only when a '\n' follows it; a lone '\r' is kept.
      if (!(output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n')) lines += output[i];
    }
    // regex_match requires the whole output to match, not just a substring. The pattern is
    // compiled again on each call.
    return std::regex_match(lines, std::regex(pattern_, std::regex::extended));
  }
  void DescribeTo(std::ostream* os) const override { *os << "matches " << pattern_; }

 private:
  std::string pattern_;
};

::testing::Matcher<const std::string&> whole_output(std::string pattern) {
  // The Matcher returned by MakeMatcher takes ownership of the object created with new.
  return ::testing::MakeMatcher(new WholeOutputMatches(std::move(pattern)));
}

// Runs in the death-test child process. It sets or unsets TARN_BACKTRACE, raises two faults and
// swallows both, then exits with code 0.
[[noreturn]] void two_faults_then_exit(const char* backtrace_setting) {
  testing::set_environment("TARN_BACKTRACE",
                           backtrace_setting != nullptr ? std::optional<std::string>(backtrace_setting) : std::nullopt);
  for (const char* message : {"first fault", "second fault"}) {
    try {
      raise_internal_fault(message);
    } catch (const InternalFault&) {
    }
  }
  // _Exit skips stdio flushing and destructors, so standard error is flushed first; otherwise
  // buffered report text could be lost.
  std::fflush(stderr);
  std::_Exit(0);
}

TEST(FaultReportDeathTest, NoteFollowsOnlyTheFirstFaultOfTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The whole output must be the first head, then the note, then the second head, with nothing
  // else; ^ and $ anchor both ends.
  const std::string expected =
      "^" + head_pattern("first fault") + escape_ere(kNote) + head_pattern("second fault") + "$";
  EXPECT_EXIT(two_faults_then_exit(nullptr), ::testing::ExitedWithCode(0), whole_output(expected));
}

TEST(FaultReportDeathTest, BacktraceSettingZeroStillGivesTheNote) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string expected =
      "^" + head_pattern("first fault") + escape_ere(kNote) + head_pattern("second fault") + "$";
  // The setting "0" counts as off, so the output matches the unset case exactly.
  EXPECT_EXIT(two_faults_then_exit("0"), ::testing::ExitedWithCode(0), whole_output(expected));
}

TEST(FaultReportDeathTest, BacktraceSettingOnePrintsAStackTraceAfterEveryFault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With "1", every fault is followed by its own stack frames, and the note is not printed at all.
  const std::string expected = "^" + head_pattern("first fault") + kFramesPattern + head_pattern("second fault") +
                               kFramesPattern + "$";
  EXPECT_EXIT(two_faults_then_exit("1"), ::testing::ExitedWithCode(0), whole_output(expected));
}

}  // namespace
}  // namespace tarn
