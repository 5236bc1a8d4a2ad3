#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dataset/blocks/block.hpp"
#include "dataset/blocks/preprocessed_vectors.hpp"

namespace velmora::dataset {

struct ItemRecord {
  std::string item;
  int64_t timestamp;  // seconds since 1970-01-01 00:00 UTC
};

using ItemHistory = std::deque<ItemRecord>;

// Per key value (a user), the items seen so far, oldest first. Shared by the
// blocks of a training and a prediction featurizer.
class ItemHistoryCollection {
 public:
  // The user's history, created empty on first sight. The reference stays
  // valid; using it is guarded by the blocks' row lock.
  ItemHistory& at(const std::string& user);

  size_t numUsers() const;

  // Legacy binary form: user count, then per user the key and its records
  // (item and timestamp), oldest first.
 private:
  VELMORA_LEGACY_CEREAL_MEMBERS

  std::unordered_map<std::string, ItemHistory> _histories;
};

using ItemHistoryCollectionPtr = std::shared_ptr<ItemHistoryCollection>;

// The last track_last_n items that the row's user had at least time_lag
// seconds before the row: hashed, or as their metadata vectors. The training
// featurizer's block appends the row's items to the history.
//
// Rows of all item history blocks are processed one at a time under one
// process-wide row lock, also when the featurizer runs rows in parallel.
class UserItemHistoryBlock final : public Block {
 public:
  // Throws std::invalid_argument for a null history, or an item hash range
  // of 0 without metadata.
  UserItemHistoryBlock(ColumnIdentifier userColumn, ColumnIdentifier itemColumn,
                       ColumnIdentifier timestampColumn, ItemHistoryCollectionPtr itemHistory,
                       uint32_t trackLastN, uint32_t itemHashRange, bool shouldUpdateHistory,
                       bool includeCurrentRow, std::optional<char> itemDelimiter,
                       int64_t timeLag, PreprocessedVectorsPtr itemMetadata = nullptr);

  uint32_t featureDim() const final;
  bool isDense() const final { return false; }
  Explanation explainIndex(uint32_t indexWithinBlock, ColumnarInputSample& row) final;
  void buildSegment(ColumnarInputSample& row, SegmentedFeatureVector& vec) final;
  std::vector<ColumnIdentifier*> concreteBlockColumnIdentifiers() final {
    return {&_userColumn, &_itemColumn, &_timestampColumn};
  }

  const ItemHistoryCollectionPtr& itemHistory() const { return _itemHistory; }
  const PreprocessedVectorsPtr& itemMetadata() const { return _itemMetadata; }
  uint32_t trackLastN() const { return _trackLastN; }
  int64_t timeLag() const { return _timeLag; }
  bool shouldUpdateHistory() const { return _shouldUpdateHistory; }

 private:
  UserItemHistoryBlock() = default;
  VELMORA_LEGACY_CEREAL_MEMBERS

  void checkSettings() const;
  std::vector<std::string> items(ColumnarInputSample& row) const;
  uint32_t itemHash(const std::string& item) const;
  void encode(const std::string& user, int64_t cutoff, SegmentedFeatureVector& vec);

  ColumnIdentifier _userColumn;
  ColumnIdentifier _itemColumn;
  ColumnIdentifier _timestampColumn;
  uint32_t _trackLastN = 0;
  uint32_t _itemHashRange = 0;
  PreprocessedVectorsPtr _itemMetadata;
  ItemHistoryCollectionPtr _itemHistory;
  bool _shouldUpdateHistory = false;
  bool _includeCurrentRow = false;
  std::optional<char> _itemDelimiter;
  int64_t _timeLag = 0;
};

// Seconds since 1970-01-01 of a "%Y-%m-%d" date cell (every fourth year a
// leap year).
int64_t rowDateSeconds(const std::string& cell);

}  // namespace velmora::dataset
