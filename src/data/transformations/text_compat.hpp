#pragma once

// A text column to exactly the features the block featurisation gave a text
// that was the first block of a hashed feature vector: the text block's
// steps (lowercase, tokenize, encode, reduce modulo the block's dimension,
// merge repeats into counts), then the re-hash of every block index into the
// model's input range. Lets a model trained on block features read columns.

#include <cstdint>
#include <string>

#include "data/transformation.hpp"
#include "dataset/text/text_encoder.hpp"
#include "dataset/text/text_tokenizer.hpp"

namespace velmora::data {

class TextCompat final : public Transformation {
 public:
  // Throws std::invalid_argument for an encoding dim outside 1 ..
  // 4294967295, a hash range of 0 and a missing tokenizer or encoder.
  TextCompat(std::string inputColumn, std::string outputIndices, std::string outputValues,
             dataset::TextTokenizerPtr tokenizer, dataset::TextEncoderPtr encoder, bool lowercase,
             uint64_t encodingDim, uint64_t hashRange);
  explicit TextCompat(const ar::Archive& archive);
  // Only for loading the old binary form.
  TextCompat() = default;

  ColumnMap apply(ColumnMap columns, State& state) const final;
  ar::ArchivePtr toArchive() const final;

  const std::string& inputColumn() const { return _inputColumn; }

  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  void checkSettings() const;

  std::string _inputColumn;
  std::string _outputIndices;
  std::string _outputValues;
  dataset::TextTokenizerPtr _tokenizer;
  dataset::TextEncoderPtr _encoder;
  bool _lowercase = false;
  uint64_t _encodingDim = 0;
  uint64_t _hashRange = 0;
};

}  // namespace velmora::data
