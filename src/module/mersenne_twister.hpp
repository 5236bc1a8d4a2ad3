#pragma once

// The 32-bit Mersenne twister of std::mt19937 (same seeding, same numbers),
// made for long runs of draws: the state is renewed and its 624 outputs
// tempered a block at a time in loops the compiler turns into vector
// instructions, where std::mt19937 renews and tempers one number per call.

#include <cstddef>
#include <cstdint>

namespace velmora {

class MersenneTwister {
 public:
  using result_type = uint32_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return 0xFFFFFFFFU; }

  explicit MersenneTwister(uint32_t seed) {
    _state[0] = seed;
    for (uint32_t i = 1; i < kSize; i++) {
      _state[i] = 1812433253U * (_state[i - 1] ^ (_state[i - 1] >> 30)) + i;
    }
  }

  uint32_t operator()() {
    if (_next == kSize) {
      renew();
    }
    return _out[_next++];
  }

 private:
  static constexpr uint32_t kSize = 624;
  static constexpr uint32_t kShift = 397;
  static constexpr uint32_t kMatrix = 0x9908B0DFU;

  static uint32_t twist(uint32_t current, uint32_t following, uint32_t far) {
    const uint32_t y = (current & 0x80000000U) | (following & 0x7FFFFFFFU);
    return far ^ (y >> 1) ^ ((0U - (y & 1U)) & kMatrix);
  }

  void renew() {
    // Entry i reads entries i + 1 and i + 397 (mod 624) as they were before
    // entry i changed: for i < 227 both are still old, for larger i entry
    // i - 227 was already renewed. Within a vector, entry i + 1 is read
    // before it is written.
    constexpr uint32_t kFirst = kSize - kShift;
#pragma omp simd
    for (uint32_t i = 0; i < kFirst; i++) {
      _state[i] = twist(_state[i], _state[i + 1], _state[i + kShift]);
    }
#pragma omp simd
    for (uint32_t i = kFirst; i < kSize - 1; i++) {
      _state[i] = twist(_state[i], _state[i + 1], _state[i - kFirst]);
    }
    _state[kSize - 1] = twist(_state[kSize - 1], _state[0], _state[kShift - 1]);
#pragma omp simd
    for (uint32_t i = 0; i < kSize; i++) {
      uint32_t y = _state[i];
      y ^= y >> 11;
      y ^= (y << 7) & 0x9D2C5680U;
      y ^= (y << 15) & 0xEFC60000U;
      y ^= y >> 18;
      _out[i] = y;
    }
    _next = 0;
  }

  uint32_t _state[kSize];
  uint32_t _out[kSize];
  uint32_t _next = kSize;
};

}  // namespace velmora
