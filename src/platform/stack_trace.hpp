// The stack trace of the fault report, per platform.
#pragma once

namespace tarn {

/// Writes "stack backtrace:" and one numbered line per frame of the calling thread to standard
/// error (C's stderr stream): symbol names where the platform has them, addresses otherwise.
void write_stack_trace() noexcept;

}  // namespace tarn
