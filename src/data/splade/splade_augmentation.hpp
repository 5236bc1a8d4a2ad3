#pragma once

// Text expansion by a trained model: each text is tokenised with a WordPiece
// vocabulary, the model scores every vocabulary entry for the bag of token
// ids, and the best-scoring entries are written out as words in a new
// column. Not saveable: owners rebuild it from a SpladeConfig.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "data/transformation.hpp"

namespace velmora::dataset {
class WordpieceTokenizer;
}  // namespace velmora::dataset

namespace velmora::kesh {
class Model;
class KeshVector;
}  // namespace velmora::kesh

namespace velmora::data {

// The settings of a SpladeAugmentation; the model and the vocabulary are
// read from their paths.
struct SpladeConfig {
  // Loads the model file and the vocabulary; their errors reach the caller.
  SpladeConfig(std::string model_checkpoint, std::string tokenizer_vocab,
               std::optional<uint64_t> n_augmented_tokens = 100,
               std::optional<float> augmentation_frac = std::nullopt, bool filter_tokens = true,
               uint64_t batch_size = 4096, bool lowercase = true,
               std::optional<uint32_t> strong_sample_override = 7);

  // An archive tree Map: "model_checkpoint", "tokenizer_vocab",
  // "n_augmented_tokens" and "augmentation_frac" (when present),
  // "batch_size", "lowercase", "filter_tokens" and "strong_sample_override"
  // (when present).
  void save(std::ostream& output) const;
  // Reads what save wrote and loads both files again. Bytes without
  // "filter_tokens" (written before it was kept) give filter_tokens true and
  // strong_sample_override 7.
  static std::shared_ptr<SpladeConfig> load(std::istream& input);

  std::shared_ptr<kesh::Model> model;
  std::shared_ptr<dataset::WordpieceTokenizer> tokenizer;
  std::optional<uint64_t> n_augmented_tokens;
  std::optional<float> augmentation_frac;
  bool filter_tokens;
  uint64_t batch_size;
  std::optional<uint32_t> strong_sample_override;
  std::string model_checkpoint;
  std::string tokenizer_vocab;
  bool lowercase;
};

class SpladeAugmentation final : public Transformation {
 public:
  // Throws std::invalid_argument unless the model has one input and one
  // output, both of the vocabulary's size, and exactly one of
  // nAugmentedTokens and augmentationFrac is given.
  SpladeAugmentation(std::string inputColumn, std::string outputColumn,
                     std::shared_ptr<kesh::Model> model,
                     std::shared_ptr<dataset::WordpieceTokenizer> tokenizer,
                     std::optional<uint64_t> nAugmentedTokens,
                     std::optional<float> augmentationFrac, bool filterTokens,
                     uint64_t batchSize);
  SpladeAugmentation(std::string inputColumn, std::string outputColumn,
                     const SpladeConfig& config);

  // Sets outputColumn to the expansion of every text of inputColumn; draws
  // a progress bar on standard output.
  ColumnMap apply(ColumnMap columns, State& state) const final;
  // Throws std::runtime_error "toArchive is not supported for
  // SpladeAugmentation."
  ar::ArchivePtr toArchive() const final;

  // The k best vocabulary entries of one output row, weakest first, joined
  // by blanks (filtered to words of three or more ASCII letters when asked).
  std::string decodeTopTokens(const kesh::KeshVector& scores, uint32_t k) const;

  // The number of expansion tokens for a text of tokenCount tokens.
  uint32_t tokensToAdd(size_t tokenCount) const;

 private:
  std::string _inputColumn;
  std::string _outputColumn;
  std::shared_ptr<kesh::Model> _model;
  std::shared_ptr<dataset::WordpieceTokenizer> _tokenizer;
  std::optional<uint64_t> _nAugmentedTokens;
  std::optional<float> _augmentationFrac;
  bool _filterTokens;
  uint64_t _batchSize;
};

}  // namespace velmora::data
