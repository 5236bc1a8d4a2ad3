#pragma once

// Small models and batches shared by the training and saving tests.

#include <omp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/loss.hpp"
#include "kesh/train/model.hpp"
#include "kesh/train/trainer.hpp"
#include "support/test_support.hpp"

namespace velmora::kesh::testing {

// Runs the parallel loops on one thread while alive, so float gradient sums
// add in one order and two runs can be compared bitwise.
class SingleThread {
 public:
  SingleThread() : _saved(omp_get_max_threads()) { omp_set_num_threads(1); }
  ~SingleThread() { omp_set_num_threads(_saved); }
  SingleThread(const SingleThread&) = delete;
  SingleThread& operator=(const SingleThread&) = delete;

 private:
  int _saved;
};

using velmora::testing::messageOf;
using velmora::testing::TempFile;

// input (sparse, dim inputDim) -> FC hidden relu -> FC softmax output, CCE.
inline ModelPtr smallModel(uint32_t inputDim = 20, uint32_t hidden = 8, uint32_t outputDim = 6,
                           float outputSparsity = 1.0F) {
  auto input = Input::make(inputDim);
  auto h = FullyConnected::make(hidden, inputDim, 1.0F, "relu", nullptr, true, 4, 100)
               ->applyToInput(input);
  auto out = FullyConnected::make(outputDim, hidden, outputSparsity, "softmax", nullptr, true, 4,
                                  100)
                 ->applyToInput(h);
  auto loss = CategoricalCrossEntropy::make(out, Input::make(outputDim));
  return Model::make({input}, {out}, {loss});
}

// Rows of `nonzeros` ids each, picked from the row index and salt.
inline TensorPtr sparseRows(uint32_t batch, uint32_t dim, uint32_t nonzeros, uint32_t salt = 0) {
  std::vector<uint32_t> ids;
  std::vector<float> values;
  for (uint32_t r = 0; r < batch; r++) {
    for (uint32_t j = 0; j < nonzeros; j++) {
      ids.push_back((r * 37 + j * 101 + salt) % dim);
      values.push_back(1.0F + 0.25F * static_cast<float>((r + j) % 3));
    }
  }
  return Tensor::fromArray(ids.data(), values.data(), batch, dim, nonzeros, false);
}

inline TensorPtr labelRows(const std::vector<uint32_t>& labels, uint32_t dim) {
  std::vector<float> ones(labels.size(), 1.0F);
  return Tensor::fromArray(labels.data(), ones.data(), labels.size(), dim, 1, false);
}

// `batches` batches of `batchSize` rows for smallModel's default dims.
inline LabeledDataset dataset(uint32_t batches, uint32_t batchSize = 4, uint32_t inputDim = 20,
                              uint32_t outputDim = 6) {
  LabeledDataset data;
  for (uint32_t b = 0; b < batches; b++) {
    data.first.push_back({sparseRows(batchSize, inputDim, 3, b * 7)});
    std::vector<uint32_t> labels;
    for (uint32_t r = 0; r < batchSize; r++) {
      labels.push_back((b + r) % outputDim);
    }
    data.second.push_back({labelRows(labels, outputDim)});
  }
  return data;
}

inline std::vector<float> values(const TensorPtr& tensor) {
  std::vector<float> all;
  for (size_t r = 0; r < tensor->batchSize(); r++) {
    const KeshVector& row = tensor->getVector(r);
    all.insert(all.end(), row.activations, row.activations + row.len);
  }
  return all;
}

}  // namespace velmora::kesh::testing
