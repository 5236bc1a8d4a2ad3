#pragma once

// Bounds on the counts and sizes that saved state carries. A reader takes a
// count that later drives work or memory (a window count, a table size, a
// number of hashes) through `boundedU64`, so a damaged file is refused at
// load instead of slowing or exhausting the process when it is used.

#include <cstdint>
#include <string>

namespace velmora::ar {

class Archive;

// The Value<uint64_t> under `key` of the map `archive` when it is at most
// `max`, a bound no real saved object reaches. Larger values throw
// std::invalid_argument "Saved '<key>' is <value>, above the largest
// accepted <max>."; the accessors' own exceptions otherwise.
uint64_t boundedU64(const Archive& archive, const std::string& key, uint64_t max);

}  // namespace velmora::ar
