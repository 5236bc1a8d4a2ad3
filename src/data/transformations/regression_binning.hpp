#pragma once

// Turns a real-valued target into classification labels, which lets a
// classification model be trained on regression data. The range [min, max]
// is divided into num_bins bins of equal width; a value (clamped into the
// range first) falls into one bin, and the row is labelled with that bin
// plus up to correct_label_radius neighbouring bins below and above it,
// clipped to the valid bin indices.

#include <cstdint>
#include <string>

#include "data/transformation.hpp"

namespace velmora::data {

class RegressionBinning final : public Transformation {
 public:
  // binsize = (max - min) / numBins. Throws std::invalid_argument "min must
  // be < max in RegressionBinning." and for a bin count outside 1 ..
  // 4294967295.
  RegressionBinning(std::string inputColumn, std::string outputColumn, float min, float max,
                    uint64_t numBins, uint32_t correctLabelRadius);
  // Reads binsize rather than recomputing it.
  explicit RegressionBinning(const ar::Archive& archive);
  // Only for loading the old binary form.
  RegressionBinning() = default;

  ColumnMap apply(ColumnMap columns, State& state) const final;
  ar::ArchivePtr toArchive() const final;

  float min() const { return _min; }
  float binsize() const { return _binsize; }
  uint64_t numBins() const { return _numBins; }

  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  void checkSettings() const;

  std::string _inputColumn;
  std::string _outputColumn;
  float _min = 0;
  float _max = 0;
  float _binsize = 0;
  uint64_t _numBins = 0;
  uint32_t _correctLabelRadius = 0;
};

}  // namespace velmora::data
