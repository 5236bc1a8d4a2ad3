#pragma once

#include <cstdint>

namespace velmora::hashing {

// 32-bit MurmurHash3 (x86 variant) of `length` bytes at `key` with `seed`.
// Bit-for-bit equal to the published function on every platform; pure, so
// any number of threads may call it at once. Integer ids are hashed by their
// four little-endian bytes with length 4.
uint32_t murmurHash3(const void* key, uint32_t length, uint32_t seed);

}  // namespace velmora::hashing
