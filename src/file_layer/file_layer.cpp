// The platform-neutral part of opening a file.
#include "file_layer/file_layer.hpp"

#include "platform/file.hpp"

namespace tarn {

Result<std::unique_ptr<FileSource>, IoError> open_read_only(std::string_view path, InterruptCheck on_interrupt) {
  // Refused before the system sees the path, with one text on every platform (it names WinAPI even
  // on POSIX), so that callers that match the message need no case per platform.
  if (path.find('\0') != std::string_view::npos) {
    return IoError::with_fixed_message(IoErrorKind::kInvalidInput, "strings passed to WinAPI cannot contain NULs");
  }
  return open_platform_file(path, on_interrupt);
}

}  // namespace tarn
