/*
 * Maps each decimal in the input column to a bin index. Values below _min go to bin 0, values at
 * or above _max go to the last bin, and all others go to the truncated (value - _min) / _binsize.
 * The same bin function serves apply, which fills the whole column in parallel, and
 * buildExplanationMap for a single row. Both constructors end in checkSettings.
 */
#include "data/transformations/binning.hpp"

#include <stdexcept>
#include <vector>

#include "data/impl/truncate.hpp"
#include "module/parallel.hpp"

namespace velmora::data {

BinningTransformation::BinningTransformation(std::string inputColumn, std::string outputColumn,
                                             float min, float max, float binsize,
                                             uint32_t numBins)
    : _inputColumn(std::move(inputColumn)),
      _outputColumn(std::move(outputColumn)),
      _min(min),
      _max(max),
      _binsize(binsize),
      _numBins(numBins) {
  // The check is shared, so an archive cannot load a zero divisor either.
  checkSettings();
}

BinningTransformation::BinningTransformation(const ar::Archive& archive)
    : _inputColumn(archive.getAs<std::string>("input_column")),
      _outputColumn(archive.getAs<std::string>("output_column")),
      _min(archive.getAs<float>("min")),
      _max(archive.getAs<float>("max")),
      _binsize(archive.getAs<float>("binsize")),
      _numBins(static_cast<uint32_t>(archive.getAs<uint64_t>("num_bins"))) {
  checkSettings();
}

void BinningTransformation::checkSettings() const {
  if (_binsize == 0) {
    throw std::invalid_argument("Invalid bin size 0 for BinningTransformation.");
  }
}

uint32_t BinningTransformation::bin(float value) const {
  if (_min > value) {
    return 0;
  }
  if (value >= _max) {
    // _numBins is unsigned, so for 0 this wraps to 4294967295.
    return _numBins - 1;
  }
  // e.g. _min 0, _binsize 2.5 and value 7: 7 / 2.5 = 2.8, which truncates to bin 2; nothing here
  // caps the result at _numBins - 1.
  const float offset = (value - _min) / _binsize;
  const int64_t truncated = impl::truncateToInt64(offset);
  return static_cast<uint32_t>(truncated);
}

ColumnMap BinningTransformation::apply(ColumnMap columns, State& /*state*/) const {
  auto input = columns.getValueColumn<float>(_inputColumn);
  ValueColumn<uint32_t>::Values bins(input->numRows());  // every entry written below
  // Each index writes only its own slot, so the tasks share no writes.
  parallelFor<size_t>(0, bins.size(), [&](size_t i) { bins[i] = bin(input->value(i)); });
  columns.setColumn(_outputColumn, ValueColumn<uint32_t>::fromFlat(std::move(bins), _numBins));
  return columns;
}

void BinningTransformation::buildExplanationMap(const ColumnMap& input, State& /*state*/,
                                                ExplanationMap& explanations) const {
  // Only row 0 is read; the input is a single row.
  const float value = input.getValueColumn<float>(_inputColumn)->value(0);
  std::string explanation = explanations.explain(_inputColumn, 0);
  explanations.store(_outputColumn, bin(value), std::move(explanation));
}

ar::ArchivePtr BinningTransformation::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("binning"));
  map->set("input_column", ar::Value<std::string>::make(_inputColumn));
  map->set("output_column", ar::Value<std::string>::make(_outputColumn));
  map->set("min", ar::Value<float>::make(_min));
  map->set("max", ar::Value<float>::make(_max));
  map->set("binsize", ar::Value<float>::make(_binsize));
  // The count is stored as uint64 and narrowed back to uint32 on load.
  map->set("num_bins", ar::Value<uint64_t>::make(_numBins));
  return map;
}

}  // namespace velmora::data
