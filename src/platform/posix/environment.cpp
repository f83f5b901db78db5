// POSIX: the C library's environment, which os.environ changes through setenv.
#include "platform/environment.hpp"

#include <cstdlib>

namespace tarn {

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace tarn
