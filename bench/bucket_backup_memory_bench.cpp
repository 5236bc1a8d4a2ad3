// The memory a BucketBackup holds against what it keeps: a sampled hash
// table of 64 tables of 4,096 buckets (262,144 buckets) of 4, 16 and 64
// slots, filled, then its buckets kept one after another in a seeded random
// order (as an introduction meets them), up to every one. The heap the
// backup takes (glibc's mallinfo2: bytes in use, mapped blocks included) is
// read after each keep: the bytes it takes at its first keep (its one bit
// per table bucket, and the first kept bucket), then beyond those, per kept
// bucket, the least and the most over 1,024 kept buckets to all of them,
// against the table's own counter and slots of a bucket (4 + 4 x slots
// bytes); and with every bucket kept, the whole backup against the whole
// table's counters and slots.

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <random>
#include <vector>

#include "hashtable/sampled_hash_table.hpp"

using namespace velmora;

namespace {

constexpr uint64_t kTables = 64;
constexpr uint64_t kRange = 4096;

size_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace

int main() {
  std::printf("| slots a bucket | first keep, bytes | bytes a further kept bucket, least / most | "
              "table bytes a bucket | most / table | every bucket kept: backup / table |\n"
              "|---:|---:|---:|---:|---:|---:|\n");
  for (const uint64_t slots : {4U, 16U, 64U}) {
    hashtable::SampledHashTable table(kTables, slots, kRange, 1);
    const uint64_t buckets = kTables * kRange;
    std::vector<uint32_t> hashes(kTables);
    std::mt19937 rng(3);
    for (uint32_t label = 0; label < buckets / kTables * slots * 2; label++) {
      for (auto& hash : hashes) {
        hash = rng() % kRange;
      }
      table.insert(1, &label, hashes.data());
    }
    std::vector<uint64_t> order(buckets);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);

    const size_t before = heapInUse();
    hashtable::BucketBackup backup(table);
    backup.keep(order[0]);
    const size_t first = heapInUse() - before;
    double least = 1e300;
    double most = 0;
    for (uint64_t kept = 2; kept <= buckets; kept++) {
      backup.keep(order[kept - 1]);
      if (kept >= 1024) {
        const double perBucket = static_cast<double>(heapInUse() - before - first) /
                                 static_cast<double>(kept - 1);
        least = std::min(least, perBucket);
        most = std::max(most, perBucket);
      }
    }
    const double own = 4.0 * static_cast<double>(1 + slots);
    const double whole = static_cast<double>(heapInUse() - before) /
                         (own * static_cast<double>(buckets));
    std::printf("| %lu | %lu | %.1f / %.1f | %.0f | %.2f | %.2f |\n",
                static_cast<unsigned long>(slots), static_cast<unsigned long>(first), least,
                most, own, most / own, whole);
  }
  return 0;
}
