#pragma once

// Private to search/: the pass that picks, from a run of posting slots, those
// whose documents a query has already reached (their bit set in a bitmap by
// slot). Once a shard has scored as many documents as it may, the postings
// of the common tokens that come last only add to those few documents, and
// this pass reads the slots alone: sixteen at a time where the processor has
// AVX-512 (picked at load time), one at a time otherwise. (Eight at a time
// with AVX2 gathers ran no faster than one at a time.) Both forms find the
// same postings, in the same order.

#include <cstddef>
#include <cstdint>

namespace velmora::search::impl {

// Room past the hits a pass may write: the vector form stores whole lanes.
constexpr size_t kReachedSlack = 16;

// Writes to `hits` the offsets j < count, ascending, whose slots[j] has its
// bit set in `bits` (bit s of the bitmap is bit s % 64 of bits[s / 64]), and
// returns how many it wrote. `hits` holds room for count + kReachedSlack
// entries; every slot indexes within the bitmap; count is below 2^31.
size_t findReached(const uint32_t* slots, size_t count, const uint64_t* bits, uint32_t* hits);

// The forms findReached chooses between, for the tests: 0 one slot at a
// time, 1 sixteen lanes (AVX-512). `form` must be one supportedReachedForm()
// admits.
size_t findReachedWith(int form, const uint32_t* slots, size_t count, const uint64_t* bits,
                       uint32_t* hits);
bool supportedReachedForm(int form);

}  // namespace velmora::search::impl
