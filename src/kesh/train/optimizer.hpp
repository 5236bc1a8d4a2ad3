#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kesh/train/bit_vector.hpp"

namespace velmora::ar {
class Archive;
using ArchivePtr = std::shared_ptr<Archive>;
}  // namespace velmora::ar

namespace velmora::kesh {

class Op;

// The Adam state of one parameter array as old model files store it:
// momentum, an array that is read and dropped, velocity. Its byte form lives
// in kesh/train/impl/legacy_optimizer_state.hpp.
struct LegacyOptimizerState {
  std::vector<float> momentum;
  std::vector<float> unused;
  std::vector<float> velocity;
};

// The optimizer state of one parameter array of rows x cols floats (row-major,
// element k = row * cols + column), owned by the op that holds the array.
// Every update adds the optimizer's step to each visited parameter (the
// gradients point downhill) and sets that parameter's gradient to 0. The
// train step t counts updates including the current one, starting at 1.
class Optimizer {
 public:
  // Every element, in parallel over elements.
  virtual void updateDense(std::vector<float>& parameters, std::vector<float>& gradients,
                           float learning_rate, uint32_t train_step) = 0;

  // Every element of each flagged row, in parallel over rows; clears the
  // row's flag when reset_rows is set.
  virtual void updateSparseRows(std::vector<float>& parameters, std::vector<float>& gradients,
                                BitVector& rows, float learning_rate, uint32_t train_step,
                                bool reset_rows) = 0;

  // The flagged columns of every row, in parallel over rows.
  virtual void updateSparseCols(std::vector<float>& parameters, std::vector<float>& gradients,
                                const BitVector& cols, float learning_rate,
                                uint32_t train_step) = 0;

  // The elements whose row and column are both flagged, in parallel over rows.
  virtual void updateSparseRowsAndCols(std::vector<float>& parameters,
                                       std::vector<float>& gradients, const BitVector& rows,
                                       const BitVector& cols, float learning_rate,
                                       uint32_t train_step) = 0;

  // The state as an ar Map with "type"; arrays are parameter references that
  // keep `owner` (the op holding this optimizer) alive until written.
  virtual ar::ArchivePtr toArchive(const std::shared_ptr<const Op>& owner) const = 0;

  virtual ~Optimizer() = default;

  // The shape fixed at creation.
  virtual uint64_t rows() const = 0;
  virtual uint64_t cols() const = 0;

  // "adam" or "sgd" by the archive's "type".
  static std::unique_ptr<Optimizer> fromArchive(const ar::Archive& archive);
};

using OptimizerPtr = std::unique_ptr<Optimizer>;

// Makes the optimizers of every parameter array of a model.
class OptimizerFactory {
 public:
  virtual OptimizerPtr makeOptimizer(uint64_t rows, uint64_t cols) const = 0;
  virtual ar::ArchivePtr toArchive() const = 0;
  virtual ~OptimizerFactory() = default;

  // "adam" or "sgd" by the archive's "type".
  static std::shared_ptr<OptimizerFactory> fromArchive(const ar::Archive& archive);
};

using OptimizerFactoryPtr = std::shared_ptr<OptimizerFactory>;

class Adam final : public Optimizer {
 public:
  static constexpr float kDefaultBeta1 = 0.9F;
  static constexpr float kDefaultBeta2 = 0.999F;
  static constexpr float kDefaultEps = 1e-7F;

  // Moments of rows x cols zeros.
  Adam(uint64_t rows, uint64_t cols, float beta1, float beta2, float eps);

  // The Adam of an old model file (default hyperparameters), holding the
  // stored moments; fresh moments when no state was stored.
  static std::unique_ptr<Adam> fromLegacyState(const std::optional<LegacyOptimizerState>& state,
                                               uint64_t rows, uint64_t cols);

  static std::unique_ptr<Adam> fromArchive(const ar::Archive& archive);

  void updateDense(std::vector<float>& parameters, std::vector<float>& gradients,
                   float learning_rate, uint32_t train_step) final;
  void updateSparseRows(std::vector<float>& parameters, std::vector<float>& gradients,
                        BitVector& rows, float learning_rate, uint32_t train_step,
                        bool reset_rows) final;
  void updateSparseCols(std::vector<float>& parameters, std::vector<float>& gradients,
                        const BitVector& cols, float learning_rate, uint32_t train_step) final;
  void updateSparseRowsAndCols(std::vector<float>& parameters, std::vector<float>& gradients,
                               const BitVector& rows, const BitVector& cols, float learning_rate,
                               uint32_t train_step) final;

  ar::ArchivePtr toArchive(const std::shared_ptr<const Op>& owner) const final;

  uint64_t rows() const final { return _rows; }
  uint64_t cols() const final { return _cols; }
  float beta1() const { return _beta1; }
  float beta2() const { return _beta2; }
  float eps() const { return _eps; }
  const std::vector<float>& momentum() const { return _momentum; }
  const std::vector<float>& velocity() const { return _velocity; }

 private:
  Adam(std::vector<float> momentum, std::vector<float> velocity, uint64_t rows, uint64_t cols,
       float beta1, float beta2, float eps);

  struct Step;
  Step step(float learning_rate, uint32_t train_step);

  std::vector<float> _momentum;
  std::vector<float> _velocity;
  uint64_t _rows;
  uint64_t _cols;
  float _beta1;
  float _beta2;
  float _eps;
};

class SGD final : public Optimizer {
 public:
  // Without grad_clip the gradients are used as they are; with it each is
  // clamped to [-grad_clip, grad_clip].
  SGD(uint64_t rows, uint64_t cols, std::optional<float> grad_clip);

  static std::unique_ptr<SGD> fromArchive(const ar::Archive& archive);

  void updateDense(std::vector<float>& parameters, std::vector<float>& gradients,
                   float learning_rate, uint32_t train_step) final;
  void updateSparseRows(std::vector<float>& parameters, std::vector<float>& gradients,
                        BitVector& rows, float learning_rate, uint32_t train_step,
                        bool reset_rows) final;
  void updateSparseCols(std::vector<float>& parameters, std::vector<float>& gradients,
                        const BitVector& cols, float learning_rate, uint32_t train_step) final;
  void updateSparseRowsAndCols(std::vector<float>& parameters, std::vector<float>& gradients,
                               const BitVector& rows, const BitVector& cols, float learning_rate,
                               uint32_t train_step) final;

  ar::ArchivePtr toArchive(const std::shared_ptr<const Op>& owner) const final;

  uint64_t rows() const final { return _rows; }
  uint64_t cols() const final { return _cols; }
  std::optional<float> gradClip() const { return _gradClip; }

 private:
  struct Step;
  Step step(float learning_rate) const;

  uint64_t _rows;
  uint64_t _cols;
  std::optional<float> _gradClip;
};

class AdamFactory final : public OptimizerFactory {
 public:
  AdamFactory(float beta1 = Adam::kDefaultBeta1, float beta2 = Adam::kDefaultBeta2,
              float eps = Adam::kDefaultEps)
      : _beta1(beta1), _beta2(beta2), _eps(eps) {}

  static std::shared_ptr<AdamFactory> make(float beta1 = Adam::kDefaultBeta1,
                                           float beta2 = Adam::kDefaultBeta2,
                                           float eps = Adam::kDefaultEps) {
    return std::make_shared<AdamFactory>(beta1, beta2, eps);
  }
  static std::shared_ptr<AdamFactory> fromArchive(const ar::Archive& archive);

  OptimizerPtr makeOptimizer(uint64_t rows, uint64_t cols) const final;
  ar::ArchivePtr toArchive() const final;

  float beta1() const { return _beta1; }
  float beta2() const { return _beta2; }
  float eps() const { return _eps; }

 private:
  float _beta1;
  float _beta2;
  float _eps;
};

class SGDFactory final : public OptimizerFactory {
 public:
  explicit SGDFactory(std::optional<float> grad_clip = std::nullopt) : _gradClip(grad_clip) {}

  static std::shared_ptr<SGDFactory> make(std::optional<float> grad_clip = std::nullopt) {
    return std::make_shared<SGDFactory>(grad_clip);
  }
  static std::shared_ptr<SGDFactory> fromArchive(const ar::Archive& archive);

  OptimizerPtr makeOptimizer(uint64_t rows, uint64_t cols) const final;
  ar::ArchivePtr toArchive() const final;

  std::optional<float> gradClip() const { return _gradClip; }

 private:
  std::optional<float> _gradClip;
};

}  // namespace velmora::kesh
