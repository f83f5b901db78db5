// POSIX (glibc): the stack trace from backtrace(3), with C++ names demangled.
#include "platform/stack_trace.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <execinfo.h>
#include <string>

namespace tarn {
namespace {

// "module(mangled+0x1f) [0x...]" -> demangled name when there is one.
std::string readable_frame(const char* frame) {
  // The mangled name sits between '(' and '+'. A frame without either, or with nothing between
  // them as in "m(+0x1f)", is printed unchanged.
  const char* open = std::strchr(frame, '(');
  const char* plus = open != nullptr ? std::strchr(open, '+') : nullptr;
  if (open == nullptr || plus == nullptr || plus == open + 1) return frame;
  const std::string mangled(open + 1, plus);
  int status = 0;
  // With a null buffer the demangler mallocs its result, which is freed below. A nonzero status,
  // as for a C name such as main, keeps the frame as it was.
  char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return frame;
  // E.g. "m(_Z1fv+0x1f)" becomes "m(f()+0x1f)".
  std::string readable = std::string(frame, open + 1) + demangled + plus;
  std::free(demangled);
  return readable;
}

}  // namespace

void write_stack_trace() noexcept {
  void* frames[64];
  const int depth = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, depth);
  std::fputs("stack backtrace:\n", stderr);
  for (int i = 0; i < depth; ++i) {
    // backtrace_symbols gives null when it cannot allocate; each frame then prints as a bare
    // address.
    if (symbols != nullptr) {
      // Building the string may throw, and the function is noexcept, so a failure prints the raw
      // symbol line.
      try {
        std::fprintf(stderr, "%4d: %s\n", i, readable_frame(symbols[i]).c_str());
      } catch (...) {
        std::fprintf(stderr, "%4d: %s\n", i, symbols[i]);
      }
    } else {
      std::fprintf(stderr, "%4d: %p\n", i, frames[i]);
    }
  }
  std::free(symbols);
}


}  // namespace tarn
