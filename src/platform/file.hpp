// The platform's half of the file layer: opening a file (src/platform/<platform>/file.cpp).
#pragma once

#include <memory>
#include <string_view>

#include "file_layer/file_layer.hpp"
#include "io_error/io_error.hpp"
#include "result/result.hpp"

namespace tarn {

/// Opens an existing file for reading only: never created or truncated, not inherited by child
/// processes, and shared so that others may go on reading, writing, renaming and deleting it.
/// `path` is UTF-8 and holds no NUL (open_read_only has refused those). A path that names
/// something that cannot be read as a file (a directory) fails here, with the system's code
/// for that, rather than at the first read. Failures carry the system's error code. Where the
/// system can interrupt a blocking open (POSIX: EINTR), retry_after_interrupt(on_interrupt) decides
/// whether to open again or fail with the interruption's code.
Result<std::unique_ptr<FileSource>, IoError> open_platform_file(std::string_view path, InterruptCheck on_interrupt);

}  // namespace tarn
