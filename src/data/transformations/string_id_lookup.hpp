#pragma once

// Strings (or the items of delimited strings) to dense ids through a
// vocabulary kept in the State under a key, so that ids survive between
// loads, are saved with the State and can be shared by lookups that name the
// same key.

#include <cstdint>
#include <optional>
#include <string>

#include "data/transformation.hpp"

namespace velmora::data {

class StringIDLookup final : public Transformation {
 public:
  // `maxVocabSize` bounds a vocabulary this lookup creates and is the output
  // column's dimension; a vocabulary already in the State keeps its own
  // bound.
  StringIDLookup(std::string inputColumn, std::string outputColumn, std::string vocabKey,
                 std::optional<uint64_t> maxVocabSize, std::optional<char> delimiter);
  explicit StringIDLookup(const ar::Archive& archive);
  // Only for loading the old binary form.
  StringIDLookup() = default;

  ColumnMap apply(ColumnMap columns, State& state) const final;
  // "item '<item>' from <explanation of the value>" under every id. Gives
  // strings the vocabulary has not seen an id.
  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;
  ar::ArchivePtr toArchive() const final;

  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  std::string _inputColumn;
  std::string _outputColumn;
  std::string _vocabKey;
  std::optional<uint64_t> _maxVocabSize;
  std::optional<char> _delimiter;
};

}  // namespace velmora::data
