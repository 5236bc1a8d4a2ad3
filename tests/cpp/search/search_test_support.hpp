#pragma once

// Helpers shared by the search tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

#include "archive/serialize.hpp"
#include "search/retriever.hpp"
#include "search/tokenizer.hpp"
#include "support/test_support.hpp"

namespace velmora::search::testing {

// A directory path no other test uses; removed with its contents at the end.
class TempDir {
 public:
  TempDir() = default;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(_name.path(), ignored);
  }
  const std::string& path() const { return _name.path(); }
  std::string operator/(const std::string& entry) const {
    return (std::filesystem::path(_name.path()) / entry).string();
  }

 private:
  velmora::testing::TempFile _name;
};

// The names in a directory.
inline std::set<std::string> entriesOf(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Results with the order among equal scores made canonical (by id).
inline Results canonical(Results results) {
  std::stable_sort(results.begin(), results.end(), [](const DocScore& a, const DocScore& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  return results;
}

inline std::vector<uint64_t> idsOf(const Results& results) {
  std::vector<uint64_t> ids;
  for (const auto& [id, score] : results) {
    ids.push_back(id);
  }
  return ids;
}

inline void expectScores(const Results& actual, const Results& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    EXPECT_EQ(actual[i].first, expected[i].first) << "position " << i;
    EXPECT_NEAR(actual[i].second, expected[i].second, 1e-6 * std::abs(expected[i].second))
        << "position " << i;
  }
}

// The "metadata" of a sharded directory.
inline void writeShardedMetadata(const std::string& directory, uint64_t shardSize,
                                 const std::string& type = "in-memory") {
  IndexConfig config;
  config.shard_size = shardSize;
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make(type));
  map->set("config", config.toArchive());
  map->set("shard_size", ar::Value<uint64_t>::make(shardSize));
  std::ofstream output((std::filesystem::path(directory) / "metadata").string(),
                       std::ios::binary);
  ar::serialize(map, output);
}

// Tokenises like DefaultTokenizer but cannot be archived, so saving an index
// that uses it fails half-way.
struct UnsaveableTokenizer : Tokenizer {
  std::vector<std::string> tokenize(const std::string& input) const override {
    return DefaultTokenizer().tokenize(input);
  }
  ar::ArchivePtr toArchive() const override { throw std::runtime_error("cannot archive"); }
};

}  // namespace velmora::search::testing
