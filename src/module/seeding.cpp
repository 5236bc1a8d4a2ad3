/*
 * Keeps one process-wide mt19937, seeded from the clock at load and reseedable through
 * setGlobalSeed, behind a mutex that drawSeed takes too; randomHexString uses its own generator,
 * seeded by std::random_device and guarded by a separate lock.
 */
#include "module/seeding.hpp"

#include <chrono>
#include <mutex>
#include <random>

namespace velmora::seeding {

namespace {

std::mutex& generatorMutex() {
  static std::mutex mutex;
  return mutex;
}

// Function-local statics are built on first call, so the generator exists whichever load-time
// initialiser reaches it first.
std::mt19937& globalGenerator() {
  // Calendar time in whole seconds, low 32 bits.
  static std::mt19937 generator(static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count()));
  return generator;
}

// Seed the generator while the library loads, before any caller can draw.
[[maybe_unused]] const bool kSeededAtLoad = (globalGenerator(), true);

}  // namespace

uint32_t drawSeed() {
  std::lock_guard<std::mutex> lock(generatorMutex());
  return static_cast<uint32_t>(globalGenerator()());
}

void setGlobalSeed(uint32_t seed) {
  std::lock_guard<std::mutex> lock(generatorMutex());
  globalGenerator().seed(seed);
}

}  // namespace velmora::seeding

namespace velmora::utils {

std::string randomHexString(uint32_t numBytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  static std::mutex mutex;
  static std::mt19937 generator(std::random_device{}());

  std::lock_guard<std::mutex> lock(mutex);
  std::string result;
  result.reserve(2 * static_cast<size_t>(numBytes));
  // Widened to 64 bits so twice the largest numBytes cannot wrap; zero bytes gives an empty
  // string.
  for (uint64_t i = 0; i < 2 * static_cast<uint64_t>(numBytes); i++) {
    // The top four bits of each draw pick a digit: 0xA3000000 shifted right by 28 is 10, giving
    // 'A'.
    result.push_back(kDigits[static_cast<uint32_t>(generator()) >> 28]);
  }
  return result;
}

}  // namespace velmora::utils
