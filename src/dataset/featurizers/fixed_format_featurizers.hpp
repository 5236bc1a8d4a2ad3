#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dataset/featurizer.hpp"

namespace velmora::dataset {

// Click-through lines: a label, m numerical columns, then any number of
// categorical ids. Datasets: numerical (dense, ln(1 + x)), categorical
// (sparse ids), labels. Lines may hold more categorical columns than the
// stated maximum.
class ClickThroughFeaturizer final : public Featurizer {
 public:
  ClickThroughFeaturizer(uint32_t maxNumNumericalFeatures, uint32_t maxCategoricalFeatures,
                         char delimiter);

  // Throws std::invalid_argument for a line without at least one
  // categorical column.
  std::vector<std::vector<KeshVector>> featurize(const std::vector<std::string>& lines) final;
  size_t getNumDatasets() final { return 3; }

 private:
  uint32_t _numNumericalFeatures;
  char _delimiter;
};

// SVM-style lines: comma-separated labels, a separator, then index:value
// pairs. Datasets: data, labels.
class SvmFeaturizer final : public Featurizer {
 public:
  explicit SvmFeaturizer(bool softmaxForMulticlass) : _softmaxForMulticlass(softmaxForMulticlass) {}

  // A line that ends right after its labels has no features; a feature
  // index without a value is refused (std::invalid_argument).
  std::vector<std::vector<KeshVector>> featurize(const std::vector<std::string>& lines) final;
  size_t getNumDatasets() final { return 2; }

 private:
  bool _softmaxForMulticlass;
};

}  // namespace velmora::dataset
