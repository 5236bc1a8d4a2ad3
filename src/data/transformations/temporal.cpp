/*
 * Builds per-row features from earlier rows that share the same user value. CategoricalTemporal
 * emits the newest tracked item ids, and NumericalTemporal sums tracked values per time interval,
 * then centres and scales them. Each apply walks the rows in order and reaches a key's queue
 * through StagedHistories, which copies the queue out of the State's tracker map on first use;
 * later rows of the same call therefore see the appends of earlier rows. Staged queues are written
 * back only after every row has succeeded, and only when histories are not read-only. For each key
 * a queue keeps nondecreasing timestamps, and a row that goes backwards throws.
 */
#include "data/transformations/temporal.hpp"

#include <cmath>
#include <deque>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "archive/bounds.hpp"
#include "data/impl/settings.hpp"

namespace velmora::data {

namespace {

// Every output row holds history_len floats; real histories are a few dozen
// intervals long.
constexpr uint64_t kMaxSavedHistoryLength = uint64_t{1} << 20;

// The queues one call reads or changes, copied from the State on first use
// and written back only when the whole call succeeded. Queues are short (the
// walks keep only what they examined), so the copies are cheap.
template <class Record>
class StagedHistories {
 public:
  using Tracker = std::unordered_map<std::string, std::deque<Record>>;
  using Trackers = std::unordered_map<std::string, Tracker>;

  // With no tracker under trackerKey, _saved stays null and every queue starts empty.
  StagedHistories(const Trackers& trackers, const std::string& trackerKey) {
    auto found = trackers.find(trackerKey);
    if (found != trackers.end()) {
      _saved = &found->second;
    }
  }

  // The key's queue, empty for a key the tracker has not met.
  std::deque<Record>& queue(const std::string& key) {
    // A key already met in this call returns its staged queue, so a later row of the same user
    // sees the earlier row's changes before anything is committed. References stay valid as more
    // keys are added, because unordered_map never moves its elements on rehash.
    auto staged = _staged.find(key);
    if (staged != _staged.end()) {
      return staged->second;
    }
    // On first use the saved queue is copied, so the State's own queue is untouched if the call
    // throws later.
    std::deque<Record> copy;
    if (_saved) {
      auto saved = _saved->find(key);
      if (saved != _saved->end()) {
        copy = saved->second;
      }
    }
    return _staged.emplace(key, std::move(copy)).first->second;
  }

  // Creates the tracker and every queue met (also unchanged ones).
  void commit(Trackers& trackers, const std::string& trackerKey) {
    // operator[] creates the tracker if it is missing. The staged queues are moved out, which
    // leaves this object holding moved-from queues, so commit is meant to run once.
    Tracker& tracker = trackers[trackerKey];
    for (auto& [key, queue] : _staged) {
      tracker[key] = std::move(queue);
    }
  }

 private:
  const Tracker* _saved = nullptr;
  Tracker _staged;
};

// Decimal text of a 128-bit integer for error messages, because std::to_string has no __int128
// overload. Digits are taken from the low end and prepended: -42 gives magnitude 42, then "2",
// then "42", and the result is "-42".
std::string decimal(__int128 value) {
  if (value == 0) {
    return "0";
  }
  const bool negative = value < 0;
  // Negating in unsigned arithmetic also covers the smallest __int128, whose magnitude 2^127 fits
  // only the unsigned type.
  unsigned __int128 magnitude =
      negative ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
  std::string digits;
  while (magnitude > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  }
  return negative ? "-" + digits : digits;
}

}  // namespace

// --- CategoricalTemporal -----------------------------------------------------

CategoricalTemporal::CategoricalTemporal(std::string userColumn, std::string itemColumn,
                                         std::string timestampColumn, std::string outputColumn,
                                         std::string trackerKey, uint64_t trackLastN,
                                         bool shouldUpdateHistory, bool includeCurrentRow,
                                         int64_t timeLag)
    : _userColumn(std::move(userColumn)),
      _itemColumn(std::move(itemColumn)),
      _timestampColumn(std::move(timestampColumn)),
      _outputColumn(std::move(outputColumn)),
      _trackerKey(std::move(trackerKey)),
      _trackLastN(trackLastN),
      _shouldUpdateHistory(shouldUpdateHistory),
      _includeCurrentRow(includeCurrentRow),
      _timeLag(timeLag) {}

CategoricalTemporal::CategoricalTemporal(const ar::Archive& archive)
    : _userColumn(archive.getAs<std::string>("user_column")),
      _itemColumn(archive.getAs<std::string>("item_column")),
      _timestampColumn(archive.getAs<std::string>("timestamp_column")),
      _outputColumn(archive.getAs<std::string>("output_column")),
      _trackerKey(archive.getAs<std::string>("tracker_key")),
      _trackLastN(archive.getAs<uint64_t>("track_last_n")),
      _shouldUpdateHistory(archive.getAs<bool>("should_update_history")),
      _includeCurrentRow(archive.getAs<bool>("include_current_row")),
      _timeLag(archive.getAs<int64_t>("time_lag")) {}

// For example, with track_last_n 3, lag 2, queue (a,1),(b,5),(c,9) and row timestamp 10, the
// cut-off is 8. c is examined but skipped, then b and a are emitted, giving [b, a].
ColumnMap CategoricalTemporal::apply(ColumnMap columns, State& state) const {
  auto users = columns.getValueColumn<std::string>(_userColumn);
  auto timestamps = columns.getValueColumn<int64_t>(_timestampColumn);
  std::shared_ptr<ArrayColumnBase<uint32_t>> items;
  // Each use of items needs one of these flags: emitOwnItems needs includeCurrentRow and
  // updateHistory needs shouldUpdateHistory. So items is fetched whenever it is dereferenced.
  if (_shouldUpdateHistory || _includeCurrentRow) {
    items = columns.getArrayColumn<uint32_t>(_itemColumn);
  }
  // With a positive lag the row's own items are newer than the cut-off, so they are emitted only
  // when the lag is zero.
  const bool emitOwnItems = _includeCurrentRow && _timeLag == 0;
  const bool recording = !state.historiesReadOnly;
  const bool updateHistory = _shouldUpdateHistory && recording;

  StagedHistories<TrackedItem> histories(state.itemHistoryTrackers, _trackerKey);
  std::vector<std::vector<uint32_t>> output(columns.numRows());
  for (size_t row = 0; row < output.size(); row++) {
    const std::string key(users->view(row));
    const int64_t timestamp = timestamps->value(row);
    std::vector<uint32_t>& out = output[row];

    if (emitOwnItems) {
      auto own = items->row(row);
      // The row's items are walked from last to first so the output stays newest first. They count
      // toward track_last_n, which shortens the history walk below.
      for (size_t j = own.size(); j-- > 0;) {
        out.push_back(own[j]);
        if (out.size() >= _trackLastN) {
          break;
        }
      }
    }

    std::deque<TrackedItem>& queue = histories.queue(key);
    // Only a backwards step throws; equal timestamps pass. The check comes before the queue is
    // changed, and a throwing call commits nothing.
    if (!queue.empty() && timestamp < queue.back().timestamp) {
      throw std::invalid_argument(
          "Expected increasing timestamps for each tracking key. Found timestamp " +
          std::to_string(timestamp) + " after seeing timestamp " +
          std::to_string(queue.back().timestamp) + " for tracking key '" + key + "'.");
    }

    // Widened, so that extreme timestamps and lags cannot overflow.
    const __int128 latest = static_cast<__int128>(timestamp) - _timeLag;
    // Counts every record visited, whether emitted or too new. Records in front of them have
    // timestamps no later.
    size_t examined = 0;
    // The full-output test comes before the count, so a record that would not fit is not counted
    // as examined.
    for (auto record = queue.rbegin(); record != queue.rend(); ++record) {
      if (out.size() >= _trackLastN) {
        break;
      }
      examined++;
      if (record->timestamp <= latest) {
        out.push_back(record->item);
      }
    }

    // The loop drops unvisited records from the front, then appends each of the row's items with
    // the row's timestamp. For example, with five old records and track_last_n 2, two are examined
    // and three are popped. If own items already filled the output, examined is 0 and the whole
    // queue is cleared first.
    if (updateHistory) {
      while (queue.size() > examined) {
        queue.pop_front();
      }
      for (uint32_t item : items->row(row)) {
        queue.push_back({item, timestamp});
      }
    }
  }

  // This is reached only if no row threw. With read-only histories nothing is written back.
  if (recording) {
    histories.commit(state.itemHistoryTrackers, _trackerKey);
  }
  columns.setColumn(_outputColumn, ArrayColumn<uint32_t>::make(std::move(output)));
  return columns;
}

// The scope lives until this method returns, so the apply below runs under it. Only row 0's output
// ids are explained.
void CategoricalTemporal::buildExplanationMap(const ColumnMap& input, State& state,
                                              ExplanationMap& explanations) const {
  ExplainingScope explaining(state);
  const ColumnMap output = apply(input, state);
  for (uint32_t item : output.getArrayColumn<uint32_t>(_outputColumn)->row(0)) {
    explanations.store(_outputColumn, item, "User interaction with item: " + std::to_string(item));
  }
}

ar::ArchivePtr CategoricalTemporal::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("categorical_temporal"));
  map->set("user_column", ar::Value<std::string>::make(_userColumn));
  map->set("item_column", ar::Value<std::string>::make(_itemColumn));
  map->set("timestamp_column", ar::Value<std::string>::make(_timestampColumn));
  map->set("output_column", ar::Value<std::string>::make(_outputColumn));
  map->set("tracker_key", ar::Value<std::string>::make(_trackerKey));
  map->set("track_last_n", ar::Value<uint64_t>::make(_trackLastN));
  map->set("should_update_history", ar::Value<bool>::make(_shouldUpdateHistory));
  map->set("include_current_row", ar::Value<bool>::make(_includeCurrentRow));
  map->set("time_lag", ar::Value<int64_t>::make(_timeLag));
  return map;
}

// --- NumericalTemporal -------------------------------------------------------

NumericalTemporal::NumericalTemporal(std::string userColumn, std::string valueColumn,
                                     std::string timestampColumn, std::string outputColumn,
                                     std::string trackerKey, uint64_t historyLen,
                                     int64_t intervalLen, bool shouldUpdateHistory,
                                     bool includeCurrentRow, int64_t intervalLag)
    : _userColumn(std::move(userColumn)),
      _valueColumn(std::move(valueColumn)),
      _timestampColumn(std::move(timestampColumn)),
      _outputColumn(std::move(outputColumn)),
      _trackerKey(std::move(trackerKey)),
      _historyLen(historyLen),
      _intervalLen(intervalLen),
      _shouldUpdateHistory(shouldUpdateHistory),
      _includeCurrentRow(includeCurrentRow),
      _intervalLag(intervalLag) {
  if (_intervalLag < 0) {
    throw std::invalid_argument("time_lag must be > 0.");
  }
  // A lag moves the window away from the row's own interval, so the own value, which goes into the
  // newest slot, is allowed only without a lag.
  if (_includeCurrentRow && _intervalLag != 0) {
    throw std::invalid_argument("time_lag must be 0 if include_current_row=True.");
  }
  checkSizes();
}

NumericalTemporal::NumericalTemporal(const ar::Archive& archive)
    : _userColumn(archive.getAs<std::string>("user_column")),
      _valueColumn(archive.getAs<std::string>("value_column")),
      _timestampColumn(archive.getAs<std::string>("timestamp_column")),
      _outputColumn(archive.getAs<std::string>("output_column")),
      _trackerKey(archive.getAs<std::string>("tracker_key")),
      _historyLen(ar::boundedU64(archive, "history_len", kMaxSavedHistoryLength)),
      _intervalLen(archive.getAs<int64_t>("interval_len")),
      _shouldUpdateHistory(archive.getAs<bool>("should_update_history")),
      _includeCurrentRow(archive.getAs<bool>("include_current_row")),
      _intervalLag(archive.getAs<int64_t>("interval_lag")) {
  checkSizes();
}

void NumericalTemporal::checkSizes() const {
  // Every output row has history_len entries and the mean divides by it;
  // interval_len divides every timestamp.
  impl::checkPositive(_historyLen, "history_len", "NumericalTemporal");
  if (_intervalLen < 1) {
    throw std::invalid_argument("Invalid interval_len " + std::to_string(_intervalLen) +
                                " for NumericalTemporal: it must be at least 1.");
  }
}

// The window has history_len slots ending at interval - interval_lag, with the last slot newest.
// For example, with history_len 3, lag 1, interval 10 and queue intervals 5,7,9,10, the window is
// 7..9. 10 is examined but too new, 9 fills slot 2, 7 fills slot 0, and 5 ends the walk.
ColumnMap NumericalTemporal::apply(ColumnMap columns, State& state) const {
  auto users = columns.getValueColumn<std::string>(_userColumn);
  auto timestamps = columns.getValueColumn<int64_t>(_timestampColumn);
  std::shared_ptr<ValueColumnBase<float>> values;
  if (_shouldUpdateHistory || _includeCurrentRow) {
    values = columns.getValueColumn<float>(_valueColumn);
  }
  const bool addOwnValue = _includeCurrentRow && _intervalLag == 0;
  const bool recording = !state.historiesReadOnly;
  const bool updateHistory = _shouldUpdateHistory && recording;

  StagedHistories<TrackedValue> histories(state.countHistoryTrackers, _trackerKey);
  std::vector<std::vector<float>> output(columns.numRows());
  for (size_t row = 0; row < output.size(); row++) {
    const std::string key(users->view(row));
    // Records store the interval number in their timestamp field, so ordering and the window both
    // work in intervals; for example, interval_len 60 maps timestamp 125 to interval 2.
    const int64_t interval = timestamps->value(row) / _intervalLen;
    std::vector<float>& out = output[row];
    // checkSizes ensures history_len is at least 1, so back() below exists.
    out.assign(_historyLen, 0.0F);

    if (addOwnValue) {
      out.back() += values->value(row);
    }

    std::deque<TrackedValue>& queue = histories.queue(key);
    // Order is checked per interval, so rows out of order within one interval pass. The message
    // turns both intervals back into timestamp ranges in 128-bit arithmetic, since (interval + 1)
    // * interval_len can exceed int64.
    if (!queue.empty() && interval < queue.back().timestamp) {
      const __int128 newest = queue.back().timestamp;
      throw std::invalid_argument(
          "Expected increasing timestamps for each tracking key. Found timestamp in the "
          "interval [" +
          decimal(static_cast<__int128>(interval) * _intervalLen) + ", " +
          decimal((static_cast<__int128>(interval) + 1) * _intervalLen) +
          ") after seeing timestamp in the interval [" + decimal(newest * _intervalLen) + ", " +
          decimal((newest + 1) * _intervalLen) + ") for tracking key '" + key + "'.");
    }

    // Widened, so that extreme intervals, lags and lengths cannot overflow.
    const __int128 newest = static_cast<__int128>(interval) - _intervalLag;
    const __int128 start = newest - static_cast<__int128>(_historyLen) + 1;
    size_t examined = 0;
    for (auto record = queue.rbegin(); record != queue.rend(); ++record) {
      // Queue intervals never decrease from front to back, so the first record before the window
      // ends the walk.
      if (record->timestamp < start) {
        break;
      }
      examined++;
      if (record->timestamp <= newest) {
        // The index lies in 0 .. history_len - 1, since start <= record timestamp <= newest.
        out[static_cast<size_t>(record->timestamp - start)] += record->value;
      }
    }

    // The queue keeps records from the window start onward, then adds the value to the newest
    // record if it has the row's interval, or else appends one. So each interval has at most one
    // record.
    if (updateHistory) {
      while (queue.size() > examined) {
        queue.pop_front();
      }
      const float value = values->value(row);
      if (!queue.empty() && queue.back().timestamp == interval) {
        queue.back().value += value;
      } else {
        queue.push_back({value, interval});
      }
    }

    // The slots are centred on their mean and scaled to unit length: [0,0,3] has mean 1, becomes
    // [-1,-1,2] with squares summing to 6, and ends as about [-0.41,-0.41,0.82]. Equal slots,
    // including all zeros, leave a zero vector and skip the division.
    float sum = 0;
    for (float entry : out) {
      sum += entry;
    }
    const float mean = sum / static_cast<float>(_historyLen);
    float squares = 0;
    for (float& entry : out) {
      entry -= mean;
      squares += entry * entry;
    }
    if (squares != 0) {
      const float norm = std::sqrt(squares);
      for (float& entry : out) {
        entry /= norm;
      }
    }
  }

  if (recording) {
    histories.commit(state.countHistoryTrackers, _trackerKey);
  }
  columns.setColumn(_outputColumn, ArrayColumn<float>::make(std::move(output)));
  return columns;
}

ar::ArchivePtr NumericalTemporal::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("numerical_temporal"));
  map->set("user_column", ar::Value<std::string>::make(_userColumn));
  map->set("value_column", ar::Value<std::string>::make(_valueColumn));
  map->set("timestamp_column", ar::Value<std::string>::make(_timestampColumn));
  map->set("output_column", ar::Value<std::string>::make(_outputColumn));
  map->set("tracker_key", ar::Value<std::string>::make(_trackerKey));
  map->set("history_len", ar::Value<uint64_t>::make(_historyLen));
  map->set("interval_len", ar::Value<int64_t>::make(_intervalLen));
  map->set("should_update_history", ar::Value<bool>::make(_shouldUpdateHistory));
  map->set("include_current_row", ar::Value<bool>::make(_includeCurrentRow));
  map->set("interval_lag", ar::Value<int64_t>::make(_intervalLag));
  return map;
}

}  // namespace velmora::data
