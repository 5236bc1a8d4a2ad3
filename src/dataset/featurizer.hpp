#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dataset/columnar_inputs.hpp"
#include "kesh/nn/kesh_vector.hpp"
#include "module/exceptions.hpp"

namespace velmora::dataset {

// Turns batches of lines into vectors for a DatasetLoader: one vector list
// per output dataset (inputs, labels, ...), sample i of every list belonging
// together.
class Featurizer {
 public:
  virtual std::vector<std::vector<KeshVector>> featurize(const std::vector<std::string>& lines) = 0;

  virtual MapInputBatch convertToMapInputBatch(const std::vector<std::string>& /*lines*/,
                                               const std::string& /*outputColumnName*/,
                                               const std::string& /*inputColumnName*/,
                                               const std::string& /*header*/) {
    throw exceptions::NotImplemented("Cannot convert to MapInputBatch");
  }

  // Whether the first line of a source is a header.
  virtual bool expectsHeader() const { return false; }
  virtual void processHeader(const std::string& /*header*/) {}

  virtual size_t getNumDatasets() = 0;

  virtual ~Featurizer() = default;

  virtual std::vector<uint32_t> getDimensions() {
    throw exceptions::NotImplemented("Cannot get the dimensions for this featurizer");
  }
};

using FeaturizerPtr = std::shared_ptr<Featurizer>;

}  // namespace velmora::dataset
