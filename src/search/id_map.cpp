/*
 * Keeps each key's value list together with a reverse index from each value to the keys listing
 * it, so deleteValue visits only the keys that hold a value instead of scanning every list. The
 * constructor builds the reverse index from a whole map and put extends it. save writes only the
 * forward map, and load rebuilds the reverse index through the constructor.
 */
#include "search/id_map.hpp"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "archive/archive.hpp"
#include "archive/saved_files.hpp"
#include "archive/serialize.hpp"
#include "module/files.hpp"
#include "module/staged_save.hpp"

namespace velmora::search {

InMemoryIdMap::InMemoryIdMap(KeyToValues keyToValues) : _key_to_values(std::move(keyToValues)) {
  for (const auto& [key, values] : _key_to_values) {
    for (uint64_t value : values) {
      // A value listed twice under one key puts that key twice in the value's reverse list.
      _value_to_keys[value].push_back(key);
    }
  }
}

std::vector<uint64_t> InMemoryIdMap::get(uint64_t key) const { return _key_to_values.at(key); }

void InMemoryIdMap::put(uint64_t key, std::vector<uint64_t> values) {
  for (uint64_t value : values) {
    _value_to_keys[value].push_back(key);
  }
  _key_to_values[key] = std::move(values);
}

std::vector<uint64_t> InMemoryIdMap::deleteValue(uint64_t value) {
  auto reverse = _value_to_keys.find(value);
  if (reverse == _value_to_keys.end()) {
    return {};
  }
  std::vector<uint64_t> emptied;
  // For example, with 1->[5,7] and 2->[5], deleteValue(5) leaves 1->[7], removes key 2 and returns
  // [2].
  for (uint64_t key : reverse->second) {
    auto& values = _key_to_values.at(key);
    auto position = std::find(values.begin(), values.end(), value);
    if (position != values.end()) {
      values.erase(position);
    }
    if (values.empty()) {
      _key_to_values.erase(key);
      emptied.push_back(key);
    }
  }
  // The whole reverse entry goes, so deleting the same value again returns empty.
  _value_to_keys.erase(reverse);
  return emptied;
}

uint64_t InMemoryIdMap::maxKey() const {
  // Starting at 0 makes an empty map report 0, the same as a map whose only key is 0.
  uint64_t largest = 0;
  for (const auto& [key, values] : _key_to_values) {
    largest = std::max(largest, key);
  }
  return largest;
}

void InMemoryIdMap::save(const std::string& path) const {
  auto map = ar::Map::make();
  map->set("key_to_values", ar::Value<KeyToValues>::make(_key_to_values));
  writeFileReplacing(path, [&](std::ostream& output) { ar::serialize(map, output); });
}

std::unique_ptr<InMemoryIdMap> InMemoryIdMap::load(const std::string& path) {
  return ar::loadSavedFile(path, ar::FileKind::IdMap, [](std::istream& input) {
    ar::ArchivePtr archive = ar::deserialize(input);
    return std::make_unique<InMemoryIdMap>(archive->getAs<KeyToValues>("key_to_values"));
  });
}

}  // namespace velmora::search
