// The facade's operations over several extreme classifiers at once:
// parallel inference, label probing over single-hash models and shards, and
// the hash-table size estimate.

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "automl/qvm/mach_common.hpp"
#include "automl/qvm/qvm.hpp"
#include "automl/qvm/qvm_mach.hpp"
#include "automl/qvm/qvm_mach_classifier.hpp"
#include "dataset/mach/mach_index.hpp"
#include "kesh/nn/sampling_config.hpp"
#include "kesh/train/distributed.hpp"
#include "module/parallel.hpp"
#include "module/row_slices.hpp"

namespace velmora::automl::qvm {

namespace {

// Runs body(i) for i in [0, n): in parallel when `parallel`, else serially.
// Errors are carried out of the parallel region either way.
template <typename Body>
void forEach(size_t n, bool parallel, Body&& body) {
  if (parallel && n > 1) {
    parallelFor<size_t>(0, n, body);
    return;
  }
  for (size_t i = 0; i < n; i++) {
    body(i);
  }
}

QVMMach* machOf(QVM& model) { return dynamic_cast<QVMMach*>(&model.mutableBackend()); }

// Whether no model appears twice among `lists` (mach::allDistinct).
bool allDistinct(const std::vector<const QVM::QVMList*>& lists) {
  std::vector<const QVM*> models;
  for (const QVM::QVMList* list : lists) {
    for (const auto& model : *list) {
      models.push_back(model.get());
    }
  }
  return mach::allDistinct(models);
}

// One sample's classes from every single-hash model's output row: the
// entities of each model's best buckets, each scored by the sum over the
// models of its bucket's activation, ranked.
QVM::Ranked probeSample(const std::vector<QVMMach*>& machs,
                        const std::vector<dataset::mach::MachIndexPtr>& indices,
                        const std::vector<kesh::TensorPtr>& outputs, size_t sample, uint32_t k) {
  // Every model's best buckets' entities, sorted, each once.
  std::vector<uint32_t> merged;
  for (size_t m = 0; m < machs.size(); m++) {
    auto heap = outputs[m]->getVector(sample).topKNeurons(machs[m]->numBucketsToEval());
    while (!heap.empty()) {
      uint32_t bucket = heap.top().second;
      heap.pop();
      indices[m]->verifyHash(bucket);
      const auto& entities = indices[m]->entitiesInBucket(bucket);
      merged.insert(merged.end(), entities.begin(), entities.end());
    }
  }
  std::sort(merged.begin(), merged.end());
  merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
  QVM::Ranked scores;
  scores.reserve(merged.size());
  for (uint32_t entity : merged) {
    scores.emplace_back(entity, 0.0);
  }
  for (size_t m = 0; m < machs.size(); m++) {
    const auto& vector = outputs[m]->getVector(sample);
    for (auto& [entity, score] : scores) {
      uint32_t bucket = indices[m]->getHashes(entity).at(0);
      if (vector.isDense()) {
        score += vector.activations[bucket];
      } else {
        for (uint32_t i = 0; i < vector.len; i++) {
          if (vector.active_neurons[i] == bucket) {
            score += vector.activations[i];
            break;
          }
        }
      }
    }
  }
  dataset::mach::rankEntities(scores, k);
  return scores;
}

// Every model's index as it is now, each with one hash per entity.
std::vector<dataset::mach::MachIndexPtr> singleHashIndices(const std::vector<QVMMach*>& machs) {
  std::vector<dataset::mach::MachIndexPtr> indices;
  indices.reserve(machs.size());
  for (QVMMach* mach : machs) {
    auto index = mach->getIndex();
    if (index->numHashes() > 1) {
      throw std::invalid_argument(
          "Cannot perform label probing for a mach model with more than 1 hash");
    }
    indices.push_back(std::move(index));
  }
  return indices;
}

}  // namespace

std::vector<std::vector<QVM::Ranked>> QVM::parallelInference(const QVMList& models,
                                                             const MapInputBatch& batch,
                                                             bool sparse_inference,
                                                             std::optional<uint32_t> top_k) {
  std::vector<std::vector<Ranked>> results(models.size());
  std::atomic<bool> non_mach{false};
  const bool parallel = batch.size() == 1 && allDistinct({&models});
  if (parallel) {
    // The check is the calling thread's alone: none runs inside the loop.
    kesh::python::CtrlCCheck{}();
  }
  forEach(models.size(), parallel, [&](size_t i) {
    if (QVMMach* mach = machOf(*models[i])) {
      results[i] = mach->predictImpl(batch, sparse_inference, /*return_predicted_class=*/false,
                                     top_k, /*interruptible=*/!parallel);
      return;
    }
    if (auto* v1 = dynamic_cast<QVMMachClassifier*>(&models[i]->mutableBackend())) {
      results[i] = v1->predictImpl(batch, sparse_inference, top_k, /*interruptible=*/!parallel);
      return;
    }
    non_mach = true;
  });
  if (non_mach) {
    throw std::invalid_argument("Cannot perform parallel inference on non mach model.");
  }
  return results;
}

std::vector<QVM::Ranked> QVM::labelProbeMultipleMach(const QVMList& models,
                                                     const MapInputBatch& batch,
                                                     bool sparse_inference,
                                                     std::optional<uint32_t> top_k) {
  if (models.empty()) {
    throw std::invalid_argument("Atleast 1 model should be passed for decoding");
  }
  std::vector<QVMMach*> machs;
  for (const auto& model : models) {
    QVMMach* mach = machOf(*model);
    if (!mach) {
      throw std::invalid_argument("Cannot perform decoding on non mach model.");
    }
    machs.push_back(mach);
  }
  // Refused before any slice runs.
  singleHashIndices(machs);

  uint32_t k = top_k.value_or(machs.front()->defaultTopKToReturn());
  // Every model holds its output over one slice of the batch at a time.
  const size_t perSlice = mach::ensembleRowsPerSlice(machs);
  const bool distinct = allDistinct({&models});
  return concatSlices(batch.size(), perSlice, [&](size_t begin, size_t end) {
    // The interrupt check runs before every slice of a batch of several
    // samples: models and shards then run one after the other, on the
    // calling thread. A single sample runs them in parallel, unchecked.
    if (batch.size() > 1) {
      kesh::python::CtrlCCheck{}();
    }
    // Looked up after the check: a signal handler that ran there may have
    // given a model another index, and the slice decodes with the one the
    // model holds now.
    const std::vector<dataset::mach::MachIndexPtr> indices = singleHashIndices(machs);
    const MapInputBatch slice = sliceOf(batch, begin, end);
    std::vector<kesh::TensorPtr> outputs(machs.size());
    forEach(machs.size(), batch.size() == 1 && distinct, [&](size_t m) {
      auto inputs = machs[m]->machFeaturizer()->featurizeInputBatch(slice);
      outputs[m] = machs[m]->model()->forward(inputs, sparse_inference).at(0);
    });
    std::vector<Ranked> results(slice.size());
    forEach(slice.size(), slice.size() >= 2, [&](size_t sample) {
      results[sample] = probeSample(machs, indices, outputs, sample, k);
    });
    return results;
  });
}

std::vector<std::vector<QVM::Ranked>> QVM::labelProbeMultipleShards(
    const std::vector<QVMList>& shards, const MapInputBatch& batch, bool sparse_inference,
    std::optional<uint32_t> top_k) {
  std::vector<std::vector<Ranked>> results(shards.size());
  std::vector<const QVMList*> lists;
  for (const QVMList& shard : shards) {
    lists.push_back(&shard);
  }
  forEach(shards.size(), batch.size() == 1 && allDistinct(lists), [&](size_t shard) {
    results[shard] = labelProbeMultipleMach(shards[shard], batch, sparse_inference, top_k);
  });
  return results;
}

uint64_t QVM::estimateHashTableSize(uint32_t output_dim, std::optional<float> sparsity) {
  return kesh::autotunedHashTableBytes(output_dim,
                                       sparsity.value_or(utils::autotuneSparsity(output_dim)));
}

}  // namespace velmora::automl::qvm
