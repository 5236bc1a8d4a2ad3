// What counting MachIndex::holdsBucketSet's comparisons costs: an index of
// 1,000 buckets and 7 hashes holding 200,000 ids with random buckets, asked
// of 200,000 bucket sets (half held by an id, half free, in a seeded random
// order) by 1 thread and by 8 threads at once (each its own sets), as the
// index does when nothing counts and with a counter attached
// (countBucketSetComparisons: one atomic increment per comparison, into one
// counter for every thread). Each round runs both, which first alternating
// from round to round; medians of the nanoseconds per set test and the
// ratio counted / not counted.
//
//     ./build/bench/mach_bucket_set_bench [rounds (default 7)]

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "dataset/mach/mach_index.hpp"
#include "timing.hpp"

using namespace velmora;

namespace {

constexpr uint32_t kBuckets = 1000;
constexpr uint32_t kHashes = 7;
constexpr uint32_t kIds = 200000;
constexpr uint32_t kSetsPerThread = 200000;

using Sets = std::vector<std::vector<uint32_t>>;

Sets makeSets(const dataset::mach::MachIndex& index, uint32_t seed) {
  std::mt19937 rng(seed);
  Sets sets;
  sets.reserve(kSetsPerThread);
  for (uint32_t i = 0; i < kSetsPerThread; i++) {
    if (i % 2 == 0) {
      auto held = index.getHashes(rng() % kIds);
      std::shuffle(held.begin(), held.end(), rng);
      sets.push_back(std::move(held));
    } else {
      std::vector<uint32_t> free;
      while (free.size() < kHashes) {
        const uint32_t bucket = rng() % kBuckets;
        if (std::find(free.begin(), free.end(), bucket) == free.end()) {
          free.push_back(bucket);
        }
      }
      sets.push_back(std::move(free));
    }
  }
  std::shuffle(sets.begin(), sets.end(), rng);
  return sets;
}

// Nanoseconds per set test of `threads` threads asking their sets at once.
double nanosPerTest(const dataset::mach::MachIndex& index, const std::vector<Sets>& sets,
                    uint32_t threads) {
  std::atomic<uint64_t> held{0};
  const double seconds = bench::seconds([&] {
    std::vector<std::thread> workers;
    for (uint32_t t = 0; t < threads; t++) {
      workers.emplace_back([&, t] {
        uint64_t found = 0;
        for (const auto& set : sets[t]) {
          found += index.holdsBucketSet(set) ? 1 : 0;
        }
        held.fetch_add(found);
      });
    }
    for (auto& worker : workers) {
      worker.join();
    }
  });
  if (held.load() < threads * kSetsPerThread / 2) {
    std::fprintf(stderr, "a held set was not found\n");
    std::exit(1);
  }
  return seconds * 1e9 / (static_cast<double>(threads) * kSetsPerThread);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  dataset::mach::MachIndex index(kBuckets, kHashes, kIds, 5);
  std::vector<Sets> sets;
  for (uint32_t t = 0; t < 8; t++) {
    sets.push_back(makeSets(index, 100 + t));
  }
  std::atomic<uint64_t> comparisons{0};
  std::printf("| threads | not counted, ns a set test | counted, ns a set test | ratio |\n"
              "|---:|---:|---:|---:|\n");
  for (const uint32_t threads : {1U, 8U}) {
    std::vector<double> plain;
    std::vector<double> counted;
    for (int round = 0; round < rounds; round++) {
      // Each round runs both, the first of them in turn.
      for (int turn = 0; turn < 2; turn++) {
        const bool counting = (round + turn) % 2 == 1;
        index.countBucketSetComparisons(counting ? &comparisons : nullptr);
        (counting ? counted : plain).push_back(nanosPerTest(index, sets, threads));
      }
    }
    index.countBucketSetComparisons(nullptr);
    std::printf("| %u | %.1f | %.1f | x%.2f |\n", threads, median(plain), median(counted),
                median(counted) / median(plain));
  }
  return 0;
}
