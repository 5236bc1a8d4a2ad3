#pragma once

// A decimal column to the token column of equal-width bins: values below
// `min` go into bin 0, values at or above `max` into the last bin.

#include <cstdint>
#include <string>

#include "data/transformation.hpp"

namespace velmora::data {

class BinningTransformation final : public Transformation {
 public:
  // Throws std::invalid_argument for a bin size of 0 (the divisor of every
  // bin).
  BinningTransformation(std::string inputColumn, std::string outputColumn, float min, float max,
                        float binsize, uint32_t numBins);
  explicit BinningTransformation(const ar::Archive& archive);
  // Only for loading the old binary form.
  BinningTransformation() = default;

  ColumnMap apply(ColumnMap columns, State& state) const final;
  // The bin is explained by the input's own explanation, unchanged.
  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;
  ar::ArchivePtr toArchive() const final;

  uint32_t bin(float value) const;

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
  uint32_t _numBins = 0;
};

}  // namespace velmora::data
