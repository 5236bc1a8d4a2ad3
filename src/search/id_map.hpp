#pragma once

// Keys to ordered value lists (a value may repeat), with the reverse lookup
// from a value to the keys that list it. The finetunable retriever keeps its
// past-query-to-documents map in one.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::search {

class IdMap {
 public:
  // A copy of the key's list; std::out_of_range for an absent key.
  virtual std::vector<uint64_t> get(uint64_t key) const = 0;
  // Replaces whatever the key held, and indexes the key under every value
  // so that deleteValue finds it without a scan.
  virtual void put(uint64_t key, std::vector<uint64_t> values) = 0;
  // Drops the value from all lists; a key left with nothing is removed from
  // the map and reported in the result.
  virtual std::vector<uint64_t> deleteValue(uint64_t value) = 0;
  // The largest key; 0 when empty.
  virtual uint64_t maxKey() const = 0;
  virtual void save(const std::string& path) const = 0;
  virtual std::string type() const = 0;
  virtual ~IdMap() = default;
};

class InMemoryIdMap final : public IdMap {
 public:
  using KeyToValues = std::unordered_map<uint64_t, std::vector<uint64_t>>;

  explicit InMemoryIdMap(KeyToValues keyToValues = {});

  std::vector<uint64_t> get(uint64_t key) const final;
  void put(uint64_t key, std::vector<uint64_t> values) final;
  std::vector<uint64_t> deleteValue(uint64_t value) final;
  uint64_t maxKey() const final;
  // The archive tree of a map with the one key "key_to_values", written
  // beside `path` and then renamed over it.
  void save(const std::string& path) const final;
  std::string type() const final { return "in-memory"; }

  static std::unique_ptr<InMemoryIdMap> load(const std::string& path);

  const KeyToValues& keyToValues() const { return _key_to_values; }

 private:
  KeyToValues _key_to_values;
  std::unordered_map<uint64_t, std::vector<uint64_t>> _value_to_keys;
};

}  // namespace velmora::search
