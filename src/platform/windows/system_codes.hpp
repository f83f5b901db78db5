// Windows system error codes as kinds, exception classes and message texts. Plain C++ with no
// Windows header, built on every platform so that the tables and the message steps are tested
// everywhere; src/platform/windows/os_error.cpp supplies the system calls.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "io_error/io_error_kind.hpp"
#include "platform/os_error.hpp"

namespace tarn::windows {

/// The kind of I/O error a Windows system code (GetLastError, or a Winsock code) stands for.
IoErrorKind system_error_kind(std::int32_t code) noexcept;

/// The exception family of a Windows system code; every code not listed, negative ones included,
/// is plain OSError.
OsErrorClass system_error_class(std::int32_t code) noexcept;

/// The bit that marks a code as an NTSTATUS value turned into a system code (FACILITY_NT_BIT).
inline constexpr std::uint32_t kNtFacilityBit = 0x10000000;

/// One FormatMessageW call: the code to look up and whether NTDLL.DLL's message table is the source
/// (otherwise the system's). Gives the UTF-16 units written, or GetLastError when it returned 0.
using MessageLookup = std::function<std::expected<std::u16string, std::uint32_t>(std::uint32_t code, bool from_ntdll)>;

/// The system's message text for a code, without suffix: an NT-facility code is looked up in
/// NTDLL.DLL with the bit cleared (when `ntdll_loaded`), trailing white space is dropped, and a
/// lookup that fails or gives invalid UTF-16 has its "OS Error ..." text instead.
std::string system_message_text(std::int32_t code, bool ntdll_loaded, const MessageLookup& lookup);

/// UTF-16 to UTF-8; nullopt when the units hold an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view units);

/// UTF-8 to UTF-16. Each byte that does not start a valid sequence becomes U+FFFD (the paths that
/// reach this come from Python strings, which are valid UTF-8).
std::u16string utf8_to_utf16(std::string_view text);

/// Whether a UTF-16 unit is Unicode White_Space (all such characters lie in the BMP).
bool is_white_space(char16_t unit) noexcept;

}  // namespace tarn::windows
