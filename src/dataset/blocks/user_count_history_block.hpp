#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dataset/blocks/block.hpp"

namespace velmora::dataset {

// The length of one tracking period. The numbers are those of the column
// types' time granularity, which callers above this layer map onto it one to
// one (and which is saved as the same unsigned 32-bit value).
enum class TrackingPeriod : uint32_t { Daily = 0, Weekly = 1, Biweekly = 2, Monthly = 3 };

// 86400, 604800, 1209600 or 2592000; throws std::invalid_argument for a value
// outside the enumeration.
uint32_t trackingPeriodSeconds(TrackingPeriod period);

// A count sketch: `rows` hash rows of `range` float counters each; the
// estimate of a key is its smallest counter over the rows.
struct CountHistoryTracker {
  static constexpr uint32_t kRows = 5;
  static constexpr uint64_t kRange = 4194304;

  CountHistoryTracker();

  // The counter of `key` in `row`.
  uint64_t counterIndex(const std::string& key, uint32_t row) const;

  uint32_t rows = 0;
  uint64_t range = 0;
  std::vector<float> counters;
  std::vector<uint32_t> seeds;
};

// Sums of a quantity per key and period, held approximately in two count
// sketches (the current window and the one before it). Every operation
// takes the tracker's lock, so blocks that run in parallel over one tracker
// stay consistent.
class QuantityHistoryTracker {
 public:
  QuantityHistoryTracker(TrackingPeriod granularity, uint32_t lookahead, uint32_t historyLength);

  static std::shared_ptr<QuantityHistoryTracker> make(TrackingPeriod granularity,
                                                      uint32_t lookahead, uint32_t historyLength) {
    return std::make_shared<QuantityHistoryTracker>(granularity, lookahead, historyLength);
  }

  // Adds `amount` to the key's period holding `time`.
  void add(const std::string& key, int64_t time, float amount);

  // The sums of the history_length periods ending lookahead periods before
  // the period of `time`, oldest first.
  std::vector<float> history(const std::string& key, int64_t time) const;

  // The row's features: the history centred and scaled to unit norm (the
  // raw sum for a history of one period). With includeCurrentRow the value
  // counts in the row's own period. A dry run leaves every counter exactly
  // as it was; otherwise the value is added once.
  std::vector<float> countHistory(const std::string& key, int64_t time, float value,
                                  bool includeCurrentRow, bool dryRun);

  // Moves the window for a batch starting at `time`: back in time only
  // moves the reset time; a full window or more after the last reset
  // rotates the sketches.
  void startBatch(int64_t time);

  // The start (seconds) of the period feature `index` covers at `time`.
  int64_t periodStart(int64_t time, uint32_t index) const;

  TrackingPeriod granularity() const { return _granularity; }
  uint32_t periodSeconds() const { return _periodSeconds; }
  uint32_t lookahead() const { return _lookahead; }
  uint32_t historyLength() const { return _historyLength; }
  int64_t lastReset() const;

  // Legacy binary form: granularity, period seconds, lookahead, history
  // length, last reset, then the current and previous sketches. Loading
  // checks the sketches' shapes and the period against the granularity.
 private:
  QuantityHistoryTracker() = default;
  VELMORA_LEGACY_CEREAL_MEMBERS

  // An addition that is counted without being written.
  struct Pending {
    std::vector<uint64_t> indices;  // one counter per row of `current`
    float amount;
  };

  void checkShape() const;
  std::string periodKey(const std::string& key, int64_t time) const;
  void addUnlocked(const std::string& key, int64_t time, float amount);
  std::vector<float> historyUnlocked(const std::string& key, int64_t time,
                                     const std::optional<Pending>& pending) const;
  float estimate(const CountHistoryTracker& sketch, const std::string& periodKey,
                 const std::optional<Pending>& pending) const;

  TrackingPeriod _granularity = TrackingPeriod::Daily;
  uint32_t _periodSeconds = 0;
  uint32_t _lookahead = 0;
  uint32_t _historyLength = 0;
  int64_t _lastReset = 0;
  CountHistoryTracker _current;
  CountHistoryTracker _previous;
  mutable std::mutex _mutex;
};

using QuantityHistoryTrackerPtr = std::shared_ptr<QuantityHistoryTracker>;

// The recent history of a numerical column per key value, as history_length
// dense features. Only a block that updates the history moves the
// tracker's window: prediction blocks read it as it is.
class UserCountHistoryBlock final : public Block {
 public:
  // Throws std::invalid_argument for a null tracker.
  UserCountHistoryBlock(ColumnIdentifier keyColumn, ColumnIdentifier valueColumn,
                        ColumnIdentifier timestampColumn, QuantityHistoryTrackerPtr tracker,
                        bool shouldUpdateHistory, bool includeCurrentRow);

  uint32_t featureDim() const final { return _tracker->historyLength(); }
  bool isDense() const final { return true; }
  void prepareForBatch(ColumnarInputBatch& batch) final;
  // Throws std::out_of_range for an index not below the history length.
  Explanation explainIndex(uint32_t indexWithinBlock, ColumnarInputSample& row) final;
  void buildSegment(ColumnarInputSample& row, SegmentedFeatureVector& vec) final;
  std::vector<ColumnIdentifier*> concreteBlockColumnIdentifiers() final {
    return {&_keyColumn, &_valueColumn, &_timestampColumn};
  }

  const QuantityHistoryTrackerPtr& tracker() const { return _tracker; }
  bool shouldUpdateHistory() const { return _shouldUpdateHistory; }

 private:
  UserCountHistoryBlock() = default;
  VELMORA_LEGACY_CEREAL_MEMBERS

  struct RowValues {
    std::string key;
    int64_t time;
    float value;
  };
  RowValues read(ColumnarInputSample& row) const;

  ColumnIdentifier _keyColumn;
  ColumnIdentifier _valueColumn;
  ColumnIdentifier _timestampColumn;
  QuantityHistoryTrackerPtr _tracker;
  bool _shouldUpdateHistory = false;
  bool _includeCurrentRow = false;
};

}  // namespace velmora::dataset
