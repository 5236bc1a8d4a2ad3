#pragma once

// Small fixtures for the op tests: input computations over hand-made rows,
// one-row forward and backward passes, and a finite-difference check of the
// gradients an op adds into its inputs and parameters.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/nn/op.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/optimizer.hpp"
#include "support/test_support.hpp"

namespace velmora::kesh::testing {

using velmora::testing::messageOf;
using velmora::testing::roundTrip;

// An input computation of `dim` holding one dense row (with gradients).
inline ComputationPtr denseInput(const std::vector<float>& values, uint32_t dim = 0) {
  const uint32_t width = dim == 0 ? static_cast<uint32_t>(values.size()) : dim;
  auto input = Input::make(width, width);
  input->setTensor(Tensor::fromArray(nullptr, values.data(), 1, width, width, true));
  return input;
}

// An input computation of `dim` holding one sparse row (with gradients).
inline ComputationPtr sparseInput(const std::vector<uint32_t>& ids,
                                  const std::vector<float>& values, uint32_t dim) {
  auto input = Input::make(dim, static_cast<uint32_t>(ids.size()));
  input->setTensor(
      Tensor::fromArray(ids.data(), values.data(), 1, dim, ids.size(), true));
  return input;
}

inline KeshVector& row(const ComputationPtr& computation, uint32_t index = 0) {
  return computation->tensor()->getVector(index);
}

inline std::vector<float> activations(const ComputationPtr& computation, uint32_t index = 0) {
  const KeshVector& vector = row(computation, index);
  return {vector.activations, vector.activations + vector.len};
}

inline std::vector<float> gradients(const ComputationPtr& computation, uint32_t index = 0) {
  const KeshVector& vector = row(computation, index);
  return {vector.gradients, vector.gradients + vector.len};
}

inline std::vector<uint32_t> ids(const ComputationPtr& computation, uint32_t index = 0) {
  const KeshVector& vector = row(computation, index);
  if (vector.active_neurons == nullptr) {
    return {};
  }
  return {vector.active_neurons, vector.active_neurons + vector.len};
}

// Allocates the output for one row and computes it.
inline void forwardRow(const ComputationPtr& output, bool use_sparsity = true,
                       bool training = false) {
  output->allocate(1, use_sparsity);
  output->forward(0, training);
}

// Sets the output row's gradients, then runs the op's backward pass.
inline void backwardRow(const ComputationPtr& output, const std::vector<float>& output_gradients) {
  KeshVector& out = row(output);
  ASSERT_EQ(out.len, output_gradients.size());
  std::copy(output_gradients.begin(), output_gradients.end(), out.gradients);
  output->backpropagate(0);
}

inline void expectNear(const std::vector<float>& actual, const std::vector<float>& expected,
                       float tolerance, const std::string& what = "") {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size(); i++) {
    EXPECT_NEAR(actual[i], expected[i], tolerance) << what << " at " << i;
  }
}

// Checks an op's backward pass against central differences of
// L = sum_j w_j * output_j for random weights w, on one row. The inputs'
// gradients start at a nonzero value, so the check also proves that the op
// adds into them. Parameters are checked when the op has any (its optimizer
// is created first). `training` is passed to forward.
inline void checkGradients(const ComputationPtr& output, bool use_sparsity = true,
                           float tolerance = 2e-2F, uint32_t seed = 7) {
  const OpPtr op = output->op();
  op->initOptimizer(AdamFactory::make(), false);
  forwardRow(output, use_sparsity);
  const uint32_t outLen = row(output).len;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0F, 1.0F);
  std::vector<float> weights(outLen);
  for (float& w : weights) {
    w = dist(rng);
  }
  auto objective = [&] {
    output->forward(0, false);
    double total = 0;
    const KeshVector& out = row(output);
    for (uint32_t j = 0; j < out.len; j++) {
      total += static_cast<double>(weights[j]) * out.activations[j];
    }
    return total;
  };

  constexpr float kStart = 0.25F;
  for (const auto& input : output->inputs()) {
    KeshVector& in = row(input);
    std::fill(in.gradients, in.gradients + in.len, kStart);
  }
  for (auto* gradient : op->gradients()) {
    std::fill(gradient->begin(), gradient->end(), 0.0F);
  }
  objective();
  backwardRow(output, weights);

  constexpr float kEps = 1e-2F;
  auto numeric = [&](float& value) {
    const float saved = value;
    value = saved + kEps;
    const double plus = objective();
    value = saved - kEps;
    const double minus = objective();
    value = saved;
    return static_cast<float>((plus - minus) / (2 * kEps));
  };

  for (size_t i = 0; i < output->inputs().size(); i++) {
    KeshVector& in = row(output->inputs()[i]);
    const std::vector<float> analytic(in.gradients, in.gradients + in.len);
    for (uint32_t k = 0; k < in.len; k++) {
      const float expected = numeric(in.activations[k]);
      EXPECT_NEAR(analytic[k] - kStart, expected, tolerance)
          << op->name() << " input " << i << " position " << k;
    }
  }
  const auto parameters = op->parameters();
  const auto parameterGradients = op->gradients();
  for (size_t p = 0; p < parameters.size(); p++) {
    std::vector<float>& values = *parameters[p];
    const std::vector<float> analytic = *parameterGradients[p];
    // Large tables: every position for small ones, a stride for large ones.
    const size_t stride = values.size() > 512 ? values.size() / 256 : 1;
    for (size_t k = 0; k < values.size(); k += stride) {
      const float expected = numeric(values[k]);
      EXPECT_NEAR(analytic[k], expected, tolerance)
          << op->name() << " parameter " << p << " position " << k;
    }
  }
}

}  // namespace velmora::kesh::testing
