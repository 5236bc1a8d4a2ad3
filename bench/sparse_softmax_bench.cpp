// The velmora side of bench/sparse_softmax_bench.py: trains the sparse
// extreme-classification network of that script (100,000 sparse features ->
// 128 ReLU -> 100,000-way softmax at sparsity 0.005, Adam, batches of 512) on
// the data files the script writes, and prints "key value" lines for it.
//
//   sparse_softmax_bench DATA_DIR speed THREADS [BATCHES]
//     one epoch (or its first BATCHES batches) over the training set, after
//     one warm-up batch: samples/s and the time split into neuron-index
//     queries, the rest of the forward pass, backward, optimizer update and
//     index rebuilds.
//   sparse_softmax_bench DATA_DIR quality THREADS EPOCHS
//     held-out precision@1 after each epoch, scored over every class
//     (full width) and over the active neurons of sparse inference, and how
//     often the true class is among those active neurons.
//
// The split runs each batch's forward pass once more on its own (and the
// queries once more) to attribute the time; the samples/s count only the
// training steps themselves.

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "timing.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/fully_connected_layer.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/nn/neuron_index.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/loss.hpp"
#include "kesh/train/model.hpp"
#include "module/parallel.hpp"
#include "module/seeding.hpp"

namespace {

using namespace velmora::kesh;
using velmora::bench::seconds;

constexpr uint32_t kFeatures = 100000;
constexpr uint32_t kFeaturesPerSample = 16;
constexpr uint32_t kHidden = 128;
constexpr uint32_t kClasses = 100000;
constexpr float kOutputSparsity = 0.005F;
constexpr uint32_t kBatchSize = 512;
constexpr float kLearningRate = 0.001F;
// The FullyConnected op's schedule of trainer_bench, run here by hand so
// that the rebuilds can be timed on their own.
constexpr uint32_t kRebuildInterval = 20;
constexpr uint32_t kReconstructInterval = 100;

std::vector<uint32_t> readWords(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    throw std::runtime_error("cannot read " + path);
  }
  const auto bytes = static_cast<uint64_t>(in.tellg());
  std::vector<uint32_t> words(bytes / 4);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(words.data()), static_cast<std::streamsize>(words.size() * 4));
  return words;
}

struct Split {
  std::vector<TensorPtr> inputs;
  std::vector<TensorPtr> labels;
  std::vector<uint32_t> labelIds;
};

Split readSplit(const std::string& dir, const std::string& name) {
  const std::vector<uint32_t> ids = readWords(dir + "/" + name + "_ids.u32");
  Split split;
  split.labelIds = readWords(dir + "/" + name + "_labels.u32");
  const uint64_t samples = split.labelIds.size();
  if (ids.size() != samples * kFeaturesPerSample) {
    throw std::runtime_error("ids and labels of " + name + " disagree");
  }
  const std::vector<float> values(kBatchSize * kFeaturesPerSample, 1.0F);
  const std::vector<float> ones(kBatchSize, 1.0F);
  for (uint64_t first = 0; first < samples; first += kBatchSize) {
    const uint64_t count = std::min<uint64_t>(kBatchSize, samples - first);
    split.inputs.push_back(Tensor::fromArray(ids.data() + first * kFeaturesPerSample,
                                             values.data(), count, kFeatures,
                                             kFeaturesPerSample, false));
    split.labels.push_back(Tensor::fromArray(split.labelIds.data() + first, ones.data(), count,
                                             kClasses, 1, false));
  }
  return split;
}

struct Net {
  ModelPtr model;
  std::shared_ptr<FullyConnected> outputOp;
  ComputationPtr hidden;
  uint32_t updates = 0;
};

Net makeNet() {
  velmora::seeding::setGlobalSeed(42);
  Net net;
  auto input = Input::make(kFeatures);
  net.hidden = FullyConnected::make(kHidden, kFeatures, 1.0F, "relu", nullptr, true, 1u << 30,
                                    1u << 30)
                   ->applyToInput(input);
  net.outputOp = FullyConnected::make(kClasses, kHidden, kOutputSparsity, "softmax", nullptr,
                                      true, 1u << 30, 1u << 30);
  auto output = net.outputOp->applyToInput(net.hidden);
  auto loss = CategoricalCrossEntropy::make(output, Input::make(kClasses));
  net.model = Model::make({input}, {output}, {loss});
  return net;
}

// The rebuild schedule of the op, by hand.
double maintainIndex(Net& net) {
  net.updates++;
  FullyConnectedLayer& layer = *net.outputOp->kernel();
  if (net.updates % kReconstructInterval == 0) {
    return seconds([&] { layer.reconstructHashFunctions(); });
  }
  if (net.updates % kRebuildInterval == 0) {
    return seconds([&] { layer.buildHashTables(); });
  }
  return 0;
}

// The neuron-index queries of one batch alone, over the hidden vectors the
// last forward pass left.
double timeQueries(Net& net, const Split& data, uint64_t b) {
  const TensorPtr& hidden = net.hidden->tensor();
  const auto k = static_cast<uint32_t>(net.outputOp->kernel()->sparseDim());
  NeuronIndex& index = *net.outputOp->kernel()->neuronIndex();
  const auto rows = static_cast<uint32_t>(data.inputs[b]->batchSize());
  return seconds([&] {
    velmora::parallelFor<uint32_t>(0, rows, [&](uint32_t row) {
      thread_local KeshVector output;
      if (output.len != k) {
        output = KeshVector(k, false, false);
      }
      index.query(hidden->getVector(row), output, &data.labels[b]->getVector(row));
    });
  });
}

void speed(const Split& train, uint64_t batches) {
  Net net = makeNet();
  // Warm-up: optimizer state and tensors are allocated on the first batch.
  net.model->trainOnBatch({train.inputs[0]}, {train.labels[0]});
  net.model->updateParameters(kLearningRate);
  net.updates = 0;

  double query = 0, forward = 0, backward = 0, update = 0, rebuild = 0, fused = 0;
  uint64_t samples = 0;
  for (uint64_t b = 0; b < std::min<uint64_t>(batches, train.inputs.size()); b++) {
    const double forwardOnly = seconds([&] { net.model->forward({train.inputs[b]}, true); });
    query += timeQueries(net, train, b);
    const double step =
        seconds([&] { net.model->trainOnBatch({train.inputs[b]}, {train.labels[b]}); });
    const double updateTime = seconds([&] { net.model->updateParameters(kLearningRate); });
    const double rebuildTime = maintainIndex(net);
    forward += forwardOnly;
    backward += std::max(0.0, step - forwardOnly);
    fused += step;
    update += updateTime;
    rebuild += rebuildTime;
    samples += train.inputs[b]->batchSize();
  }
  forward = std::max(0.0, forward - query);
  const double total = fused + update + rebuild;
  std::printf("samples_per_second %.1f\n", static_cast<double>(samples) / total);
  std::printf("seconds_query %.3f\nseconds_forward %.3f\nseconds_backward %.3f\n", query, forward,
              backward);
  std::printf("seconds_update %.3f\nseconds_rebuild %.3f\nseconds_total %.3f\n", update, rebuild,
              total);
}

struct Scores {
  double fullWidth = 0;
  double sparse = 0;
  double candidates = 0;
};

Scores evaluate(Net& net, const Split& test) {
  uint64_t full = 0, sparse = 0, among = 0, total = 0;
  for (uint64_t b = 0; b < test.inputs.size(); b++) {
    const TensorPtr dense = net.model->forward({test.inputs[b]}, false).front();
    const auto rows = static_cast<uint32_t>(dense->batchSize());
    for (uint32_t r = 0; r < rows; r++) {
      const uint32_t label = test.labelIds[b * kBatchSize + r];
      full += dense->getVector(r).getHighestActivationId() == label ? 1 : 0;
    }
    const TensorPtr active = net.model->forward({test.inputs[b]}, true).front();
    for (uint32_t r = 0; r < rows; r++) {
      const uint32_t label = test.labelIds[b * kBatchSize + r];
      const KeshVector& v = active->getVector(r);
      sparse += v.getHighestActivationId() == label ? 1 : 0;
      among += v.findActiveNeuron(label).pos.has_value() ? 1 : 0;
    }
    total += rows;
  }
  const auto n = static_cast<double>(total);
  return {static_cast<double>(full) / n, static_cast<double>(sparse) / n,
          static_cast<double>(among) / n};
}

void quality(const Split& train, const Split& test, uint32_t epochs) {
  Net net = makeNet();
  for (uint32_t epoch = 1; epoch <= epochs; epoch++) {
    for (uint64_t b = 0; b < train.inputs.size(); b++) {
      net.model->trainOnBatch({train.inputs[b]}, {train.labels[b]});
      net.model->updateParameters(kLearningRate);
      maintainIndex(net);
    }
    const Scores scores = evaluate(net, test);
    std::printf("epoch %u full_width %.4f sparse %.4f label_among_active %.4f\n", epoch,
                scores.fullWidth, scores.sparse, scores.candidates);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: sparse_softmax_bench DATA_DIR speed THREADS [BATCHES]\n"
                 "       sparse_softmax_bench DATA_DIR quality THREADS [EPOCHS]\n");
    return 1;
  }
  const std::string dir = argv[1];
  const std::string mode = argv[2];
  omp_set_num_threads(std::max(1, std::atoi(argv[3])));
  const Split train = readSplit(dir, "train");
  if (mode == "speed") {
    // An optional batch count shortens the epoch (for profilers).
    speed(train, argc > 4 ? std::strtoull(argv[4], nullptr, 10) : train.inputs.size());
  } else if (mode == "quality") {
    const uint32_t epochs = argc > 4 ? static_cast<uint32_t>(std::atoi(argv[4])) : 10;
    quality(train, readSplit(dir, "test"), epochs);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 1;
  }
  return 0;
}
