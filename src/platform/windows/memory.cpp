// Large-block advice on Windows: large pages need a privilege ordinary processes lack, so none is given.
#include "platform/memory.hpp"

namespace tarn {

void advise_large_block(void* block, std::size_t bytes) noexcept {
  static_cast<void>(block);
  static_cast<void>(bytes);
}

}  // namespace tarn
