// POSIX (Linux): environment, thread id and temporary directories for the C++ tests.
#include "support/system.hpp"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <sys/syscall.h>
#include <unistd.h>

namespace tarn::testing {

void set_environment(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// The kernel is asked directly through the gettid system call, which is Linux-only, so the id does
// not come through any library wrapper.
std::uint64_t system_thread_id() { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

// EINVAL is the code lseek gives for a target before the start, and MemoryFile::seek reports the
// same code.
int negative_seek_code() { return EINVAL; }

std::filesystem::path make_temp_directory() {
  // mkdtemp replaces the six X characters in place, so it gets the string's own writable buffer,
  // and it creates the directory under a name no other directory has.
  std::string pattern = (std::filesystem::temp_directory_path() / "tarn-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace tarn::testing
