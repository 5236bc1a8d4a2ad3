#pragma once

// A text column to sparse features: each text is lowercased (byte-wise, when
// asked), split into tokens, encoded into feature ids and reduced modulo the
// output dimension. Optionally repeats are merged into counts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/transformation.hpp"
#include "dataset/text/text_encoder.hpp"
#include "dataset/text/text_tokenizer.hpp"

namespace velmora::data {

// Buffers that encodeText reuses from one text to the next (one per thread),
// so a row allocates only the ids it returns.
struct TextScratch {
  std::string lowered;
  std::vector<uint32_t> tokens;
};

// The feature ids of one text, in the encoder's order, each modulo `dim`.
std::vector<uint32_t> encodeText(std::string_view text, const dataset::TextTokenizer& tokenizer,
                                 const dataset::TextEncoder& encoder, bool lowercase, uint32_t dim,
                                 TextScratch& scratch);
// The same ids appended to `out`.
void encodeTextInto(std::string_view text, const dataset::TextTokenizer& tokenizer,
                    const dataset::TextEncoder& encoder, bool lowercase, uint32_t dim,
                    TextScratch& scratch, std::vector<uint32_t>& out);

class TextTokenizer final : public Transformation {
 public:
  // Without `outputValues` the indices keep their repeats; with it each row
  // holds every index once (ascending) and the values column its count.
  // Throws std::invalid_argument for a dim outside 1 .. 4294967295 and for a
  // missing tokenizer or encoder.
  TextTokenizer(std::string inputColumn, std::string outputIndices,
                std::optional<std::string> outputValues, dataset::TextTokenizerPtr tokenizer,
                dataset::TextEncoderPtr encoder, bool lowercase, uint64_t dim);
  explicit TextTokenizer(const ar::Archive& archive);
  // Only for loading the old binary form.
  TextTokenizer() = default;

  ColumnMap apply(ColumnMap columns, State& state) const final;
  // "word '<word>' from <explanation of the text>" for every index; only
  // unigram encoders can explain.
  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;
  ar::ArchivePtr toArchive() const final;

  const std::string& inputColumn() const { return _inputColumn; }
  const dataset::TextTokenizerPtr& tokenizer() const { return _tokenizer; }
  const dataset::TextEncoderPtr& encoder() const { return _encoder; }
  bool lowercase() const { return _lowercase; }
  uint64_t dim() const { return _dim; }

  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  void checkSettings() const;

  std::string _inputColumn;
  std::string _outputIndices;
  std::optional<std::string> _outputValues;
  dataset::TextTokenizerPtr _tokenizer;
  dataset::TextEncoderPtr _encoder;
  bool _lowercase = false;
  uint64_t _dim = 0;
};

}  // namespace velmora::data
