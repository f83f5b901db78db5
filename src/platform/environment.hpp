// The process's environment variables as they stand now, per platform
// (src/platform/<platform>/environment.cpp).
#pragma once

#include <optional>
#include <string>

namespace tarn {

/// The current value of an environment variable of this process, or nullopt when it is not set.
/// Sees changes made since the start, as Python's os.environ makes them.
std::optional<std::string> environment_value(const char* name);

}  // namespace tarn
