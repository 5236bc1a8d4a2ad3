#pragma once

// Features drawn from each entity's past. The entity of a row is the value in
// its user column; the row receives what the State's trackers hold for that
// entity so far, and may then add its own data to them. Because a row must
// observe exactly the updates of all earlier rows, rows are handled one by
// one, in order, on the calling thread, never in parallel. Updates are staged
// and only take effect once every row has succeeded, so a call that throws
// leaves the trackers untouched; under an ExplainingScope they are consulted
// but never written.

#include <cstdint>
#include <string>

#include "data/transformation.hpp"

namespace velmora::data {

// The most recent items of the row's entity, newest first (optionally the
// row's own items first, and only records at least time_lag old).
class CategoricalTemporal final : public Transformation {
 public:
  CategoricalTemporal(std::string userColumn, std::string itemColumn, std::string timestampColumn,
                      std::string outputColumn, std::string trackerKey, uint64_t trackLastN,
                      bool shouldUpdateHistory, bool includeCurrentRow, int64_t timeLag);
  explicit CategoricalTemporal(const ar::Archive& archive);
  // Only for loading the old binary form.
  CategoricalTemporal() = default;

  ColumnMap apply(ColumnMap columns, State& state) const final;
  // "User interaction with item: <id>" for every id of row 0. Reads the
  // histories without changing them, so explaining a row neither appends it
  // nor shows its own items as history.
  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;
  ar::ArchivePtr toArchive() const final;

  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:

  std::string _userColumn;
  std::string _itemColumn;
  std::string _timestampColumn;
  std::string _outputColumn;
  std::string _trackerKey;
  uint64_t _trackLastN = 0;
  bool _shouldUpdateHistory = false;
  bool _includeCurrentRow = false;
  int64_t _timeLag = 0;
};

// The entity's values summed per interval of interval_len, over the
// history_len intervals ending interval_lag intervals before the row's own,
// normalised to zero mean and unit length.
class NumericalTemporal final : public Transformation {
 public:
  // Throws std::invalid_argument "time_lag must be > 0." for a negative lag,
  // "time_lag must be 0 if include_current_row=True." for a lag with
  // includeCurrentRow, and for historyLen 0 or intervalLen below 1.
  NumericalTemporal(std::string userColumn, std::string valueColumn, std::string timestampColumn,
                    std::string outputColumn, std::string trackerKey, uint64_t historyLen,
                    int64_t intervalLen, bool shouldUpdateHistory, bool includeCurrentRow,
                    int64_t intervalLag);
  // Checks only historyLen and intervalLen.
  explicit NumericalTemporal(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;
  ar::ArchivePtr toArchive() const final;

 private:
  void checkSizes() const;

  std::string _userColumn;
  std::string _valueColumn;
  std::string _timestampColumn;
  std::string _outputColumn;
  std::string _trackerKey;
  uint64_t _historyLen = 0;
  int64_t _intervalLen = 0;
  bool _shouldUpdateHistory = false;
  bool _includeCurrentRow = false;
  int64_t _intervalLag = 0;
};

}  // namespace velmora::data
