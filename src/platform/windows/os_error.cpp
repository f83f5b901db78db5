// Windows: system error codes as kinds, texts (FormatMessageW) and exception classes.
#include "platform/os_error.hpp"

#include <windows.h>

#include "platform/windows/system_codes.hpp"

namespace tarn {

IoErrorKind os_error_kind(std::int32_t code) noexcept { return windows::system_error_kind(code); }

OsErrorClass os_error_class(std::int32_t code) noexcept { return windows::system_error_class(code); }

std::string os_error_text(std::int32_t code) {
  // Codes with the NT facility bit come from NTSTATUS values, whose texts ntdll's message table
  // holds. ntdll is looked up only for those, and whether it was found is passed on.
  const bool nt_facility = (static_cast<std::uint32_t>(code) & windows::kNtFacilityBit) != 0;
  HMODULE ntdll = nt_facility ? ::GetModuleHandleW(L"NTDLL.DLL") : nullptr;
  return windows::system_message_text(
      code, ntdll != nullptr, [ntdll](std::uint32_t lookup_code, bool from_ntdll) -> std::expected<std::u16string, std::uint32_t> {
        // Looks one code up in the system table or in ntdll's. Inserts are ignored so that
        // placeholders such as %1 stay literal, and a failure yields GetLastError's code instead
        // of text.
        wchar_t buffer[2048];
        DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
        if (from_ntdll) flags |= FORMAT_MESSAGE_FROM_HMODULE;
        const DWORD written = ::FormatMessageW(flags, from_ntdll ? ntdll : nullptr, lookup_code, 0, buffer, 2048, nullptr);
        if (written == 0) return std::unexpected(static_cast<std::uint32_t>(::GetLastError()));
        return std::u16string(reinterpret_cast<const char16_t*>(buffer), written);
      });
}

// These are GetLastError values, so an OSError carries them as winerror.
bool os_codes_are_errno() noexcept { return false; }

}  // namespace tarn
