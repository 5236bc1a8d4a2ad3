#include "search/impl/reached_postings.hpp"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velmora::search::impl {

namespace {

// Every offset is written and the count advanced by the slot's bit, so the
// loop has no branch to mispredict on the few reached documents.
size_t oneAtATime(const uint32_t* slots, size_t count, const uint64_t* bits, uint32_t* hits,
                  size_t base) {
  size_t found = 0;
#pragma GCC unroll 4
  for (size_t j = 0; j < count; j++) {
    const uint32_t slot = slots[j];
    hits[found] = static_cast<uint32_t>(base + j);
    found += (bits[slot >> 6] >> (slot & 63)) & 1;
  }
  return found;
}

#if defined(__x86_64__)

// For each 8-bit mask, the lanes it sets in ascending order, a byte each.
constexpr std::array<uint64_t, 256> makeCompressTable() {
  std::array<uint64_t, 256> table{};
  for (unsigned mask = 0; mask < 256; mask++) {
    uint64_t lanes = 0;
    unsigned next = 0;
    for (unsigned lane = 0; lane < 8; lane++) {
      if ((mask >> lane) & 1) {
        lanes |= static_cast<uint64_t>(lane) << (8 * next++);
      }
    }
    table[mask] = lanes;
  }
  return table;
}

constexpr std::array<uint64_t, 256> kCompressTable = makeCompressTable();

// Eight slots at a time: their bitmap words gathered as 32-bit halves, each
// slot's bit shifted into the sign of its lane, and the offsets of the set
// lanes packed to the front through a table of lane orders.
__attribute__((target("avx2,popcnt"))) size_t eightLanes(const uint32_t* slots, size_t count,
                                                          const uint64_t* bits, uint32_t* hits) {
  const auto* halves = reinterpret_cast<const int*>(bits);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i low5 = _mm256_set1_epi32(31);
  size_t found = 0;
  size_t j = 0;
  for (; j + 8 <= count; j += 8) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(slots + j));
    const __m256i words = _mm256_i32gather_epi32(halves, _mm256_srli_epi32(s, 5), 4);
    // Shifted left by 31 - s % 32, which is ~s & 31.
    const __m256i signs = _mm256_sllv_epi32(words, _mm256_andnot_si256(s, low5));
    const auto mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(signs)));
    const __m256i order =
        _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(kCompressTable[mask])));
    const __m256i offsets = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(j)), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(hits + found),
                        _mm256_permutevar8x32_epi32(offsets, order));
    found += static_cast<size_t>(__builtin_popcount(mask));
  }
  return found + oneAtATime(slots + j, count - j, bits, hits + found, j);
}

// Sixteen slots at a time, the set lanes' offsets packed by the processor.
// (This compiler's AVX-512 headers start some results from a deliberately
// undefined value, which its flow analysis reports as uninitialised.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f,popcnt"))) size_t sixteenLanes(const uint32_t* slots, size_t count,
                                                               const uint64_t* bits,
                                                               uint32_t* hits) {
  const auto* halves = reinterpret_cast<const int*>(bits);
  const __m512i lanes =
      _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i low5 = _mm512_set1_epi32(31);
  const __m512i one = _mm512_set1_epi32(1);
  size_t found = 0;
  size_t j = 0;
  for (; j + 16 <= count; j += 16) {
    const __m512i s = _mm512_loadu_si512(slots + j);
    const __m512i words = _mm512_i32gather_epi32(_mm512_srli_epi32(s, 5), halves, 4);
    const __mmask16 mask =
        _mm512_test_epi32_mask(words, _mm512_sllv_epi32(one, _mm512_and_si512(s, low5)));
    const __m512i offsets = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(j)), lanes);
    _mm512_storeu_si512(hits + found, _mm512_maskz_compress_epi32(mask, offsets));
    found += static_cast<size_t>(__builtin_popcount(mask));
  }
  return found + oneAtATime(slots + j, count - j, bits, hits + found, j);
}
#pragma GCC diagnostic pop

#endif

int bestForm() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("popcnt")) {
    return 2;
  }
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")) {
    return 1;
  }
#endif
  return 0;
}

const int kBestForm = bestForm();

}  // namespace

bool supportedReachedForm(int form) { return form >= 0 && form <= kBestForm; }

size_t findReachedWith(int form, const uint32_t* slots, size_t count, const uint64_t* bits,
                       uint32_t* hits) {
#if defined(__x86_64__)
  if (form == 2) {
    return sixteenLanes(slots, count, bits, hits);
  }
  if (form == 1) {
    return eightLanes(slots, count, bits, hits);
  }
#endif
  return oneAtATime(slots, count, bits, hits, 0);
}

size_t findReached(const uint32_t* slots, size_t count, const uint64_t* bits, uint32_t* hits) {
  return findReachedWith(kBestForm, slots, count, bits, hits);
}

}  // namespace velmora::search::impl
