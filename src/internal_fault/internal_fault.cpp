// Fault reports on standard error.
#include "internal_fault/internal_fault.hpp"

#include <atomic>
#include <cstdio>
#include <string>

#include "platform/environment.hpp"
#include "platform/stack_trace.hpp"
#include "platform/thread.hpp"

namespace tarn {
namespace {

/// Whether a report has been written in this process; only the first one carries the note.
std::atomic<bool> g_reported_before{false};

bool backtrace_requested() noexcept {
  try {
    const auto value = environment_value("TARN_BACKTRACE");
    return value.has_value() && !value->empty() && *value != "0";
  } catch (...) {
    return false;  // no memory left to read it: a report without a trace
  }
}

}  // namespace

std::string_view project_relative_path(std::string_view path) noexcept {
  // The build maps the project root away (-ffile-prefix-map); this catches builds that did not.
  for (std::string_view root : {std::string_view("/src/"), std::string_view("/tests/")}) {
    if (path.starts_with('/')) {
      if (auto at = path.rfind(root); at != std::string_view::npos) return path.substr(at + 1);
    }
  }
  return path;
}

void write_backtrace_or_note() noexcept {
  // Counted whether or not this report prints the note: a first report that printed a stack trace
  // instead still was the first.
  const bool first_report = !g_reported_before.exchange(true);
  if (backtrace_requested()) {
    write_stack_trace();
  } else if (first_report) {
    std::fputs("note: run with `TARN_BACKTRACE=1` environment variable to display a backtrace\n", stderr);
  }
}

void write_fault_report(std::string_view message, const std::source_location& location) noexcept {
  const std::string_view file = project_relative_path(location.file_name());
  std::fprintf(stderr, "\nthread '<unnamed>' (%llu) panicked at %.*s:%u:%u:\n%.*s\n",
               static_cast<unsigned long long>(current_thread_id()), static_cast<int>(file.size()), file.data(),
               static_cast<unsigned>(location.line()), static_cast<unsigned>(location.column()),
               static_cast<int>(message.size()), message.data());
  write_backtrace_or_note();
  std::fflush(stderr);
}

void raise_internal_fault(std::string message, std::source_location location) {
  write_fault_report(message, location);
  throw InternalFault(std::move(message), location);
}

void resume_internal_fault(std::string message, std::source_location location) {
  throw InternalFault(std::move(message), location);
}

}  // namespace tarn
