#pragma once

// The interface of every step that turns columns into other columns, and the
// registry that rebuilds any saved transformation from its archive.

#include <concepts>
#include <memory>
#include <string>

#include "archive/archive.hpp"
#include "data/column_map.hpp"
#include "data/explanation_map.hpp"
#include "data/state.hpp"

namespace velmora::data {

class Transformation {
 public:
  // The columns with this transformation's outputs added or replaced. May
  // read and grow `state`. Callers move the columns in.
  virtual ColumnMap apply(ColumnMap columns, State& state) const = 0;
  virtual ~Transformation();
  // Fills `explanations` with the origin of every output this step derives
  // from `input` (a single row): the source column and the input value it
  // stems from. The default is for steps without such support and throws
  // std::runtime_error "RCA is not supported for this transformation."
  virtual void buildExplanationMap(const ColumnMap& input, State& state,
                                   ExplanationMap& explanations) const;
  // A new Map with "type" (the class's registry key) and the settings.
  virtual ar::ArchivePtr toArchive() const = 0;

  // Rebuilds the transformation named by the Map's "type"; an unknown type
  // throws std::runtime_error "Invalid transformation type '<type>' in
  // fromArchive."
  static std::shared_ptr<Transformation> fromArchive(const ar::Archive& archive);

  // toArchive in the archive tree's byte form (may hold zero bytes).
  std::string serialize() const;
  // The inverse of serialize.
  static std::shared_ptr<Transformation> deserialize(const std::string& bytes);

  // apply with a fresh, empty State that is dropped afterwards.
  ColumnMap applyStateless(ColumnMap columns) const;
};

using TransformationPtr = std::shared_ptr<Transformation>;

// The base's part of the old binary form of every transformation is empty.
// Constrained to the exact base so that it never also matches a subclass
// that has serialisation functions of its own.
template <class Archive, class T>
  requires std::same_as<T, Transformation>
void serialize(Archive& /*archive*/, T& /*transformation*/) {}

}  // namespace velmora::data
