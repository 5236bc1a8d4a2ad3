/*
 * Implements the helpers that op implementations share for loading saved parameters and optimizers
 * from an archive and for checking sizes, overflow and call order. The loading helpers take a
 * parameter or an optimizer out of an archive node. The size helpers turn malformed counts from a
 * file into std::invalid_argument. The gradient and optimizer checks turn training calls made
 * before initOptimizer into std::logic_error.
 */
#include "kesh/nn/impl/op_support.hpp"

#include <limits>
#include <stdexcept>

#include "archive/archive.hpp"
#include "kesh/nn/kesh_vector.hpp"

namespace velmora::kesh::detail {

std::vector<float> loadedParameter(const ar::Archive& archive, const std::string& key) {
  return archive.get(key)->param().moveLoadedParameter();
}

OptimizerPtr optionalOptimizer(const ar::Archive& archive, const std::string& key, uint64_t rows,
                               uint64_t cols, const std::string& what) {
  // A missing key gives null rather than an error, so archives saved without optimizer state still
  // load.
  if (!archive.contains(key)) {
    return nullptr;
  }
  OptimizerPtr optimizer = Optimizer::fromArchive(*archive.get(key));
  // The shape is compared after loading, so an optimizer saved for a differently shaped parameter
  // is rejected. For example, a 64 x 128 optimizer for a 128 x 64 weight fails here even though
  // the element counts agree.
  if (optimizer->rows() != rows || optimizer->cols() != cols) {
    throw std::invalid_argument("Loaded " + what + " optimizer of shape (" +
                                std::to_string(optimizer->rows()) + ", " +
                                std::to_string(optimizer->cols()) + ") does not match the " +
                                what + " of shape (" + std::to_string(rows) + ", " +
                                std::to_string(cols) + ").");
  }
  return optimizer;
}

OptimizerPtr legacyAdam(const std::optional<LegacyOptimizerState>& state, uint64_t rows,
                        uint64_t cols) {
  if (!state) {
    return nullptr;
  }
  // No state means no optimizer; otherwise the old state is converted into an Adam sized rows x
  // cols.
  return Adam::fromLegacyState(state, rows, cols);
}

uint64_t checkedProduct(uint64_t a, uint64_t b, const std::string& what) {
  // Overflow is tested by division before multiplying. With a = 2^33 and b = 2^31, max / a is just
  // under 2^31, so b exceeds it and the call throws instead of wrapping. When a is 0 the test is
  // skipped, since the product is 0.
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
    throw std::invalid_argument(what + " of " + std::to_string(a) + " x " + std::to_string(b) +
                                " is too large.");
  }
  return a * b;
}

uint32_t checkedU32(uint64_t value, const std::string& what) {
  if (value > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument(what + " " + std::to_string(value) +
                                " does not fit in 32 bits.");
  }
  return static_cast<uint32_t>(value);
}

void requireNonZero(uint64_t value, const std::string& op, const std::string& what) {
  if (value == 0) {
    throw std::invalid_argument("Saved " + op + " has " + what + " 0; it must be at least 1.");
  }
}

void checkParameterSize(const std::vector<float>& array, uint64_t expected,
                        const std::string& what) {
  // The count must match exactly, so both too few and too many values throw.
  if (array.size() != expected) {
    throw std::invalid_argument("Loaded " + std::to_string(array.size()) + " values for " + what +
                                ", expected " + std::to_string(expected) + ".");
  }
}

void requireGradients(const std::vector<float>& gradients, const std::vector<float>& parameters,
                      const std::string& op_name) {
  // Sizes are compared rather than tested for emptiness, so a parameter array of 0 floats with
  // empty gradients passes.
  if (gradients.size() != parameters.size()) {
    throw std::logic_error("Op '" + op_name +
                           "' must have its optimizer initialized before backpropagate.");
  }
}

void requireOptimizer(const OptimizerPtr& optimizer, const std::string& op_name) {
  if (!optimizer) {
    throw std::logic_error("Op '" + op_name +
                           "' must have its optimizer initialized before updateParameters.");
  }
}

void checkRowLength(const KeshVector& row, uint64_t expected, const std::string& what) {
  // row.len counts the stored entries, so for a sparse row this compares its number of active
  // entries.
  if (row.len != expected) {
    throw std::invalid_argument("Expected " + what + " of length " + std::to_string(expected) +
                                " but found a row of length " + std::to_string(row.len) + ".");
  }
}

}  // namespace velmora::kesh::detail
