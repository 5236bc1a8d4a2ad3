// The memory a BucketBackup holds against what it keeps: a sampled hash
// table of 64 tables of 4,096 buckets (262,144 buckets) of 4, 16 and 64
// slots, filled, then its buckets kept one after another in a seeded random
// order (as an introduction meets them), up to every one. Two measures, each
// against the table's own counter and slots of a bucket (4 + 4 x slots
// bytes):
// - The heap in use (glibc's mallinfo2: bytes in use, mapped blocks
//   included) read after each keep: the bytes the backup takes at its first
//   keep (its one bit per table bucket, and the first kept bucket), then
//   beyond those, per kept bucket, the least and the most over 1,024 kept
//   buckets to all of them; and with every bucket kept, the whole backup.
// - The bytes asked of operator new and not given back yet, counted by this
//   program's own operator new and delete: their peak during each keep
//   (while an array doubles, the old and the new one are both alive) and
//   their count after it, less the one bit per table bucket, per bucket kept
//   once that keep is done; the most over 1,024 kept buckets to all of them.
//   Counting puts the size in front of each block, which moves what malloc
//   reports, so the program runs this pass in a fresh copy of itself
//   (BUCKET_BACKUP_BENCH_COUNT set) after the first.

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <numeric>
#include <random>
#include <vector>

#include "hashtable/sampled_hash_table.hpp"

using namespace velmora;

namespace {

// Whether this run counts the bytes of operator new (read at its first call,
// before any block is handed out, so every block of a run is alike).
bool counting() {
  static const bool on = std::getenv("BUCKET_BACKUP_BENCH_COUNT") != nullptr;
  return on;
}

// Bytes asked of operator new and not given back yet, and their peak since
// the last resetPeak(). One thread allocates here.
size_t gLive = 0;
size_t gPeak = 0;
// Each block carries its size in front of what the caller gets.
constexpr size_t kHeader = alignof(std::max_align_t);

void* counted(size_t size) {
  if (!counting()) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
      throw std::bad_alloc();
    }
    return block;
  }
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  *static_cast<size_t*>(block) = size;
  gLive += size;
  gPeak = std::max(gPeak, gLive);
  return static_cast<char*>(block) + kHeader;
}

void release(void* pointer) noexcept {
  if (pointer == nullptr) {
    return;
  }
  if (!counting()) {
    std::free(pointer);
    return;
  }
  void* block = static_cast<char*>(pointer) - kHeader;
  gLive -= *static_cast<size_t*>(block);
  std::free(block);
}

void resetPeak() { gPeak = gLive; }

constexpr uint64_t kTables = 64;
constexpr uint64_t kRange = 4096;

size_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace

void* operator new(size_t size) { return counted(size); }
void* operator new[](size_t size) { return counted(size); }
void operator delete(void* pointer) noexcept { release(pointer); }
void operator delete[](void* pointer) noexcept { release(pointer); }
void operator delete(void* pointer, size_t /*size*/) noexcept { release(pointer); }
void operator delete[](void* pointer, size_t /*size*/) noexcept { release(pointer); }

int main(int /*argc*/, char** argv) {
  if (!counting()) {
    std::printf("Heap in use after each keep (mallinfo2), bytes:\n"
                "| slots a bucket | first keep, bytes | bytes a further kept bucket, least / most "
                "| table bytes a bucket | most / table | every bucket kept: backup / table |\n"
                "|---:|---:|---:|---:|---:|---:|\n");
  } else {
    std::printf("\nBytes asked of operator new and not given back (less the one bit per table "
                "bucket), per kept bucket, the most over 1,024 kept buckets to all of them:\n"
                "| slots a bucket | table bytes a bucket | peak during a keep | peak / table | "
                "after a keep | after / table |\n"
                "|---:|---:|---:|---:|---:|---:|\n");
  }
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
    const size_t liveBefore = gLive;
    // The one bit per table bucket, in 64-bit words.
    const double bits = static_cast<double>((buckets + 63) / 64 * sizeof(uint64_t));
    hashtable::BucketBackup backup(table);
    backup.keep(order[0]);
    const size_t first = heapInUse() - before;
    double least = 1e300;
    double most = 0;
    double peakMost = 0;
    double afterMost = 0;
    for (uint64_t kept = 2; kept <= buckets; kept++) {
      resetPeak();
      backup.keep(order[kept - 1]);
      if (kept >= 1024) {
        const double perBucket = static_cast<double>(heapInUse() - before - first) /
                                 static_cast<double>(kept - 1);
        least = std::min(least, perBucket);
        most = std::max(most, perBucket);
        const auto count = static_cast<double>(kept);
        peakMost = std::max(peakMost, (static_cast<double>(gPeak - liveBefore) - bits) / count);
        afterMost = std::max(afterMost, (static_cast<double>(gLive - liveBefore) - bits) / count);
      }
    }
    const double own = 4.0 * static_cast<double>(1 + slots);
    if (!counting()) {
      const double whole = static_cast<double>(heapInUse() - before) /
                           (own * static_cast<double>(buckets));
      std::printf("| %lu | %lu | %.1f / %.1f | %.0f | %.2f | %.2f |\n",
                  static_cast<unsigned long>(slots), static_cast<unsigned long>(first), least,
                  most, own, most / own, whole);
    } else {
      std::printf("| %lu | %.0f | %.1f | %.2f | %.1f | %.2f |\n",
                  static_cast<unsigned long>(slots), own, peakMost, peakMost / own, afterMost,
                  afterMost / own);
    }
  }
  if (!counting()) {
    // The counting pass, in a fresh copy of this program.
    std::fflush(stdout);
    setenv("BUCKET_BACKUP_BENCH_COUNT", "1", 1);
    execv("/proc/self/exe", argv);
    std::perror("cannot run the counting pass");
    return 1;
  }
  return 0;
}
