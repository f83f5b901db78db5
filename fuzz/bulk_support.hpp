// What the bulk and many fuzzers check of every batch, in either form of its offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bulk/bulk_decoder.hpp"
#include "fuzz_support.hpp"

namespace tarn::fuzz {

/// The batch's offsets, written out from the uniform form when it is in it; the form itself is
/// checked: uniform exactly when every event has the same number of values, with no offsets written.
inline std::vector<std::int64_t> materialised_offsets(bulk::EventBatch& batch) {
  std::vector<std::int64_t> offsets(batch.events + 1);
  if (batch.uniform) {
    FUZZ_CHECK(batch.offsets.size() == 0);
    FUZZ_CHECK(batch.values.size() == batch.events * batch.width);
    for (std::size_t row = 0; row <= batch.events; ++row) offsets[row] = static_cast<std::int64_t>(row * batch.width);
    return offsets;
  }
  FUZZ_CHECK(batch.offsets.size() == batch.events + 1);
  const auto* written = batch.offsets.as<std::int64_t>();
  offsets.assign(written, written + batch.events + 1);
  bool same = true;
  for (std::size_t row = 1; row < batch.events; ++row) {
    same = same && written[row + 1] - written[row] == written[1] - written[0];
  }
  FUZZ_CHECK(batch.events < 2 || !same);
  return offsets;
}

}  // namespace tarn::fuzz
