#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dataset/featurizer.hpp"
#include "hashing/legacy_serialization.hpp"
#include "kesh/nn/tensor.hpp"

namespace velmora::dataset {

// JSON lines of token ids ("target", optional "context" and "prompt") into
// next-token samples of five vectors: the prompt, three encodings of the
// tokens before the predicted position, and the label.
class TextGenerationFeaturizer final : public Featurizer {
 public:
  // The padded window is built in full, for every sample and for every
  // candidate at every generation step, so its length is bounded; the other
  // two lengths only cap windows whose length comes from the data.
  static constexpr uint32_t kMaxPaddedContextLength = uint32_t{1} << 20;

  // Throws std::invalid_argument for a padded context length above
  // kMaxPaddedContextLength.
  TextGenerationFeaturizer(uint32_t unigramContextLength, uint32_t pairgramContextLength,
                           uint32_t paddedContextLength, uint32_t vocabSize,
                           bool includePosition, bool featurizeInWindows);

  static std::shared_ptr<TextGenerationFeaturizer> make(
      uint32_t unigramContextLength, uint32_t pairgramContextLength, uint32_t paddedContextLength,
      uint32_t vocabSize, bool includePosition, bool featurizeInWindows) {
    return std::make_shared<TextGenerationFeaturizer>(unigramContextLength, pairgramContextLength,
                                                      paddedContextLength, vocabSize,
                                                      includePosition, featurizeInWindows);
  }

  // Datasets: prompts, unigram windows, pairgram windows, padded windows,
  // labels.
  std::vector<std::vector<KeshVector>> featurize(const std::vector<std::string>& lines) final;
  size_t getNumDatasets() final { return 5; }
  // Always throws std::runtime_error.
  std::vector<uint32_t> getDimensions() final;

  // The model inputs for generating after each sequence: (prompt when dims
  // has four entries,) unigram, pairgram and padded windows, as tensors.
  kesh::TensorList featurizeInferenceSample(const std::vector<uint32_t>& prompt,
                                            const std::vector<std::vector<uint32_t>>& sequences,
                                            const std::vector<uint32_t>& dims) const;

  // Encodings of the window tokens[start, end).
  KeshVector unigramContext(const std::vector<uint32_t>& tokens, size_t start, size_t end) const;
  KeshVector pairgramContext(const std::vector<uint32_t>& tokens, size_t start, size_t end) const;
  KeshVector paddedContext(const std::vector<uint32_t>& tokens, size_t start, size_t end) const;

 private:
  TextGenerationFeaturizer() = default;
  VELMORA_LEGACY_CEREAL_MEMBERS

  void checkLengths() const;

  // The samples of one line, as five vectors each.
  std::vector<std::vector<KeshVector>> featurizeLine(const std::string& line) const;
  std::vector<KeshVector> sample(const KeshVector& prompt, const std::vector<uint32_t>& tokens,
                                 size_t start, size_t target) const;

  uint32_t _unigramContextLength = 0;
  uint32_t _pairgramContextLength = 0;
  uint32_t _paddedContextLength = 0;
  uint32_t _vocabSize = 0;
  bool _includePosition = false;
  bool _featurizeInWindows = false;
};

}  // namespace velmora::dataset
