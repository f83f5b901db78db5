// Windows: environment, thread id and temporary directories for the C++ tests.
#include "support/system.hpp"

#include <windows.h>

#include <cstdlib>
#include <stdexcept>

namespace tarn::testing {

void set_environment(const char* name, const std::optional<std::string>& value) {
  // The C runtime's copy is the one getenv reads; an empty value removes the variable.
  ::_putenv_s(name, value ? value->c_str() : "");
}

std::uint64_t system_thread_id() { return ::GetCurrentThreadId(); }

int negative_seek_code() { return ERROR_NEGATIVE_SEEK; }

std::filesystem::path make_temp_directory() {
  const auto base = std::filesystem::temp_directory_path();
  for (unsigned attempt = 0; attempt < 1000; ++attempt) {
    const auto path = base / ("tarn-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                              std::to_string(::GetTickCount64()) + "-" + std::to_string(attempt));
    if (::CreateDirectoryW(path.c_str(), nullptr)) return path;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("no temporary directory could be created");
}

}  // namespace tarn::testing
