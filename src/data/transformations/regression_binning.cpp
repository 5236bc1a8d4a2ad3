/*
 * Converts one float per row into a contiguous run of bin labels, so that a classifier can be
 * trained on a regression target. The constructor derives binsize from min, max and numBins, while
 * the archive constructor reads the saved binsize back. Both constructors run checkSettings. apply
 * clamps each value into the range, finds its bin, and writes the bin together with up to
 * correct_label_radius neighbours on each side, clipped to 0 .. num_bins - 1. The output column's
 * dimension is num_bins.
 */
#include "data/transformations/regression_binning.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "data/impl/settings.hpp"
#include "data/impl/truncate.hpp"
#include "module/parallel.hpp"

namespace velmora::data {

RegressionBinning::RegressionBinning(std::string inputColumn, std::string outputColumn, float min,
                                     float max, uint64_t numBins, uint32_t correctLabelRadius)
    : _inputColumn(std::move(inputColumn)),
      _outputColumn(std::move(outputColumn)),
      _min(min),
      _max(max),
      _binsize((max - min) / static_cast<float>(numBins)),
      _numBins(numBins),
      _correctLabelRadius(correctLabelRadius) {
  // Requiring min < max together with at least one bin keeps binsize positive, which the bin
  // division in apply depends on.
  if (_min >= _max) {
    throw std::invalid_argument("min must be < max in RegressionBinning.");
  }
  checkSettings();
}

RegressionBinning::RegressionBinning(const ar::Archive& archive)
    : _inputColumn(archive.getAs<std::string>("input_column")),
      _outputColumn(archive.getAs<std::string>("output_column")),
      _min(archive.getAs<float>("min")),
      _max(archive.getAs<float>("max")),
      _binsize(archive.getAs<float>("binsize")),
      _numBins(archive.getAs<uint64_t>("num_bins")),
      _correctLabelRadius(static_cast<uint32_t>(archive.getAs<uint64_t>("correct_label_radius"))) {
  // This confirms the archive's "type" entry belongs to this class before the settings are
  // trusted.
  impl::checkSavedType(archive, "regression_binning");
  checkSettings();
}

void RegressionBinning::checkSettings() const {
  // The last bin is num_bins - 1 in 32 bits and num_bins the column's
  // dimension: 0 would wrap the one and refuse every label of the other.
  impl::checkModulus32(_numBins, "number of bins", "RegressionBinning");
}

ColumnMap RegressionBinning::apply(ColumnMap columns, State& /*state*/) const {
  auto input = columns.getValueColumn<float>(_inputColumn);
  // This is the highest valid bin. A value at exactly max would otherwise compute bin num_bins.
  const auto last = static_cast<uint32_t>(_numBins - 1);
  const uint32_t radius = _correctLabelRadius;

  std::vector<std::vector<uint32_t>> labels(input->numRows());
  parallelFor<size_t>(0, labels.size(), [&](size_t i) {
    const float value = input->value(i);
    const float clamped = value < _min ? _min : (value > _max ? _max : value);
    // For example, with min 0, max 10 and 5 bins, binsize is 2. The value 7.3 gives 3.65, which
    // truncates to bin 3, and a value of 10 gives 5.
    auto bin = static_cast<uint32_t>(impl::truncateToInt64((clamped - _min) / _binsize));
    // Clipping to the last bin puts a value equal to max into bin 4, not 5, in the example above.
    bin = std::min(bin, last);
    // Subtraction only happens when bin >= radius, so the unsigned value cannot wrap. For example,
    // bin 0 with radius 2 gives lo 0.
    const uint32_t lo = bin >= radius ? bin - radius : 0;
    // bin + radius computed at 64 bits, so a huge radius does not wrap.
    const auto hi = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{bin} + radius, last));
    // hi >= lo always holds here, so the reserve count is at least 1.
    labels[i].reserve(hi - lo + 1);
    // The counter is 64-bit, so the loop still ends when hi is 4294967295. For bin 3 and radius 1
    // this yields labels 2, 3, 4.
    for (uint64_t label = lo; label <= hi; label++) {
      labels[i].push_back(static_cast<uint32_t>(label));
    }
  });

  // Using dimension num_bins matches the checkSettings range, so every label is valid for the
  // column.
  columns.setColumn(_outputColumn, ArrayColumn<uint32_t>::make(std::move(labels), _numBins));
  return columns;
}

ar::ArchivePtr RegressionBinning::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("regression_binning"));
  map->set("input_column", ar::Value<std::string>::make(_inputColumn));
  map->set("output_column", ar::Value<std::string>::make(_outputColumn));
  map->set("min", ar::Value<float>::make(_min));
  map->set("max", ar::Value<float>::make(_max));
  // Saving binsize lets a loaded transform reproduce the exact same bins without recomputing the
  // division.
  map->set("binsize", ar::Value<float>::make(_binsize));
  map->set("num_bins", ar::Value<uint64_t>::make(_numBins));
  map->set("correct_label_radius", ar::Value<uint64_t>::make(_correctLabelRadius));
  return map;
}

}  // namespace velmora::data
