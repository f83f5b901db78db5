// Windows system error codes as kinds, exception classes and message texts (plain C++).
#include "platform/windows/system_codes.hpp"

#include <algorithm>
#include <array>

namespace tarn::windows {
namespace {

// The Windows codes named below, by their documented values (winerror.h, winsock2.h).
enum : std::int32_t {
  // Each name here is used by a case below or by kTimeoutCodes; a code not named here reaches the
  // default of both switches unless it is a timeout.
  kFileNotFound = 2,
  kPathNotFound = 3,
  kAccessDenied = 5,
  kNotEnoughMemory = 8,
  kOutOfMemory = 14,
  kInvalidDrive = 15,
  kNotSameDevice = 17,
  kWriteProtect = 19,
  kHandleDiskFull = 39,
  kNotSupported = 50,
  kBadNetpath = 53,
  kBadNetName = 67,
  kFileExists = 80,
  kInvalidParameter = 87,
  kBrokenPipe = 109,
  kDiskFull = 112,
  kCallNotImplemented = 120,
  kSemTimeout = 121,
  kInvalidName = 123,
  kNegativeSeek = 131,
  kSeekOnDevice = 132,
  kDirNotEmpty = 145,
  kBadPathname = 161,
  kBusy = 170,
  kAlreadyExists = 183,
  kFilenameExcedRange = 206,
  kFileTooLarge = 223,
  kNoData = 232,
  kWaitTimeout = 258,
  kDirectory = 267,
  kDirectoryNotSupported = 336,
  kDriverCancelTimeout = 594,
  kOperationAborted = 995,
  kServiceRequestTimeout = 1053,
  kCounterTimeout = 1121,
  kPossibleDeadlock = 1131,
  kTooManyLinks = 1142,
  kNetworkUnreachable = 1231,
  kHostUnreachable = 1232,
  kDiskQuotaExceeded = 1295,
  kTimeout = 1460,
  kCantResolveFilename = 1921,
  kResourceCallTimedOut = 5910,
  kCtxModemResponseTimeout = 7012,
  kCtxClientQueryTimeout = 7040,
  kFrsSysvolPopulateTimeout = 8014,
  kDsTimelimitExceeded = 8226,
  kDnsRecordTimedOut = 9705,
  kWsaAccess = 10013,
  kWsaInvalid = 10022,
  kWsaWouldBlock = 10035,
  kWsaAddrInUse = 10048,
  kWsaAddrNotAvail = 10049,
  kWsaNetDown = 10050,
  kWsaNetUnreach = 10051,
  kWsaConnAborted = 10053,
  kWsaConnReset = 10054,
  kWsaNotConn = 10057,
  kWsaTimedOut = 10060,
  kWsaConnRefused = 10061,
  kWsaHostUnreach = 10065,
  kWsaDquot = 10069,
  kIpsecIkeTimedOut = 13805,
  kRunlevelSwitchTimeout = 15402,
  kRunlevelSwitchAgentTimeout = 15403,
};

// The codes that mean a timeout, for both tables.
constexpr std::array<std::int32_t, 17> kTimeoutCodes = {
    kSemTimeout,          kWaitTimeout,           kDriverCancelTimeout,       kOperationAborted,
    kServiceRequestTimeout, kCounterTimeout,      kTimeout,                   kResourceCallTimedOut,
    kCtxModemResponseTimeout, kCtxClientQueryTimeout, kFrsSysvolPopulateTimeout, kDsTimelimitExceeded,
    kDnsRecordTimedOut,   kWsaTimedOut,           kIpsecIkeTimedOut,          kRunlevelSwitchTimeout,
    kRunlevelSwitchAgentTimeout,
};

// A linear scan of the 17 timeout codes. Both system_error_kind and system_error_class call it
// before their switch, so a timeout code never reaches a case: kOperationAborted (995), for one,
// gives kTimedOut and kTimeoutError.
bool is_timeout(std::int32_t code) noexcept {
  return std::find(kTimeoutCodes.begin(), kTimeoutCodes.end(), code) != kTimeoutCodes.end();
}

bool is_high_surrogate(char16_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char16_t unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Appends one code point as 1 to 4 UTF-8 bytes, the count chosen by its size. Example: U+00E9 is
// below 0x800, so it gives 0xC0 | (0xE9 >> 6) = 0xC3, then 0x80 | (0xE9 & 0x3F) = 0xA9. Its
// callers in utf16_to_utf8 pass at most U+10FFFF and never a lone surrogate.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

// Timeouts are settled first. The switch then maps several codes to one kind, such as 2 and 3 both
// to kNotFound, and puts Winsock codes beside their system counterparts (kAccessDenied and
// kWsaAccess both to kPermissionDenied). kInvalidDrive, kBadNetpath and kBadNetName have no case
// here, so they are kUncategorized even though system_error_class makes them FileNotFoundError.
IoErrorKind system_error_kind(std::int32_t code) noexcept {
  if (is_timeout(code)) return IoErrorKind::kTimedOut;
  switch (code) {
    case kFileNotFound:
    case kPathNotFound: return IoErrorKind::kNotFound;
    case kAccessDenied:
    case kWsaAccess: return IoErrorKind::kPermissionDenied;
    case kNotEnoughMemory:
    case kOutOfMemory: return IoErrorKind::kOutOfMemory;
    case kNotSameDevice: return IoErrorKind::kCrossesDevices;
    case kWriteProtect: return IoErrorKind::kReadOnlyFilesystem;
    case kHandleDiskFull:
    case kDiskFull: return IoErrorKind::kStorageFull;
    case kNotSupported:
    case kCallNotImplemented: return IoErrorKind::kUnsupported;
    case kFileExists:
    case kAlreadyExists: return IoErrorKind::kAlreadyExists;
    case kInvalidParameter:
    case kNegativeSeek:
    case kWsaInvalid: return IoErrorKind::kInvalidInput;
    case kBrokenPipe:
    case kNoData: return IoErrorKind::kBrokenPipe;
    case kInvalidName:
    case kBadPathname:
    case kFilenameExcedRange: return IoErrorKind::kInvalidFilename;
    case kSeekOnDevice: return IoErrorKind::kNotSeekable;
    case kDirNotEmpty: return IoErrorKind::kDirectoryNotEmpty;
    case kBusy: return IoErrorKind::kResourceBusy;
    case kFileTooLarge: return IoErrorKind::kFileTooLarge;
    case kDirectory: return IoErrorKind::kNotADirectory;
    case kDirectoryNotSupported: return IoErrorKind::kIsADirectory;
    case kPossibleDeadlock: return IoErrorKind::kDeadlock;
    case kTooManyLinks: return IoErrorKind::kTooManyLinks;
    case kNetworkUnreachable:
    case kWsaNetUnreach: return IoErrorKind::kNetworkUnreachable;
    case kHostUnreachable:
    case kWsaHostUnreach: return IoErrorKind::kHostUnreachable;
    case kDiskQuotaExceeded:
    case kWsaDquot: return IoErrorKind::kQuotaExceeded;
    case kCantResolveFilename: return IoErrorKind::kFilesystemLoop;
    case kWsaWouldBlock: return IoErrorKind::kWouldBlock;
    case kWsaAddrInUse: return IoErrorKind::kAddrInUse;
    case kWsaAddrNotAvail: return IoErrorKind::kAddrNotAvailable;
    case kWsaNetDown: return IoErrorKind::kNetworkDown;
    case kWsaConnAborted: return IoErrorKind::kConnectionAborted;
    case kWsaConnReset: return IoErrorKind::kConnectionReset;
    case kWsaNotConn: return IoErrorKind::kNotConnected;
    case kWsaConnRefused: return IoErrorKind::kConnectionRefused;
    // No code is "operation interrupted": Windows has no EINTR, and the kind would make reads retry.
    default: return IoErrorKind::kUncategorized;
  }
}

// Coarser than the kind switch: only codes with a dedicated Python class get a case. kWsaNotConn
// has a kind of its own but stays plain OSError here, while kInvalidDrive becomes
// FileNotFoundError.
OsErrorClass system_error_class(std::int32_t code) noexcept {
  if (is_timeout(code)) return OsErrorClass::kTimeoutError;
  switch (code) {
    case kFileNotFound:
    case kPathNotFound:
    case kInvalidDrive:
    case kBadNetpath:
    case kBadNetName: return OsErrorClass::kFileNotFoundError;
    case kAccessDenied:
    case kWsaAccess: return OsErrorClass::kPermissionError;
    case kNotEnoughMemory:
    case kOutOfMemory: return OsErrorClass::kMemoryError;
    case kFileExists:
    case kAlreadyExists: return OsErrorClass::kFileExistsError;
    case kBrokenPipe:
    case kNoData: return OsErrorClass::kBrokenPipeError;
    case kDirectory: return OsErrorClass::kNotADirectoryError;
    case kDirectoryNotSupported: return OsErrorClass::kIsADirectoryError;
    case kWsaWouldBlock: return OsErrorClass::kBlockingIOError;
    case kWsaConnAborted: return OsErrorClass::kConnectionAbortedError;
    case kWsaConnReset: return OsErrorClass::kConnectionResetError;
    case kWsaConnRefused: return OsErrorClass::kConnectionRefusedError;
    default: return OsErrorClass::kOSError;
  }
}

// Runs the lookup once. Its result picks one of three texts: the trimmed message, an "OS Error"
// text naming the lookup's error, or one naming the bad UTF-16.
std::string system_message_text(std::int32_t code, bool ntdll_loaded, const MessageLookup& lookup) {
  // Steps 1-2: the system's table, or NTDLL.DLL's for an NT-facility code with the bit cleared.
  std::uint32_t lookup_code = static_cast<std::uint32_t>(code);
  // The NT bit alone is not enough: without NTDLL.DLL loaded, the code goes to the system's table
  // whole, bit and all. With it loaded, 0x10000005 is looked up as 5 in NTDLL.DLL's table.
  const bool from_ntdll = (lookup_code & kNtFacilityBit) != 0 && ntdll_loaded;
  if (from_ntdll) lookup_code &= ~kNtFacilityBit;
  // The fallback texts show the code as looked up, as a signed number like the suffix.
  const std::string shown = std::to_string(static_cast<std::int32_t>(lookup_code));

  // Steps 3-4.
  auto units = lookup(lookup_code, from_ntdll);
  // The lookup's own failure code, a GetLastError value, goes into the text beside the code as it
  // was looked up.
  if (!units) {
    return "OS Error " + shown + " (FormatMessageW() returned error " + std::to_string(units.error()) + ")";
  }
  // Steps 5-6, trimming first: trailing white space (system texts end in "\r\n") holds no
  // surrogate, so dropping it first cannot change whether the units are valid UTF-16.
  std::u16string_view kept(*units);
  while (!kept.empty() && is_white_space(kept.back())) kept.remove_suffix(1);
  // Conversion fails only on an unpaired surrogate, and then the whole text gives way to the
  // fallback, not just the bad unit.
  auto text = utf16_to_utf8(kept);
  if (!text) return "OS Error " + shown + " (FormatMessageW() returned invalid UTF-16)";
  return *text;
}

// Walks the units once, pairing each high surrogate with the low one that must follow it. The
// reserve is a lower bound, since each unit gives at least one byte.
std::optional<std::string> utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (is_high_surrogate(unit)) {
      // A high surrogate at the end, or one followed by anything but a low surrogate, fails the
      // whole conversion.
      if (i + 1 >= units.size() || !is_low_surrogate(units[i + 1])) return std::nullopt;
      // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      const char32_t c = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      append_utf8(out, c);
      ++i;
    } else if (is_low_surrogate(unit)) {
      // A low surrogate reached here had no high one before it.
      return std::nullopt;
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

// Decodes one sequence per step. The lead byte gives the length and its payload bits, each
// continuation byte adds 6 more bits, and the value is checked before it is written as one or two
// units.
std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // Lead patterns 0xxxxxxx, 110xxxxx, 1110xxxx and 11110xxx give lengths 1 to 4. A continuation
    // byte, or 0xF8 and above, gives 0, which marks the byte invalid.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    char32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    // A sequence cut off by the end of the text is invalid; the loop below also stops at the first
    // byte that is not 10xxxxxx.
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8 either.
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // kSmallest is indexed by length, so C0 80 (length 2, value 0, below 0x80) is rejected as
    // overlong. Length 0 reads kSmallest[0] but is already invalid.
    valid = valid && c >= kSmallest[length] && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
    // Only the lead byte is replaced and skipped, so each byte after it is judged anew. A text
    // ending in E2 82 gives two U+FFFD: one for the truncated lead and one for the stray
    // continuation.
    if (!valid) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      // Example: 0x1F600 - 0x10000 = 0xF600 gives high 0xD800 + 0x3D = 0xD83D and low 0xDC00 +
      // 0x200 = 0xDE00.
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += length;
  }
  return out;
}

// The listed units plus the range U+2000 to U+200A, which is tested in the default so those eleven
// units need no cases.
bool is_white_space(char16_t unit) noexcept {
  switch (unit) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0020: case 0x0085:
    case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return unit >= 0x2000 && unit <= 0x200A;
  }
}

}  // namespace tarn::windows
