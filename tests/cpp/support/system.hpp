// What the C++ tests need of the operating system, per platform (tests/cpp/support/<platform>/system.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tarn::testing {

/// Sets an environment variable of this process, or removes it with nullopt.
void set_environment(const char* name, const std::optional<std::string>& value);

/// The system's id of the calling thread, asked the system directly (not through the code under test).
std::uint64_t system_thread_id();

/// The code with which the system refuses to move a file's position before its start.
int negative_seek_code();

/// Creates a new, empty directory under the system's temporary directory and returns its path.
std::filesystem::path make_temp_directory();

}  // namespace tarn::testing
