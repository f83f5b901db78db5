// The internal fault: the one failure that unwinds, for conditions the module does not handle.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace tarn {

/// Carries the fault's message and where it was raised. Thrown only by raise_internal_fault and
/// resume_internal_fault, caught only at the boundary to Python.
class InternalFault : public std::exception {
 public:
  InternalFault(std::string message, std::source_location location) noexcept
      : message_(std::move(message)), location_(location) {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::source_location& location() const noexcept { return location_; }

 private:
  std::string message_;
  std::source_location location_;
};

/// Writes the fault report to standard error, then throws InternalFault.
[[noreturn]] void raise_internal_fault(std::string message,
                                       std::source_location location = std::source_location::current());

/// Throws InternalFault without writing a report (the fault was reported when it was first raised).
[[noreturn]] void resume_internal_fault(std::string message,
                                        std::source_location location = std::source_location::current());

/// The fault report alone: an empty line, "thread '<unnamed>' (<tid>) panicked at <file>:<line>:<col>:",
/// the message, then the backtrace note (first report of the process only) or, with TARN_BACKTRACE=1,
/// a stack trace after every report.
void write_fault_report(std::string_view message, const std::source_location& location) noexcept;

/// The note or stack trace that follows a report; used alone by the out-of-memory message.
void write_backtrace_or_note() noexcept;

/// A source path as shown in reports: relative to the project root.
std::string_view project_relative_path(std::string_view path) noexcept;

}  // namespace tarn
