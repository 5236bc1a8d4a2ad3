/*
 * Keeps per-key sums of a numeric column per time period in two count sketches and turns them into
 * dense history features. QuantityHistoryTracker hashes "key_periodStart" into every row of the
 * current CountHistoryTracker. Reads take the minimum over the rows and add the previous sketch's
 * estimate, so a period written before a rotation is still counted. UserCountHistoryBlock reads
 * the key, value and date of a row, passes the first date of a batch to startBatch, and calls
 * countHistory for each row. Only a block that updates history writes counters or moves the
 * window. Each tracker method that touches the counters or the reset time takes the tracker's
 * mutex and then works through the Unlocked helpers, which expect that lock to be held.
 */
#include "dataset/blocks/user_count_history_block.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "dataset/blocks/user_item_history_block.hpp"
#include "hashing/murmur_hash.hpp"

namespace velmora::dataset {

namespace {

// Wrapping 64-bit arithmetic: the period offsets of a crafted tracker must
// not overflow signed integers.
int64_t wrapAdd(int64_t a, uint64_t b) {
  // Adding in uint64_t wraps modulo 2^64, so converting back gives the two's-complement result;
  // for example INT64_MAX + 1 yields INT64_MIN.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + b);
}
int64_t wrapSubtract(int64_t a, uint64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - b);
}

// "YYYY-MM-DD" of the UTC calendar day holding `seconds`.
std::string utcDate(int64_t seconds) {
  // This is floor division. For seconds = -1 the quotient is 0 and the remainder is -1, so days
  // becomes -1, the day before the epoch.
  int64_t days = seconds / 86400;
  if (seconds % 86400 < 0) {
    days--;
  }
  // Days to civil date (proleptic Gregorian).
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  const int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  const int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  char text[64];
  std::snprintf(text, sizeof(text), "%lld-%02lld-%02lld", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day));
  return text;
}

}  // namespace

uint32_t trackingPeriodSeconds(TrackingPeriod period) {
  switch (period) {
    case TrackingPeriod::Daily:
      return 86400;
    case TrackingPeriod::Weekly:
      return 604800;
    case TrackingPeriod::Biweekly:
      return 1209600;
    case TrackingPeriod::Monthly:
      return 2592000;
  }
  // Reached only for a value outside the four enumerators, since each of them returns inside the
  // switch.
  throw std::invalid_argument("Invalid quanitity tracking granularity.");
}

// --- CountHistoryTracker ----------------------------------------------------

CountHistoryTracker::CountHistoryTracker() : rows(kRows), range(kRange), counters(kRows * kRange) {
  // The seeds are fixed per row (341, 682, 1023, 1364, 1705). Every sketch built here therefore
  // puts a key on the same counters, and _current and _previous can be read with one index
  // computation each.
  for (uint32_t row = 0; row < kRows; row++) {
    seeds.push_back(341 * (row + 1));
  }
}

uint64_t CountHistoryTracker::counterIndex(const std::string& key, uint32_t row) const {
  const uint32_t hash =
      hashing::murmurHash3(key.data(), static_cast<uint32_t>(key.size()), seeds[row]);
  // Row r owns counters [r*range, (r+1)*range). With range 4194304, row 2 maps a hash h to 8388608
  // + h % 4194304.
  return row * range + static_cast<uint32_t>(hash % range);
}

// --- QuantityHistoryTracker -------------------------------------------------

QuantityHistoryTracker::QuantityHistoryTracker(TrackingPeriod granularity, uint32_t lookahead,
                                               uint32_t historyLength)
    : _granularity(granularity),
      _periodSeconds(trackingPeriodSeconds(granularity)),
      _lookahead(lookahead),
      _historyLength(historyLength),
      _lastReset(std::numeric_limits<int64_t>::min()) {}

int64_t QuantityHistoryTracker::lastReset() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _lastReset;
}

std::string QuantityHistoryTracker::periodKey(const std::string& key, int64_t time) const {
  // Aligns the time down to the start of its period. For example, key "u1" at time 90000 with a
  // daily period becomes "u1_86400", so every add within that day hits the same counters.
  return key + "_" + std::to_string(time - time % static_cast<int64_t>(_periodSeconds));
}

int64_t QuantityHistoryTracker::periodStart(int64_t time, uint32_t index) const {
  const int64_t period = _periodSeconds;
  // (lookahead + history_length - 1) wraps in 32 bits, as saved models did.
  const uint32_t periodsBack = _lookahead + _historyLength - 1;
  const int64_t first = wrapSubtract(time - time % period, uint64_t{periodsBack} * _periodSeconds);
  return wrapAdd(first, uint64_t{index} * _periodSeconds);
}

void QuantityHistoryTracker::add(const std::string& key, int64_t time, float amount) {
  std::lock_guard<std::mutex> lock(_mutex);
  addUnlocked(key, time, amount);
}

void QuantityHistoryTracker::addUnlocked(const std::string& key, int64_t time, float amount) {
  const std::string period = periodKey(key, time);
  // Adds to one counter in every row. Estimate takes the minimum, so with non-negative amounts a
  // hash collision can only make an estimate too high.
  for (uint32_t row = 0; row < _current.rows; row++) {
    _current.counters[_current.counterIndex(period, row)] += amount;
  }
}

float QuantityHistoryTracker::estimate(const CountHistoryTracker& sketch,
                                       const std::string& periodKey,
                                       const std::optional<Pending>& pending) const {
  // Starts at the float maximum so that the first row's counter always replaces it.
  float smallest = std::numeric_limits<float>::max();
  for (uint32_t row = 0; row < sketch.rows; row++) {
    const uint64_t index = sketch.counterIndex(periodKey, row);
    float counter = sketch.counters[index];
    // The same float addition a real add would make, so a dry run reads
    // exactly what add-then-read would.
    if (pending && index == pending->indices[row]) {
      counter += pending->amount;
    }
    smallest = std::min(smallest, counter);
  }
  return smallest;
}

std::vector<float> QuantityHistoryTracker::history(const std::string& key, int64_t time) const {
  std::lock_guard<std::mutex> lock(_mutex);
  return historyUnlocked(key, time, std::nullopt);
}

std::vector<float> QuantityHistoryTracker::historyUnlocked(
    const std::string& key, int64_t time, const std::optional<Pending>& pending) const {
  std::vector<float> sums(_historyLength);
  for (uint32_t i = 0; i < _historyLength; i++) {
    const std::string period = periodKey(key, periodStart(time, i));
    // The previous sketch is added because a period can have been written before the last
    // rotation. Pending holds indices of _current only, so it is passed just for that sketch.
    sums[i] = estimate(_previous, period, std::nullopt) + estimate(_current, period, pending);
  }
  return sums;
}

std::vector<float> QuantityHistoryTracker::countHistory(const std::string& key, int64_t time,
                                                        float value, bool includeCurrentRow,
                                                        bool dryRun) {
  std::lock_guard<std::mutex> lock(_mutex);
  std::optional<Pending> pending;
  // There are four cases. Included and real: add before reading. Included and dry: count the value
  // through pending without writing it. Not included and real: add after reading. Not included and
  // dry: touch nothing.
  if (includeCurrentRow) {
    if (dryRun) {
      const std::string period = periodKey(key, time);
      pending.emplace();
      pending->amount = value;
      for (uint32_t row = 0; row < _current.rows; row++) {
        pending->indices.push_back(_current.counterIndex(period, row));
      }
    } else {
      addUnlocked(key, time, value);
    }
  }
  std::vector<float> features = historyUnlocked(key, time, pending);
  // Adding only after reading keeps the row's own value out of its features while still recording
  // it for later rows.
  if (!includeCurrentRow && !dryRun) {
    addUnlocked(key, time, value);
  }

  // Example: sums [1, 2, 3] have mean 2 and become [-1, 0, 1]. Dividing by the norm sqrt(2) gives
  // about [-0.707, 0, 0.707].
  if (features.size() >= 2) {
    float mean = 0;
    for (float sum : features) {
      mean += sum;
    }
    mean /= static_cast<float>(features.size());
    float squares = 0;
    for (float& sum : features) {
      sum -= mean;
      squares += sum * sum;
    }
    // If all sums are equal, squares is 0 and the features stay all zeros instead of being divided
    // by zero.
    if (squares != 0) {
      const float norm = std::sqrt(squares);
      for (float& sum : features) {
        sum /= norm;
      }
    }
  }
  return features;
}

void QuantityHistoryTracker::startBatch(int64_t time) {
  std::lock_guard<std::mutex> lock(_mutex);
  // Moving back only records the earlier time as the reset time. The counters are kept, and the
  // next rotation waits a full window from that earlier time.
  if (time < _lastReset) {
    _lastReset = time;
    return;
  }
  // Example: daily periods, history 3 and lookahead 1 give a window of 4 * 86400 = 345600 seconds.
  // _lastReset starts at the int64 minimum, so the first batch with a non-negative time rotates.
  const uint32_t periods = _historyLength + _lookahead;
  const uint64_t window = uint64_t{periods} * _periodSeconds;
  // time >= last reset here, so the difference fits in 64 unsigned bits.
  const uint64_t elapsed = static_cast<uint64_t>(time) - static_cast<uint64_t>(_lastReset);
  if (elapsed < window) {
    return;
  }
  // The swap keeps the last window readable as _previous and drops the window before it. The fill
  // clears the reused counters for the new window.
  std::swap(_previous, _current);
  std::fill(_current.counters.begin(), _current.counters.end(), 0.0F);
  _lastReset = time;
}

// --- UserCountHistoryBlock --------------------------------------------------

UserCountHistoryBlock::UserCountHistoryBlock(ColumnIdentifier keyColumn,
                                             ColumnIdentifier valueColumn,
                                             ColumnIdentifier timestampColumn,
                                             QuantityHistoryTrackerPtr tracker,
                                             bool shouldUpdateHistory, bool includeCurrentRow)
    : _keyColumn(std::move(keyColumn)),
      _valueColumn(std::move(valueColumn)),
      _timestampColumn(std::move(timestampColumn)),
      _tracker(std::move(tracker)),
      _shouldUpdateHistory(shouldUpdateHistory),
      _includeCurrentRow(includeCurrentRow) {
  if (!_tracker) {
    throw std::invalid_argument("A count history block needs a quantity tracker.");
  }
}

UserCountHistoryBlock::RowValues UserCountHistoryBlock::read(ColumnarInputSample& row) const {
  RowValues values{row.column(_keyColumn), rowDateSeconds(row.column(_timestampColumn)), 0.0F};
  // The value is parsed only when countHistory can add it: with includeCurrentRow, or when the
  // block updates history and so does not run dry.
  if (_includeCurrentRow || _shouldUpdateHistory) {
    const std::string cell = row.column(_valueColumn);
    // strtof gives 0 for a cell without a number. Infinities and NaN are also replaced by 0, so
    // they never reach counters that other keys share.
    const float value = std::strtof(cell.c_str(), nullptr);
    values.value = std::isfinite(value) ? value : 0.0F;
  }
  return values;
}

void UserCountHistoryBlock::prepareForBatch(ColumnarInputBatch& batch) {
  // A prediction block never moves the window: a request dated far ahead
  // must not rotate the training history away.
  if (!_shouldUpdateHistory) {
    return;
  }
  // The first row of the batch dates the move. startBatch rotates only once a full window has
  // passed since the last reset.
  _tracker->startBatch(rowDateSeconds(batch.at(0).column(_timestampColumn)));
}

void UserCountHistoryBlock::buildSegment(ColumnarInputSample& row, SegmentedFeatureVector& vec) {
  const RowValues values = read(row);
  // A block that does not update history runs as a dry run. It can still count its own value with
  // includeCurrentRow, but the counters stay as they were.
  const auto features = _tracker->countHistory(values.key, values.time, values.value,
                                               _includeCurrentRow, !_shouldUpdateHistory);
  for (float feature : features) {
    // One dense feature per history period, oldest first, so the count matches featureDim.
    vec.addDenseFeatureToSegment(feature);
  }
}

Explanation UserCountHistoryBlock::explainIndex(uint32_t indexWithinBlock,
                                                ColumnarInputSample& row) {
  const RowValues values = read(row);
  // Always a dry run, so explaining a row never changes the counters, even in a training block.
  const auto features = _tracker->countHistory(values.key, values.time, values.value,
                                               _includeCurrentRow, /*dryRun=*/true);
  if (indexWithinBlock >= features.size()) {
    throw std::out_of_range("Index " + std::to_string(indexWithinBlock) +
                            " is out of range for a count history of " +
                            std::to_string(features.size()) + " periods.");
  }
  const float feature = features[indexWithinBlock];
  // The sign of the centred feature tells whether this period's sum lies below or above the mean
  // of the history. An exact zero covers every history whose sums are all equal.
  const char* word = feature < 0   ? "lower than usual"
                     : feature > 0 ? "higher than usual"
                                   : "same as usual";
  // This is the same start as the sum behind the feature. The end is the first second of the next
  // period, for example start + 604800 for weekly periods.
  const int64_t start = _tracker->periodStart(values.time, indexWithinBlock);
  const int64_t end = wrapAdd(start, _tracker->periodSeconds());
  return {_valueColumn, "between " + utcDate(start) + " and " + utcDate(end) + " value is " + word};
}

}  // namespace velmora::dataset
