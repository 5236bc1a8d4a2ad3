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
//   sparse_softmax_bench DATA_DIR recall THREADS EPOCHS
//     as quality, and after each epoch why the true class is missing from
//     the active neurons when it is (see recallBreakdown).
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
#include "hashing/hash_function.hpp"
#include "hashtable/sampled_hash_table.hpp"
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

// Why sparse inference misses the true class. An epoch of 40 batches ends on
// a rebuild (every 20 updates), so the buckets hold the hashes of the
// current weights. Per held-out sample,
// the hidden vector's hashes are compared with those of the label's weight
// row, the label is looked up in its own buckets and in the sample's, and a
// miss is put down to one of three causes: no table hashes the label's row
// like the input; the tables that do dropped it from their full
// reservoirs; or it was found, but among more candidates than there is
// room for (ties included). Also scored: keeping the label when, among
// candidates found by equally many tables, those from less crowded buckets
// came first (an order the query is free to choose).
void recallBreakdown(Net& net, const Split& test, uint32_t epoch) {
  FullyConnectedLayer& layer = *net.outputOp->kernel();
  auto& index = dynamic_cast<LshIndex&>(*layer.neuronIndex());
  const velmora::hashing::HashFunction& hashFn = *index.hashFn();
  const velmora::hashtable::SampledHashTable& table = *index.hashTable();
  const uint32_t numTables = table.getNumTables();
  const uint64_t reservoir = table.reservoirSize();
  const uint64_t range = table.getTableRange();
  const std::vector<uint32_t>& slots = table.data();
  const std::vector<uint32_t>& counters = table.counters();
  const auto k = static_cast<uint32_t>(layer.sparseDim());
  const std::vector<float>& weights = layer.weights();

  uint64_t overfull = 0;
  uint32_t maxOffers = 0;
  for (uint32_t offers : counters) {
    overfull += offers > reservoir ? 1 : 0;
    maxOffers = std::max(maxOffers, offers);
  }

  double hiddenMean = 0, hiddenOn = 0, matching = 0, found = 0, ownStored = 0, ownOffers = 0,
         queryOffers = 0, candidates = 0;
  uint64_t active = 0, noMatch = 0, dropped = 0, cut = 0, keptByCrowding = 0, samples = 0;
  std::vector<uint32_t> counts(kClasses, 0);
  std::vector<double> specificity(kClasses, 0);
  std::vector<uint32_t> inputHashes(numTables), labelHashes(numTables), seen;
  std::vector<std::vector<uint32_t>> inputBuckets(numTables);
  for (uint64_t b = 0; b < test.inputs.size(); b++) {
    const TensorPtr output = net.model->forward({test.inputs[b]}, true).front();
    const TensorPtr& hidden = net.hidden->tensor();
    for (uint32_t r = 0; r < output->batchSize(); r++) {
      const uint32_t label = test.labelIds[b * kBatchSize + r];
      const KeshVector& h = hidden->getVector(r);
      for (uint32_t i = 0; i < h.len; i++) {
        hiddenMean += h.activations[i] / static_cast<double>(h.len);
        hiddenOn += h.activations[i] > 0 ? 1 : 0;
      }
      hashFn.hashDense(h.activations, h.len, inputHashes.data());
      hashFn.hashDense(weights.data() + uint64_t{label} * kHidden, kHidden, labelHashes.data());
      seen.clear();
      for (uint32_t t = 0; t < numTables; t++) {
        matching += inputHashes[t] == labelHashes[t] ? 1 : 0;
        inputBuckets[t].push_back(inputHashes[t]);
        const uint64_t own = t * range + labelHashes[t];
        const uint64_t asked = t * range + inputHashes[t];
        ownOffers += counters[own];
        queryOffers += counters[asked];
        for (uint64_t i = 0; i < std::min<uint64_t>(counters[own], reservoir); i++) {
          ownStored += slots[own * reservoir + i] == label ? 1 : 0;
        }
        for (uint64_t i = 0; i < std::min<uint64_t>(counters[asked], reservoir); i++) {
          const uint32_t id = slots[asked * reservoir + i];
          if (counts[id]++ == 0) {
            seen.push_back(id);
          }
          specificity[id] += 1.0 / counters[asked];
        }
      }
      const uint32_t labelCount = counts[label];
      uint32_t atLeast = 0, ahead = 0;
      for (uint32_t id : seen) {
        if (id != label) {
          atLeast += counts[id] >= labelCount ? 1 : 0;
          ahead += counts[id] > labelCount ||
                           (counts[id] == labelCount && specificity[id] > specificity[label])
                       ? 1
                       : 0;
        }
      }
      for (uint32_t id : seen) {
        counts[id] = 0;
        specificity[id] = 0;
      }
      const bool isActive = output->getVector(r).findActiveNeuron(label).pos.has_value();
      found += labelCount;
      candidates += static_cast<double>(seen.size());
      active += isActive ? 1 : 0;
      keptByCrowding += labelCount > 0 && ahead < k ? 1 : 0;
      if (!isActive) {
        bool anyMatch = false;
        for (uint32_t t = 0; t < numTables; t++) {
          anyMatch = anyMatch || inputHashes[t] == labelHashes[t];
        }
        if (!anyMatch) {
          noMatch++;
        } else if (labelCount == 0) {
          dropped++;
        } else if (atLeast >= k) {
          cut++;
        }
      }
      samples++;
    }
  }
  double distinctBuckets = 0;
  for (std::vector<uint32_t>& buckets : inputBuckets) {
    std::sort(buckets.begin(), buckets.end());
    distinctBuckets += static_cast<double>(
        std::unique(buckets.begin(), buckets.end()) - buckets.begin());
  }
  const auto n = static_cast<double>(samples);
  std::printf("recall epoch %u: hidden mean %.3f, units on %.1f of %u | %u tables of %lu buckets, "
              "reservoir %lu: overfull buckets %.4f, most offers %u; inputs fall in %.0f distinct "
              "buckets per table\n",
              epoch, hiddenMean / n, hiddenOn / n, kHidden, numTables,
              static_cast<unsigned long>(range), static_cast<unsigned long>(reservoir),
              static_cast<double>(overfull) / static_cast<double>(counters.size()), maxOffers,
              distinctBuckets / numTables);
  std::printf("  per sample: tables hashing label row like input %.2f, label found in %.2f, "
              "label kept in own bucket %.1f of %u; offers to label's buckets %.1f, to input's "
              "%.1f; distinct candidates %.0f for %u places\n",
              matching / n, found / n, ownStored / n, numTables, ownOffers / n / numTables,
              queryOffers / n / numTables, candidates / n, k);
  std::printf("  label among active %.4f; misses: no table matches %lu, dropped from reservoirs "
              "%lu, cut by the %u places %lu; kept with the crowding tie-break %.4f\n",
              static_cast<double>(active) / n, static_cast<unsigned long>(noMatch),
              static_cast<unsigned long>(dropped), k, static_cast<unsigned long>(cut),
              static_cast<double>(keptByCrowding) / n);
  std::fflush(stdout);
}

void quality(const Split& train, const Split& test, uint32_t epochs, bool breakdown) {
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
    if (breakdown) {
      recallBreakdown(net, test, epoch);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: sparse_softmax_bench DATA_DIR speed THREADS [BATCHES]\n"
                 "       sparse_softmax_bench DATA_DIR quality|recall THREADS [EPOCHS]\n");
    return 1;
  }
  const std::string dir = argv[1];
  const std::string mode = argv[2];
  omp_set_num_threads(std::max(1, std::atoi(argv[3])));
  const Split train = readSplit(dir, "train");
  if (mode == "speed") {
    // An optional batch count shortens the epoch (for profilers).
    speed(train, argc > 4 ? std::strtoull(argv[4], nullptr, 10) : train.inputs.size());
  } else if (mode == "quality" || mode == "recall") {
    const uint32_t epochs = argc > 4 ? static_cast<uint32_t>(std::atoi(argv[4])) : 10;
    quality(train, readSplit(dir, "test"), epochs, mode == "recall");
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 1;
  }
  return 0;
}
