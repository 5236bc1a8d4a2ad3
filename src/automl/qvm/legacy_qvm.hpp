#pragma once

// The old form of model files (class version 2): the backend written as a
// polymorphic object graph. Private to the facade and its tests.

#include <memory>

#include "automl/qvm/backend.hpp"

namespace velmora::serialization {
class BoundedBinaryInputArchive;
}

namespace velmora::automl::qvm {

// Reads the polymorphic backend that follows the file's version header.
std::unique_ptr<QVMBackend> readLegacyBackend(serialization::BoundedBinaryInputArchive& archive);

}  // namespace velmora::automl::qvm
