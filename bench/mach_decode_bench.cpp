// Decoding a MACH index: microseconds per query of MachIndex::decode beside
// the plain decoder a caller would write on the index's public surface (a
// hash set of the candidates of the best buckets, every candidate's mean
// activation, one sort), in alternating rounds, with medians and the ratio.
//
// Index: 12,501 entities in 500 buckets of 7 hashes (an extreme-classification
// model's defaults for that many classes), 25 buckets evaluated, top 1 and
// top 10. Rows: dense, "peaked" as a trained model's (a few buckets near 1,
// the rest near 0, one entity's buckets high) and "flat" (uniform in [0, 1)),
// and sparse (40% of the buckets). One thread.
//
//   cmake -S . -B build -DVELMORA_BUILD_BENCH=ON && cmake --build build --target mach_decode_bench
//   ./build/bench/mach_decode_bench [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "dataset/mach/mach_index.hpp"
#include "support/mach_plain_decode.hpp"

namespace {

using velmora::KeshVector;
using velmora::dataset::mach::MachIndex;

velmora::testing::RankedEntities plainDecode(const MachIndex& index, const KeshVector& output,
                                             uint32_t topK, uint32_t numBucketsToEval) {
  return velmora::testing::plainScores(
      index, output, velmora::testing::plainCandidates(index, output, numBucketsToEval), topK);
}

std::vector<KeshVector> rows(const MachIndex& index, const std::string& kind, size_t count,
                             std::mt19937& rng) {
  std::uniform_real_distribution<float> uniform(0.0F, 1.0F);
  std::uniform_real_distribution<float> low(0.0F, 0.02F);
  std::bernoulli_distribution peak(0.01);
  std::bernoulli_distribution keep(0.4);
  std::uniform_int_distribution<uint32_t> entityOf(0, index.numEntities() - 1);
  std::vector<KeshVector> result;
  for (size_t r = 0; r < count; r++) {
    std::vector<float> values(index.numBuckets());
    for (auto& v : values) {
      v = kind == "flat" ? uniform(rng) : (peak(rng) ? 0.5F + 0.5F * uniform(rng) : low(rng));
    }
    if (kind != "flat") {
      for (uint32_t bucket : index.getHashes(entityOf(rng))) {
        values[bucket] = 0.9F + 0.1F * uniform(rng);
      }
    }
    if (kind != "sparse") {
      result.push_back(KeshVector::makeDenseVector(values));
      continue;
    }
    std::vector<uint32_t> neurons;
    std::vector<float> kept;
    for (uint32_t b = 0; b < values.size(); b++) {
      if (values[b] > 0.5F || keep(rng)) {
        neurons.push_back(b);
        kept.push_back(values[b]);
      }
    }
    result.push_back(KeshVector::makeSparseVector(neurons, kept));
  }
  return result;
}

template <typename Decode>
double microsPerQuery(const std::vector<KeshVector>& queries, Decode&& decode) {
  size_t sink = 0;
  auto start = std::chrono::steady_clock::now();
  for (const auto& query : queries) {
    sink += decode(query).size();
  }
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (sink == 0) {
    std::printf("(nothing decoded)\n");
  }
  return seconds * 1e6 / static_cast<double>(queries.size());
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  constexpr uint32_t kEntities = 12501;
  constexpr uint32_t kBuckets = 500;
  constexpr uint32_t kHashes = 7;
  constexpr uint32_t kEval = 25;
  MachIndex index(kBuckets, kHashes, kEntities);
  std::mt19937 rng(5);
  std::printf("%u entities, %u buckets, %u hashes, %u buckets evaluated, %d rounds\n", kEntities,
              kBuckets, kHashes, kEval, rounds);
  std::printf("%-8s %5s %14s %14s %8s\n", "rows", "top", "decode us", "plain us", "ratio");
  for (const std::string kind : {"peaked", "flat", "sparse"}) {
    const auto queries = rows(index, kind, 400, rng);
    for (uint32_t topK : {1U, 10U}) {
      std::vector<double> fast;
      std::vector<double> plain;
      for (int round = 0; round < rounds; round++) {
        fast.push_back(microsPerQuery(
            queries, [&](const KeshVector& q) { return index.decode(q, topK, kEval); }));
        plain.push_back(microsPerQuery(
            queries, [&](const KeshVector& q) { return plainDecode(index, q, topK, kEval); }));
      }
      std::printf("%-8s %5u %14.1f %14.1f %8.1fx\n", kind.c_str(), topK, median(fast),
                  median(plain), median(plain) / median(fast));
    }
  }
  return 0;
}
