#pragma once

// Private to kesh/: helpers shared by the op implementations. Not part of the
// op interface; include only from .cpp files of kesh/.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesh/train/optimizer.hpp"

namespace velmora::ar {
class Archive;
}  // namespace velmora::ar

namespace velmora::kesh {
class KeshVector;
}  // namespace velmora::kesh

namespace velmora::kesh::detail {

// Adds into a parameter-gradient element that the samples of a batch share,
// so that concurrent additions sum.
inline void atomicAdd(float& target, float value) {
  std::atomic_ref<float>(target).fetch_add(value, std::memory_order_relaxed);
}

// The floats of the loaded parameter reference under `key`; a null node throws
// std::runtime_error naming the key.
std::vector<float> loadedParameter(const ar::Archive& archive, const std::string& key);

// The optimizer saved under `key`, or null when the map lacks the key. Throws
// std::invalid_argument when its shape is not rows x cols (`what` names the
// parameter array in the message).
OptimizerPtr optionalOptimizer(const ar::Archive& archive, const std::string& key, uint64_t rows,
                               uint64_t cols, const std::string& what);

// An Adam of an old model file for rows x cols parameters, or null when the
// file stored no state for it.
OptimizerPtr legacyAdam(const std::optional<LegacyOptimizerState>& state, uint64_t rows,
                        uint64_t cols);

// a * b, or std::invalid_argument naming `what` when the product overflows.
uint64_t checkedProduct(uint64_t a, uint64_t b, const std::string& what);

// `value`, or std::invalid_argument naming `what` when it exceeds u32.
uint32_t checkedU32(uint64_t value, const std::string& what);

// Throws std::invalid_argument "Saved <op> has <what> 0; it must be at least
// 1." for a size of 0 read from a file.
void requireNonZero(uint64_t value, const std::string& op, const std::string& what);

// Throws std::invalid_argument when `array` does not hold `expected` floats.
void checkParameterSize(const std::vector<float>& array, uint64_t expected,
                        const std::string& what);

// Throws std::logic_error unless the gradients have been sized by
// initOptimizer (the backward pass adds into them).
void requireGradients(const std::vector<float>& gradients, const std::vector<float>& parameters,
                      const std::string& op_name);

// Throws std::logic_error when the op's optimizer has not been made yet (the
// update needs it).
void requireOptimizer(const OptimizerPtr& optimizer, const std::string& op_name);

// Throws std::invalid_argument when a row of an op's input or output is not
// of the expected length.
void checkRowLength(const KeshVector& row, uint64_t expected, const std::string& what);

}  // namespace velmora::kesh::detail
