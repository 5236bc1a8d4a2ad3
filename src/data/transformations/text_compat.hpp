#pragma once

// Reproduces, from a text column, the exact features the older block-based
// featuriser produced when that text sat in the leading block of a hashed
// input vector. It repeats that block's processing (optional lowercasing,
// tokenising, encoding, taking indices modulo the block dimension, folding
// duplicate indices into counts) and then hashes each resulting index once
// more into the model's input range. This way a model that was trained on
// block features can be fed from columns.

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
