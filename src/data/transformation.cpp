/*
 * Supplies the base class's shared behaviour: a default buildExplanationMap that refuses, byte
 * serialisation that goes through the archive tree built by toArchive, and applyStateless.
 */
#include "data/transformation.hpp"

#include <sstream>
#include <stdexcept>

#include "archive/serialize.hpp"

namespace velmora::data {

Transformation::~Transformation() = default;

void Transformation::buildExplanationMap(const ColumnMap& /*input*/, State& /*state*/,
                                         ExplanationMap& /*explanations*/) const {
  throw std::runtime_error("RCA is not supported for this transformation.");
}

std::string Transformation::serialize() const {
  std::ostringstream bytes;
  ar::serialize(toArchive(), bytes);
  return bytes.str();
}

std::shared_ptr<Transformation> Transformation::deserialize(const std::string& bytes) {
  std::istringstream input(bytes);
  ar::ArchivePtr root = ar::deserialize(input);
  // The root's "type" key picks the class inside fromArchive.
  return fromArchive(*root);
}

ColumnMap Transformation::applyStateless(ColumnMap columns) const {
  // Anything apply records in this State is discarded when the call returns.
  State state;
  return apply(std::move(columns), state);
}

}  // namespace velmora::data
