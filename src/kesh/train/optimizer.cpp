/*
 * Updates a rows x cols float matrix, stored as flat vectors, with Adam or SGD, and gives both
 * optimizers and their factories an archive form. Each optimizer builds a small Step value that
 * holds its constants and pointers to its own state. The Step is handed to one of three kernels,
 * each run through parallelFor: dense blocks, flagged rows, or flagged columns optionally limited
 * to flagged rows. Every update first checks the array sizes against the shape, and each sparse
 * update also checks its flag counts; every step sets the gradient it used to 0.
 * Optimizer::fromArchive and OptimizerFactory::fromArchive pick the concrete type from the "type"
 * string that toArchive writes.
 */
#include "kesh/train/optimizer.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "archive/archive.hpp"
#include "module/parallel.hpp"

namespace velmora::kesh {

namespace {

// Dense updates are split into blocks so that each parallel iteration does
// enough work to hide the loop's bookkeeping.
constexpr uint64_t kDenseBlock = 4096;

// The step over the contiguous elements [begin, end): a step with a range
// form (one loop the compiler can vectorise) uses it.
template <class Step>
void stepRange(const Step& step, uint64_t begin, uint64_t end, float* parameters,
               float* gradients) {
  // Chosen at compile time: Adam::Step has a range form and runs in vector lanes, while SGD::Step
  // falls back to the per-element loop.
  if constexpr (requires { step.range(begin, end, parameters, gradients); }) {
    step.range(begin, end, parameters, gradients);
  } else {
    for (uint64_t k = begin; k < end; k++) {
      step(k, parameters[k], gradients[k]);
    }
  }
}

template <class Step>
void denseKernel(std::vector<float>& parameters, std::vector<float>& gradients,
                 const Step& step) {
  const uint64_t n = parameters.size();
  // Ceiling division: n = 10000 gives 3 blocks, [0, 4096), [4096, 8192) and [8192, 10000); the min
  // below cuts the last block short.
  const uint64_t blocks = (n + kDenseBlock - 1) / kDenseBlock;
  auto runBlock = [&](uint64_t block) {
    const uint64_t end = std::min(n, (block + 1) * kDenseBlock);
    stepRange(step, block * kDenseBlock, end, parameters.data(), gradients.data());
  };
  // One block runs inline without parallelFor. For n = 0 the single block has begin = end = 0 and
  // does nothing.
  if (blocks <= 1) {
    runBlock(0);
    return;
  }
  parallelFor<uint64_t>(0, blocks, runBlock);
}

// Returns the indices of set bits below limit in ascending order, where bit b of word w is w * 32
// + b. It can stop at the first index at or past limit, because all later indices are larger.
std::vector<uint64_t> flaggedIndices(const BitVector& flags, uint64_t limit) {
  std::vector<uint64_t> indices;
  const auto& words = flags.words();
  for (uint64_t w = 0; w < words.size(); w++) {
    uint32_t word = words[w];
    while (word != 0) {
      const uint64_t i = w * 32 + static_cast<uint64_t>(__builtin_ctz(word));
      if (i >= limit) {
        return indices;
      }
      indices.push_back(i);
      // Clears the lowest set bit: word 1 holding 0b1010 yields 33, then 35.
      word &= word - 1;
    }
  }
  return indices;
}

// Asks for element k of the parameters, gradients and the step's own state
// (a step with per-element state says so with a prefetch form).
template <class Step>
void prefetchElement(const Step& step, uint64_t k, const float* parameters,
                     const float* gradients) {
  __builtin_prefetch(parameters + k, /*rw=*/1);
  __builtin_prefetch(gradients + k, /*rw=*/1);
  if constexpr (requires { step.prefetch(k); }) {
    step.prefetch(k);
  }
}

template <class Step>
void sparseRowsKernel(std::vector<float>& parameters, std::vector<float>& gradients,
                      BitVector& rowFlags, bool resetRows, uint64_t rows, uint64_t cols,
                      const Step& step) {
  // Each flagged row is updated whole. With resetRows the flag is cleared as the row is used, so a
  // later sparse update skips that row until it is flagged again.
  parallelFor<uint64_t>(0, rows, [&](uint64_t r) {
    if (!rowFlags.test(r)) {
      return;
    }
    if (resetRows) {
      rowFlags.clear(r);  // atomic per word: neighbouring rows may be on other threads
    }
    const uint64_t start = r * cols;
    // Mostly whole stretches of rows are flagged: ask for the next but one
    // early when it is.
    if (r + 2 < rows && rowFlags.test(r + 2)) {
      // Prefetches every 16th float of at most the first 256 columns of row r + 2.
      for (uint64_t c = 0; c < std::min<uint64_t>(cols, 256); c += 16) {
        prefetchElement(step, start + 2 * cols + c, parameters.data(), gradients.data());
      }
    }
    stepRange(step, start, start + cols, parameters.data(), gradients.data());
  });
}

template <class Step>
void sparseColsKernel(std::vector<float>& parameters, std::vector<float>& gradients,
                      const BitVector* rowFlags, const BitVector& colFlags, uint64_t rows,
                      uint64_t cols, const Step& step) {
  // The flagged columns are gathered once, so each row walks only them.
  const std::vector<uint64_t> flaggedCols = flaggedIndices(colFlags, cols);
  // With no flagged column there is nothing to update, so no parallel loop is started.
  if (flaggedCols.empty()) {
    return;
  }
  parallelFor<uint64_t>(0, rows, [&](uint64_t r) {
    if (rowFlags != nullptr && !rowFlags->test(r)) {
      return;
    }
    // Flagged columns lie apart in the row, so each element is a cache miss
    // in every array: the elements a few columns ahead are asked for early.
    constexpr uint64_t kAhead = 16;
    const uint64_t start = r * cols;
    const uint64_t count = flaggedCols.size();
    for (uint64_t i = 0; i < count; i++) {
      // Element i + kAhead of the flagged list is prefetched while element i is updated; the last
      // 16 columns of a row get no prefetch.
      if (i + kAhead < count) {
        prefetchElement(step, start + flaggedCols[i + kAhead], parameters.data(),
                        gradients.data());
      }
      const uint64_t k = start + flaggedCols[i];
      step(k, parameters[k], gradients[k]);
    }
  });
}

std::string shapeText(uint64_t rows, uint64_t cols) {
  return "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")";
}

// The kernels trust rows x cols; arrays that disagree (for instance state
// loaded from a damaged file) would be read and written out of bounds.
void checkArrays(const std::vector<float>& parameters, const std::vector<float>& gradients,
                 uint64_t elements, uint64_t rows, uint64_t cols) {
  // elements is a minimum length: dense updates pass 0, so there only equal lengths are required.
  if (gradients.size() != parameters.size() || parameters.size() < elements) {
    throw std::invalid_argument("Optimizer of shape " + shapeText(rows, cols) +
                                " cannot update " + std::to_string(parameters.size()) +
                                " parameters with " + std::to_string(gradients.size()) +
                                " gradients.");
  }
}

void checkFlags(const BitVector& flags, uint64_t needed, const char* what) {
  // Flags may be longer than needed; only the first needed bits are read by the kernels.
  if (flags.size() < needed) {
    throw std::invalid_argument(std::string("Expected at least ") + std::to_string(needed) +
                                " " + what + " flags in sparse update but found " +
                                std::to_string(flags.size()) + ".");
  }
}

uint64_t checkedElements(uint64_t rows, uint64_t cols) {
  // rows > UINT64_MAX / cols is exactly the case in which rows * cols would wrap. cols = 0 always
  // passes and gives 0 elements.
  if (cols != 0 && rows > UINT64_MAX / cols) {
    throw std::invalid_argument("Optimizer shape " + shapeText(rows, cols) + " is too large.");
  }
  return rows * cols;
}

void checkMoments(const std::vector<float>& momentum, const std::vector<float>& velocity,
                  uint64_t rows, uint64_t cols) {
  // Momentum must hold exactly rows * cols values, and velocity must hold as many as momentum.
  if (momentum.size() != checkedElements(rows, cols)) {
    throw std::invalid_argument("Size of momentum doesn't match rows and cols.");
  }
  if (momentum.size() != velocity.size()) {
    throw std::invalid_argument("Size of momentum and velocity don't match in adam.");
  }
}

std::vector<float> loadedParameter(const ar::Archive& archive, const std::string& key) {
  // Takes the float data of a saved parameter entry out of the archive.
  return archive.get(key)->param().moveLoadedParameter();
}

}  // namespace

// --- Adam --------------------------------------------------------------------

namespace {

// Built once per update call: c1 and c2 are the bias corrections, and the one-minus terms are
// computed once instead of per element.
struct AdamConstants {
  float beta1;
  float beta2;
  float oneMinusBeta1;
  float oneMinusBeta2;
  float c1;
  float c2;
  float learningRate;
  float eps;
};

// One element's step: moments, parameter, and the gradient set to 0.
inline void adamElement(float& parameter, float& gradient, float& momentum, float& velocity,
                        const AdamConstants& a) {
  const float g = gradient;
  // Worked first step with beta1 0.9 and beta2 0.999: c1 = 0.1 and m = 0.1g, so m / c1 = g; c2 =
  // 0.001 and v = 0.001g², so sqrt(v / c2) = |g|. The parameter therefore moves by about
  // learningRate * g / (|g| + eps).
  momentum = a.oneMinusBeta1 * g + a.beta1 * momentum;
  velocity = a.oneMinusBeta2 * g * g + a.beta2 * velocity;
  parameter += ((momentum / a.c1) * a.learningRate) / (std::sqrt(velocity / a.c2) + a.eps);
  gradient = 0;
}

// adamElement over n contiguous elements, in vector lanes (the same
// operations in the same order, so the same results).
__attribute__((target_clones("avx2", "default"))) void adamLanes(
    float* __restrict parameters, float* __restrict gradients, float* __restrict momentum,
    float* __restrict velocity, uint64_t n, AdamConstants a) {
  // target_clones builds an AVX2 copy and a default copy and picks one at run time. __restrict
  // lets the compiler treat the four arrays as not overlapping, so it can vectorise this loop.
  for (uint64_t k = 0; k < n; k++) {
    adamElement(parameters[k], gradients[k], momentum[k], velocity[k], a);
  }
}

}  // namespace

// Holds raw pointers into the Adam's moment vectors, so a Step is valid only while that Adam lives
// and its vectors keep their storage; each update call makes and uses its own.
struct Adam::Step {
  float* momentum;
  float* velocity;
  AdamConstants constants;

  void operator()(uint64_t k, float& parameter, float& gradient) const {
    adamElement(parameter, gradient, momentum[k], velocity[k], constants);
  }

  void prefetch(uint64_t k) const {
    __builtin_prefetch(momentum + k, /*rw=*/1);
    __builtin_prefetch(velocity + k, /*rw=*/1);
  }

  void range(uint64_t begin, uint64_t end, float* parameters, float* gradients) const {
    adamLanes(parameters + begin, gradients + begin, momentum + begin, velocity + begin,
              end - begin, constants);
  }
};

// checkedElements throws on an overflowing shape before anything is allocated; both moments start
// at zero.
Adam::Adam(uint64_t rows, uint64_t cols, float beta1, float beta2, float eps)
    : _momentum(checkedElements(rows, cols), 0.0F),
      _velocity(_momentum.size(), 0.0F),
      _rows(rows),
      _cols(cols),
      _beta1(beta1),
      _beta2(beta2),
      _eps(eps) {}

Adam::Adam(std::vector<float> momentum, std::vector<float> velocity, uint64_t rows,
           uint64_t cols, float beta1, float beta2, float eps)
    : _momentum(std::move(momentum)),
      _velocity(std::move(velocity)),
      _rows(rows),
      _cols(cols),
      _beta1(beta1),
      _beta2(beta2),
      _eps(eps) {}

std::unique_ptr<Adam> Adam::fromLegacyState(const std::optional<LegacyOptimizerState>& state,
                                            uint64_t rows, uint64_t cols) {
  // Without saved state the moments start at zero; otherwise they are checked against the shape
  // and copied. Either way the default betas and eps are used.
  if (!state) {
    return std::make_unique<Adam>(rows, cols, kDefaultBeta1, kDefaultBeta2, kDefaultEps);
  }
  checkMoments(state->momentum, state->velocity, rows, cols);
  return std::unique_ptr<Adam>(new Adam(state->momentum, state->velocity, rows, cols,
                                        kDefaultBeta1, kDefaultBeta2, kDefaultEps));
}

Adam::Step Adam::step(float learning_rate, uint32_t train_step) {
  // Bias corrections once per call, in double, stored as float.
  const auto c1 = static_cast<float>(1.0 - std::pow(static_cast<double>(_beta1),
                                                    static_cast<double>(train_step)));
  const auto c2 = static_cast<float>(1.0 - std::pow(static_cast<double>(_beta2),
                                                    static_cast<double>(train_step)));
  return Step{_momentum.data(), _velocity.data(),
              AdamConstants{_beta1, _beta2, 1 - _beta1, 1 - _beta2, c1, c2, learning_rate, _eps}};
}

void Adam::updateDense(std::vector<float>& parameters, std::vector<float>& gradients,
                       float learning_rate, uint32_t train_step) {
  checkArrays(parameters, gradients, 0, _rows, _cols);
  // The dense path indexes the moments by parameter position, so they must cover every parameter.
  if (_momentum.size() < parameters.size() || _velocity.size() < parameters.size()) {
    throw std::invalid_argument("Adam optimizer with " + std::to_string(_momentum.size()) +
                                " moments cannot update " + std::to_string(parameters.size()) +
                                " parameters.");
  }
  denseKernel(parameters, gradients, step(learning_rate, train_step));
}

void Adam::updateSparseRows(std::vector<float>& parameters, std::vector<float>& gradients,
                            BitVector& rows, float learning_rate, uint32_t train_step,
                            bool reset_rows) {
  // The sparse kernels index by r * cols + c, so the moments must match the shape exactly and the
  // parameters must be at least that long.
  checkMoments(_momentum, _velocity, _rows, _cols);
  checkArrays(parameters, gradients, _momentum.size(), _rows, _cols);
  checkFlags(rows, _rows, "row");
  sparseRowsKernel(parameters, gradients, rows, reset_rows, _rows, _cols,
                   step(learning_rate, train_step));
}

void Adam::updateSparseCols(std::vector<float>& parameters, std::vector<float>& gradients,
                            const BitVector& cols, float learning_rate, uint32_t train_step) {
  checkMoments(_momentum, _velocity, _rows, _cols);
  checkArrays(parameters, gradients, _momentum.size(), _rows, _cols);
  checkFlags(cols, _cols, "column");
  // A null row set makes the column kernel walk every row.
  sparseColsKernel(parameters, gradients, nullptr, cols, _rows, _cols,
                   step(learning_rate, train_step));
}

void Adam::updateSparseRowsAndCols(std::vector<float>& parameters,
                                   std::vector<float>& gradients, const BitVector& rows,
                                   const BitVector& cols, float learning_rate,
                                   uint32_t train_step) {
  checkMoments(_momentum, _velocity, _rows, _cols);
  checkArrays(parameters, gradients, _momentum.size(), _rows, _cols);
  checkFlags(rows, _rows, "row");
  checkFlags(cols, _cols, "column");
  // Passing the row flags limits the column walk to the flagged rows.
  sparseColsKernel(parameters, gradients, &rows, cols, _rows, _cols,
                   step(learning_rate, train_step));
}

ar::ArchivePtr Adam::toArchive(const std::shared_ptr<const Op>& owner) const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("adam"));
  // The moments are written as parameter references tied to the owner op; the shape and
  // hyperparameters are written as plain values under the keys fromArchive reads.
  map->set("momentum", ar::ParameterReference::make(_momentum, owner));
  map->set("velocity", ar::ParameterReference::make(_velocity, owner));
  map->set("rows", ar::Value<uint64_t>::make(_rows));
  map->set("cols", ar::Value<uint64_t>::make(_cols));
  map->set("beta1", ar::Value<float>::make(_beta1));
  map->set("beta2", ar::Value<float>::make(_beta2));
  map->set("eps", ar::Value<float>::make(_eps));
  return map;
}

std::unique_ptr<Adam> Adam::fromArchive(const ar::Archive& archive) {
  std::vector<float> momentum = loadedParameter(archive, "momentum");
  std::vector<float> velocity = loadedParameter(archive, "velocity");
  const uint64_t rows = archive.u64("rows");
  const uint64_t cols = archive.u64("cols");
  const float beta1 = archive.getAs<float>("beta1");
  const float beta2 = archive.getAs<float>("beta2");
  const float eps = archive.getAs<float>("eps");
  // The update kernels index the moments by rows x cols.
  checkMoments(momentum, velocity, rows, cols);
  return std::unique_ptr<Adam>(
      new Adam(std::move(momentum), std::move(velocity), rows, cols, beta1, beta2, eps));
}

// --- SGD ---------------------------------------------------------------------

struct SGD::Step {
  // With gradClip the gradient is clamped to [-c, c] before the step: c = 1 turns g = 3 into 1.
  // The parameter then gains learningRate * g.
  std::optional<float> gradClip;
  float learningRate;

  void operator()(uint64_t /*k*/, float& parameter, float& gradient) const {
    float g = gradient;
    if (gradClip) {
      const float c = *gradClip;
      if (g > c) {
        g = c;
      } else if (g < -c) {
        g = -c;
      }
    }
    parameter = learningRate * g + parameter;
    gradient = 0;
  }
};

SGD::SGD(uint64_t rows, uint64_t cols, std::optional<float> grad_clip)
    : _rows(rows), _cols(cols), _gradClip(grad_clip) {
  // Called only to reject an overflowing shape; SGD keeps no per-element state to allocate.
  checkedElements(rows, cols);
}

SGD::Step SGD::step(float learning_rate) const { return Step{_gradClip, learning_rate}; }

void SGD::updateDense(std::vector<float>& parameters, std::vector<float>& gradients,
                      float learning_rate, uint32_t /*train_step*/) {
  checkArrays(parameters, gradients, 0, _rows, _cols);
  denseKernel(parameters, gradients, step(learning_rate));
}

void SGD::updateSparseRows(std::vector<float>& parameters, std::vector<float>& gradients,
                           BitVector& rows, float learning_rate, uint32_t /*train_step*/,
                           bool reset_rows) {
  // The sparse kernels index by r * cols + c, so the parameters must hold at least rows * cols
  // values.
  checkArrays(parameters, gradients, _rows * _cols, _rows, _cols);
  checkFlags(rows, _rows, "row");
  sparseRowsKernel(parameters, gradients, rows, reset_rows, _rows, _cols, step(learning_rate));
}

void SGD::updateSparseCols(std::vector<float>& parameters, std::vector<float>& gradients,
                           const BitVector& cols, float learning_rate, uint32_t /*train_step*/) {
  checkArrays(parameters, gradients, _rows * _cols, _rows, _cols);
  checkFlags(cols, _cols, "column");
  sparseColsKernel(parameters, gradients, nullptr, cols, _rows, _cols, step(learning_rate));
}

void SGD::updateSparseRowsAndCols(std::vector<float>& parameters, std::vector<float>& gradients,
                                  const BitVector& rows, const BitVector& cols,
                                  float learning_rate, uint32_t /*train_step*/) {
  checkArrays(parameters, gradients, _rows * _cols, _rows, _cols);
  checkFlags(rows, _rows, "row");
  checkFlags(cols, _cols, "column");
  sparseColsKernel(parameters, gradients, &rows, cols, _rows, _cols, step(learning_rate));
}

// SGD has no stored state, so the owner is not needed.
ar::ArchivePtr SGD::toArchive(const std::shared_ptr<const Op>& /*owner*/) const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("sgd"));
  map->set("rows", ar::Value<uint64_t>::make(_rows));
  map->set("cols", ar::Value<uint64_t>::make(_cols));
  if (_gradClip) {
    map->set("grad_clip", ar::Value<float>::make(*_gradClip));
  }
  return map;
}

std::unique_ptr<SGD> SGD::fromArchive(const ar::Archive& archive) {
  // An absent grad_clip key means no clipping.
  const std::optional<float> gradClip = archive.getOpt<float>("grad_clip");
  const uint64_t cols = archive.u64("cols");
  const uint64_t rows = archive.u64("rows");
  return std::make_unique<SGD>(rows, cols, gradClip);
}

// --- Factories ---------------------------------------------------------------

OptimizerPtr AdamFactory::makeOptimizer(uint64_t rows, uint64_t cols) const {
  // Each call makes a fresh optimizer for one parameter matrix, using the factory's
  // hyperparameters and zeroed moments.
  return std::make_unique<Adam>(rows, cols, _beta1, _beta2, _eps);
}

// A factory archive holds only hyperparameters and no shape; the shape comes with each
// makeOptimizer call.
ar::ArchivePtr AdamFactory::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("adam"));
  map->set("beta1", ar::Value<float>::make(_beta1));
  map->set("beta2", ar::Value<float>::make(_beta2));
  map->set("eps", ar::Value<float>::make(_eps));
  return map;
}

std::shared_ptr<AdamFactory> AdamFactory::fromArchive(const ar::Archive& archive) {
  const float eps = archive.getAs<float>("eps");
  const float beta2 = archive.getAs<float>("beta2");
  const float beta1 = archive.getAs<float>("beta1");
  return AdamFactory::make(beta1, beta2, eps);
}

OptimizerPtr SGDFactory::makeOptimizer(uint64_t rows, uint64_t cols) const {
  return std::make_unique<SGD>(rows, cols, _gradClip);
}

ar::ArchivePtr SGDFactory::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("sgd"));
  if (_gradClip) {
    map->set("grad_clip", ar::Value<float>::make(*_gradClip));
  }
  return map;
}

std::shared_ptr<SGDFactory> SGDFactory::fromArchive(const ar::Archive& archive) {
  return SGDFactory::make(archive.getOpt<float>("grad_clip"));
}

// --- Dispatch ----------------------------------------------------------------

namespace {

std::invalid_argument invalidOptimizerType(const std::string& type) {
  return std::invalid_argument("Invalid optimizer type specifier '" + type +
                               "' in fromArchive.");
}

}  // namespace

std::unique_ptr<Optimizer> Optimizer::fromArchive(const ar::Archive& archive) {
  // The same "type" strings that toArchive writes select the class; any other string throws
  // invalid_argument naming it.
  const auto& type = archive.getAs<std::string>("type");
  if (type == "adam") {
    return Adam::fromArchive(archive);
  }
  if (type == "sgd") {
    return SGD::fromArchive(archive);
  }
  throw invalidOptimizerType(type);
}

std::shared_ptr<OptimizerFactory> OptimizerFactory::fromArchive(const ar::Archive& archive) {
  // The factory archives use the same two type strings as the optimizers.
  const auto& type = archive.getAs<std::string>("type");
  if (type == "adam") {
    return AdamFactory::fromArchive(archive);
  }
  if (type == "sgd") {
    return SGDFactory::fromArchive(archive);
  }
  throw invalidOptimizerType(type);
}

}  // namespace velmora::kesh
