#include "search/impl/reached_postings.hpp"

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
  if (form == 1) {
    return sixteenLanes(slots, count, bits, hits);
  }
#endif
  return oneAtATime(slots, count, bits, hits, 0);
}

size_t findReached(const uint32_t* slots, size_t count, const uint64_t* bits, uint32_t* hits) {
  return findReachedWith(kBestForm, slots, count, bits, hits);
}

}  // namespace velmora::search::impl
