#pragma once

#include <cstdint>
#include <string>

namespace velmora::seeding {

// The next value of the one process-wide mt19937; the default seed of every
// randomised component. Seeded from the clock at load time.
uint32_t drawSeed();

// Reseeds the process-wide generator, so that drawSeed returns exactly the
// mt19937 output sequence for `seed`.
void setGlobalSeed(uint32_t seed);

}  // namespace velmora::seeding

namespace velmora::utils {

// 2 * numBytes upper-case hexadecimal characters from a generator seeded once
// by the operating system; unaffected by seeding::setGlobalSeed.
std::string randomHexString(uint32_t numBytes);

}  // namespace velmora::utils
