#include "hashing/tabulation_hash.hpp"

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::hashing {

TabulationHash::TabulationHash(uint32_t seed) : _seed(seed) {
  std::mt19937_64 generator(static_cast<uint64_t>(seed));
  for (uint64_t& word : _table) {
    word = generator();
  }
}

TabulationHash::TabulationHash(uint32_t seed, const Words& words) : _seed(seed), _table(words) {}

TabulationHash::TabulationHash(const ar::Archive& archive)
    : _seed(static_cast<uint32_t>(archive.u64("seed"))) {
  const auto& words = archive.getAs<std::vector<uint64_t>>("table");
  if (words.size() < kNumWords) {
    throw std::out_of_range("Tabulation hash table holds " + std::to_string(words.size()) +
                            " words but needs " + std::to_string(kNumWords) + ".");
  }
  std::copy(words.begin(), words.begin() + kNumWords, _table.begin());
}

ar::ArchivePtr TabulationHash::toArchive() const {
  auto map = ar::Map::make();
  map->set("seed", ar::Value<uint64_t>::make(_seed));
  map->set("table", ar::Value<std::vector<uint64_t>>::make(
                        std::vector<uint64_t>(_table.begin(), _table.end())));
  return map;
}

}  // namespace velmora::hashing
