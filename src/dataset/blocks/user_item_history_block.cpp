/*
 * Keeps an oldest-first list of dated items for each user and turns the newest ones that are old
 * enough into features, either hashed sparse entries or summed metadata vectors. buildSegment
 * parses the row and takes the process-wide row lock. It may append the row's items, runs encode
 * with the row time minus the lag as the cutoff, and then keeps or removes those items. encode
 * walks the history newest first and, in an updating block, erases the records older than the part
 * it scanned. ItemHistoryCollection's own lock guards only map lookups; the deques it hands out
 * are guarded by the row lock.
 */
#include "dataset/blocks/user_item_history_block.hpp"

#include <limits>
#include <mutex>
#include <stdexcept>

#include "dataset/csv_parser.hpp"
#include "dataset/text/token_encoding.hpp"
#include "dataset/timestamp.hpp"

namespace velmora::dataset {

namespace {

// Taken in this order: the row lock, then the collection lock.
std::mutex& rowMutex() {
  static std::mutex mutex;
  return mutex;
}

std::mutex& collectionMutex() {
  static std::mutex mutex;
  return mutex;
}

// row time - lag, held at the ends of the 64-bit range.
int64_t saturatingSubtract(int64_t time, int64_t lag) {
  int64_t result = 0;
  // Example: time = INT64_MIN + 5 with lag 10 would overflow, so the result is held at INT64_MIN.
  // A negative lag that overflows gives INT64_MAX instead.
  if (__builtin_sub_overflow(time, lag, &result)) {
    return lag > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return result;
}

}  // namespace

int64_t rowDateSeconds(const std::string& cell) {
  return secondsSinceEpoch(parseTimestamp(cell, "%Y-%m-%d"));
}

ItemHistory& ItemHistoryCollection::at(const std::string& user) {
  std::lock_guard<std::mutex> lock(collectionMutex());
  // operator[] inserts an empty history for an unseen user. References to unordered_map elements
  // stay valid across later inserts and rehashes, which callers holding this reference depend on.
  return _histories[user];
}

size_t ItemHistoryCollection::numUsers() const {
  std::lock_guard<std::mutex> lock(collectionMutex());
  return _histories.size();
}

UserItemHistoryBlock::UserItemHistoryBlock(
    ColumnIdentifier userColumn, ColumnIdentifier itemColumn, ColumnIdentifier timestampColumn,
    ItemHistoryCollectionPtr itemHistory, uint32_t trackLastN, uint32_t itemHashRange,
    bool shouldUpdateHistory, bool includeCurrentRow, std::optional<char> itemDelimiter,
    int64_t timeLag, PreprocessedVectorsPtr itemMetadata)
    : _userColumn(std::move(userColumn)),
      _itemColumn(std::move(itemColumn)),
      _timestampColumn(std::move(timestampColumn)),
      _trackLastN(trackLastN),
      _itemHashRange(itemHashRange),
      _itemMetadata(std::move(itemMetadata)),
      _itemHistory(std::move(itemHistory)),
      _shouldUpdateHistory(shouldUpdateHistory),
      _includeCurrentRow(includeCurrentRow),
      _itemDelimiter(itemDelimiter),
      _timeLag(timeLag) {
  checkSettings();
}

void UserItemHistoryBlock::checkSettings() const {
  if (!_itemHistory) {
    throw std::invalid_argument("An item history block needs an item history.");
  }
  if (!_itemMetadata && _itemHashRange == 0) {
    throw std::invalid_argument(
        "The item hash range of an item history block without metadata must be positive.");
  }
}

uint32_t UserItemHistoryBlock::featureDim() const {
  return _itemMetadata ? _itemMetadata->dim : _itemHashRange;
}

std::vector<std::string> UserItemHistoryBlock::items(ColumnarInputSample& row) const {
  std::string cell = row.column(_itemColumn);
  // An empty cell gives no items rather than one empty item.
  if (cell.empty()) {
    return {};
  }
  if (_itemDelimiter) {
    return parseCsvLine(cell, *_itemDelimiter);
  }
  return {std::move(cell)};
}

uint32_t UserItemHistoryBlock::itemHash(const std::string& item) const {
  // Reached only without metadata, where checkSettings ensures the range is positive.
  return token_encoding::hashWord(item) % _itemHashRange;
}

void UserItemHistoryBlock::buildSegment(ColumnarInputSample& row, SegmentedFeatureVector& vec) {
  const std::string user = row.column(_userColumn);
  const auto rowItems = items(row);
  const int64_t time = rowDateSeconds(row.column(_timestampColumn));

  // One lock spans the whole read and modify of the history, so parallel rows of any item history
  // block apply their appends one after another.
  std::lock_guard<std::mutex> lock(rowMutex());
  ItemHistory& history = _itemHistory->at(user);
  // Appended before encoding so the row's items can count among the last N. With a positive lag
  // their time is past the cutoff and they are skipped.
  if (_includeCurrentRow) {
    for (const auto& item : rowItems) {
      history.push_back({item, time});
    }
  }
  try {
    encode(user, saturatingSubtract(time, _timeLag), vec);
  } catch (...) {
    // The row's own records are always the newest and pruning keeps them.
    if (_includeCurrentRow) {
      history.erase(history.end() - static_cast<std::ptrdiff_t>(rowItems.size()), history.end());
    }
    throw;
  }
  // A non-updating block only borrowed the row's items. An updating block that did not include
  // them appends them now, after its features were taken.
  if (_includeCurrentRow && !_shouldUpdateHistory) {
    history.erase(history.end() - static_cast<std::ptrdiff_t>(rowItems.size()), history.end());
  } else if (!_includeCurrentRow && _shouldUpdateHistory) {
    for (const auto& item : rowItems) {
      history.push_back({item, time});
    }
  }
}

void UserItemHistoryBlock::encode(const std::string& user, int64_t cutoff,
                                  SegmentedFeatureVector& vec) {
  ItemHistory& history = _itemHistory->at(user);
  uint32_t used = 0;
  size_t scanned = 0;
  // Newest first. Records newer than the cutoff are skipped but still counted in scanned, so
  // pruning keeps them.
  for (auto record = history.rbegin(); record != history.rend(); ++record) {
    if (record->timestamp <= cutoff) {
      if (_itemMetadata) {
        auto found = _itemMetadata->vectors.find(record->item);
        if (found != _itemMetadata->vectors.end()) {
          // An item without a metadata vector adds nothing, yet it still takes one of the N slots.
          addVectorToSegment(found->second, vec);
        }
      } else {
        vec.addSparseFeatureToSegment(itemHash(record->item), 1.0F);
      }
      used++;
    }
    scanned++;
    if (used >= _trackLastN) {
      break;
    }
  }
  if (_shouldUpdateHistory) {
    // Example: 10 records, all at or before the cutoff, with trackLastN 3. scanned is 3, so the 7
    // oldest are erased. If the loop runs out before reaching N, scanned equals the size and
    // nothing is erased.
    history.erase(history.begin(),
                  history.begin() + static_cast<std::ptrdiff_t>(history.size() - scanned));
  }
}

Explanation UserItemHistoryBlock::explainIndex(uint32_t indexWithinBlock,
                                               ColumnarInputSample& row) {
  if (_itemMetadata) {
    return {_itemColumn, "Metadata of previously seen item."};
  }
  const std::string user = row.column(_userColumn);
  const std::string lastN = std::to_string(_trackLastN);
  // The row lock keeps training rows from changing the history meanwhile.
  std::lock_guard<std::mutex> lock(rowMutex());
  const ItemHistory& history = _itemHistory->at(user);
  // Newest first, so the newest item with this hash is named. The search covers the whole history,
  // not only the last N or the records before the cutoff, and at() leaves an empty history behind
  // for an unseen user.
  for (auto record = history.rbegin(); record != history.rend(); ++record) {
    if (itemHash(record->item) == indexWithinBlock) {
      return {_itemColumn, "'" + record->item + "' is one of last " + lastN + " values"};
    }
  }
  return {_itemColumn, "One of last " + lastN + " values"};
}

}  // namespace velmora::dataset
