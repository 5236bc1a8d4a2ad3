#pragma once

// The old form of model files (class version 2): the backend written as a
// polymorphic object graph. Private to the facade and its tests; nothing a
// user calls writes this form.

#include <iosfwd>
#include <memory>

#include "automl/qvm/backend.hpp"

namespace cereal {
class BinaryOutputArchive;
}

namespace velmora::serialization {
class BoundedBinaryInputArchive;
}

namespace velmora::automl::qvm {

// Reads the polymorphic backend that follows the file's version header.
std::unique_ptr<QVMBackend> readLegacyBackend(serialization::BoundedBinaryInputArchive& archive);

// Writes `backend` as the polymorphic record readLegacyBackend reads. Only
// the backends that have an old form can be written (the classifier,
// regression, sequence, query-reformulation and both extreme-classification
// backends); any other throws std::invalid_argument.
void writeLegacyBackend(cereal::BinaryOutputArchive& archive, const QVMBackend& backend);

// A whole old model file: class version 2, the build version string, then
// the backend as writeLegacyBackend writes it. QVM::load reads it back.
void writeLegacyModelFile(std::ostream& output, const QVMBackend& backend);

}  // namespace velmora::automl::qvm
