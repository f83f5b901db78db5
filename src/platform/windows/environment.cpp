// Windows: the process's environment block. Not the C runtime's getenv: each C runtime keeps its
// own copy, taken at its start, and Python's os.environ (another runtime) changes only its own copy
// and the block (SetEnvironmentVariableW).
#include "platform/environment.hpp"

#include <windows.h>

#include <string>

#include "platform/windows/system_codes.hpp"

namespace tarn {

std::optional<std::string> environment_value(const char* name) {
  const std::u16string units = windows::utf8_to_utf16(name);
  const std::wstring wide_name(units.begin(), units.end());
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set, and empty
    }
    if (length < value.size()) {
      value.resize(length);
      break;
    }
    value.resize(length);  // too small: length is the size needed, NUL included
  }
  // An unpaired surrogate in the value makes it unreadable; it counts as unset.
  return windows::utf16_to_utf8(std::u16string(value.begin(), value.end()));
}

}  // namespace tarn
