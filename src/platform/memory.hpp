// Advice to the system about large blocks of memory, per platform.
#pragma once

#include <cstddef>

namespace tarn {

/// Asks the system to back a large block that is about to be filled front to back with large
/// pages where it can (fewer page faults for the same bytes); harmless where it cannot.
void advise_large_block(void* block, std::size_t bytes) noexcept;

}  // namespace tarn
