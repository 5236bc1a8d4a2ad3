// DWTA batch hashing and sampled hash table build and query over 100,000
// sparse inputs of dimension 100,000, each timed on one thread and on all
// threads, so the speed-up shows whether the work spreads over the cores.

#include <omp.h>

#include <cstdio>
#include <functional>
#include <random>
#include <unordered_set>
#include <vector>

#include "hashing/dwta.hpp"
#include "hashtable/sampled_hash_table.hpp"
#include "kesh/nn/kesh_vector.hpp"
#include "module/parallel.hpp"
#include "timing.hpp"

using namespace velmora;

namespace {

constexpr uint32_t kDim = 100000;
constexpr uint32_t kNumInputs = 100000;
constexpr uint32_t kNonzeros = 64;

using bench::seconds;

kesh::KeshBatch randomBatch(uint32_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> value(0, 1);
  kesh::KeshBatch batch;
  for (uint32_t i = 0; i < count; i++) {
    kesh::KeshVector vector(kNonzeros, /*is_dense=*/false, /*has_gradients=*/false);
    for (uint32_t k = 0; k < kNonzeros; k++) {
      // Each id is drawn on its own, so one vector can hold the same id twice; values lie in [0,
      // 1).
      vector.active_neurons[k] = generator() % kDim;
      vector.activations[k] = value(generator);
    }
    batch.push_back(std::move(vector));
  }
  return batch;
}

void report(const char* name, const std::function<void()>& work) {
  const int cores = omp_get_num_procs();
  omp_set_num_threads(1);
  const double single = seconds(work);
  omp_set_num_threads(cores);
  const double all = seconds(work);
  std::printf("%-40s 1 thread %8.3fs | %2d threads %8.3fs | speed-up %5.2fx\n", name, single,
              cores, all, single / all);
}

}  // namespace

int main() {
  // The shape autotuning gives a layer of sparsity 0.1: 3 hashes of bins of
  // 8 per table, 51 tables of 512 buckets, 780 slots per bucket.
  const hashing::DWTAHashFunction dwta(kDim, 3, 51, 9, 8, std::nullopt, 1);
  const uint32_t tables = dwta.getNumTables();
  const kesh::KeshBatch inputs = randomBatch(kNumInputs, 2);
  const kesh::KeshBatch queries = randomBatch(10000, 3);
  std::printf("inputs %u of dim %u with %u nonzeros, %u tables, %d cores\n", kNumInputs, kDim,
              kNonzeros, tables, omp_get_num_procs());

  // Row-major, one row per input: the hash of input i in table t sits at i * tables + t, so
  // 100,000 inputs of 51 tables take 5,100,000 entries.
  std::vector<uint32_t> hashes(static_cast<size_t>(kNumInputs) * tables);
  report("DWTA hashBatchParallel", [&] { dwta.hashBatchParallel(inputs, hashes.data()); });

  hashtable::SampledHashTable table(tables, 780, dwta.getRange(), 4);
  report("SampledHashTable insertConsecutive", [&] {
    // Emptying the table first lets both timed runs insert into the same empty table; without it
    // the second run would fill buckets the first had already filled.
    table.clearBuckets();
    table.insertConsecutive(kNumInputs, 0, hashes.data());
  });

  std::vector<uint32_t> queryHashes(queries.size() * tables);
  dwta.hashBatchParallel(queries, queryHashes.data());
  std::vector<size_t> found(queries.size());
  report("SampledHashTable queryIntoSet", [&] {
    // Each iteration keeps its label set local and writes only its own `found[i]`, so the threads
    // share no writes.
    parallelFor<int64_t>(0, static_cast<int64_t>(queries.size()), [&](int64_t i) {
      std::unordered_set<uint32_t> labels;
      // The offset i * tables picks query i's row of hashes.
      table.queryIntoSet(queryHashes.data() + i * tables, labels);
      found[i] = labels.size();
    });
  });
  // This runs against the table the insert report left, so it must stay after that report.
  report("SampledHashTable queryAndInsertMissing", [&] {
    parallelFor<int64_t>(0, static_cast<int64_t>(queries.size()), [&](int64_t i) {
      std::unordered_set<uint32_t> selected = {static_cast<uint32_t>(i)};
      table.queryAndInsertMissing(queryHashes.data() + i * tables, selected, 2000);
      found[i] = selected.size();
    });
  });
  return 0;
}
