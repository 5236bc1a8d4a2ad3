/*
 * Encodes text into sparse feature ids. Each text is optionally lowercased byte-wise, tokenised
 * and encoded, and each id is reduced modulo dim. TextTokenizer's apply writes the ids either as
 * they come or merged into ascending (index, count) pairs. Parallel ranges each reuse one
 * TextScratch, and buildExplanationMap repeats the same steps for row 0 without scratch, mapping
 * each index back to a word.
 */
#include "data/transformations/text_tokenizer.hpp"

#include <algorithm>
#include <stdexcept>

#include "data/impl/array_rows.hpp"
#include "data/impl/settings.hpp"
#include "dataset/text/text.hpp"
#include "dataset/text/token_encoding.hpp"
#include "module/parallel.hpp"

namespace velmora::data {

// Uses scratch for the lowered copy and the tokens, and appends the ids to out.
void encodeTextInto(std::string_view text, const dataset::TextTokenizer& tokenizer,
                    const dataset::TextEncoder& encoder, bool lowercase, uint32_t dim,
                    TextScratch& scratch, std::vector<uint32_t>& out) {
  if (lowercase) {
    scratch.lowered.resize(text.size());
    std::transform(text.begin(), text.end(), scratch.lowered.begin(), text::toLower);
    // text now views scratch.lowered, which stays valid only until the next call with the same
    // scratch.
    text = scratch.lowered;
  }
  // Cleared because the buffer carries the previous text's tokens.
  scratch.tokens.clear();
  tokenizer.tokenizeInto(text, scratch.tokens);
  // Only the newly appended ids are reduced, so ids already in out from earlier rows are left as
  // they are; with dim 1000, id 123456 becomes 456.
  const size_t first = out.size();
  encoder.encodeInto(scratch.tokens, out);
  for (size_t i = first; i < out.size(); i++) {
    out[i] %= dim;
  }
}

std::vector<uint32_t> encodeText(std::string_view text, const dataset::TextTokenizer& tokenizer,
                                 const dataset::TextEncoder& encoder, bool lowercase, uint32_t dim,
                                 TextScratch& scratch) {
  std::vector<uint32_t> indices;
  encodeTextInto(text, tokenizer, encoder, lowercase, dim, scratch, indices);
  return indices;
}

TextTokenizer::TextTokenizer(std::string inputColumn, std::string outputIndices,
                             std::optional<std::string> outputValues,
                             dataset::TextTokenizerPtr tokenizer, dataset::TextEncoderPtr encoder,
                             bool lowercase, uint64_t dim)
    : _inputColumn(std::move(inputColumn)),
      _outputIndices(std::move(outputIndices)),
      _outputValues(std::move(outputValues)),
      _tokenizer(std::move(tokenizer)),
      _encoder(std::move(encoder)),
      _lowercase(lowercase),
      _dim(dim) {
  checkSettings();
}

TextTokenizer::TextTokenizer(const ar::Archive& archive)
    : _inputColumn(archive.getAs<std::string>("input_column")),
      _outputIndices(archive.getAs<std::string>("output_indices")),
      _outputValues(archive.getOpt<std::string>("output_values")),
      _tokenizer(dataset::TextTokenizer::fromArchive(*archive.get("tokenizer"))),
      _encoder(dataset::TextEncoder::fromArchive(*archive.get("encoder"))),
      _lowercase(archive.getAs<bool>("lowercase")),
      _dim(archive.getAs<uint64_t>("dim")) {
  checkSettings();
}

// Both constructors call this, so archived settings are checked like built ones.
void TextTokenizer::checkSettings() const {
  if (!_tokenizer || !_encoder) {
    throw std::invalid_argument("TextTokenizer needs a tokenizer and an encoder.");
  }
  // Every feature id is reduced modulo dim as a 32-bit number.
  impl::checkModulus32(_dim, "dim", "TextTokenizer");
}

ColumnMap TextTokenizer::apply(ColumnMap columns, State& /*state*/) const {
  auto input = columns.getValueColumn<std::string>(_inputColumn);
  const size_t numRows = input->numRows();
  const auto dim = static_cast<uint32_t>(_dim);

  // A tokenizer or encoder that fails on a row fails the call after the
  // loop; no column is set then.
  if (!_outputValues) {
    // Ids are appended straight into the column's row buffer, and endRow closes each row. Repeats
    // and the encoder's order are kept.
    auto indices = impl::buildArrayColumn<uint32_t>(
        numRows, _dim, [&](size_t begin, size_t end, impl::RowWriter<uint32_t>& rows) {
          TextScratch scratch;
          for (size_t i = begin; i < end; i++) {
            encodeTextInto(input->view(i), *_tokenizer, *_encoder, _lowercase, dim, scratch,
                           rows.values());
            rows.endRow();
          }
        });
    columns.setColumn(_outputIndices, std::move(indices));
    return columns;
  }

  // Each row owns its slot in both vectors, so parallel ranges write without sharing.
  std::vector<std::vector<uint32_t>> indices(numRows);
  std::vector<std::vector<float>> values(numRows);
  parallelForRanges(numRows, [&](size_t begin, size_t end) {
    TextScratch scratch;
    for (size_t i = begin; i < end; i++) {
      std::vector<uint32_t> ids =
          encodeText(input->view(i), *_tokenizer, *_encoder, _lowercase, dim, scratch);
      const auto counted = token_encoding::sumRepeatedIndices(ids);
      indices[i].reserve(counted.size());
      values[i].reserve(counted.size());
      for (const auto& feature : counted) {
        indices[i].push_back(feature.index);
        values[i].push_back(feature.count);
      }
    }
  });

  columns.setColumn(_outputIndices, ArrayColumn<uint32_t>::make(std::move(indices), _dim));
  columns.setColumn(*_outputValues, ArrayColumn<float>::make(std::move(values)));
  return columns;
}

// This works on row 0 only and does not use scratch. The text is lowercased as apply does, so
// getResponsibleWord searches the same text the tokens came from.
void TextTokenizer::buildExplanationMap(const ColumnMap& input, State& /*state*/,
                                        ExplanationMap& explanations) const {
  const std::string text = input.getValueColumn<std::string>(_inputColumn)->value(0);
  const std::string lowered = _lowercase ? text::lower(text) : text;
  const auto dim = static_cast<uint32_t>(_dim);
  const std::vector<uint32_t> tokens = _tokenizer->tokenize(lowered);
  std::vector<uint32_t> indices = _encoder->encode(tokens);
  token_encoding::mod(indices, dim);

  for (uint32_t index : indices) {
    const uint32_t token = _encoder->explain(tokens, index, dim);
    const std::string word = _tokenizer->getResponsibleWord(lowered, token);
    const std::string& source = explanations.explainString(_inputColumn, text);
    explanations.store(_outputIndices, index, "word '" + word + "' from " + source);
  }
}

ar::ArchivePtr TextTokenizer::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("text_tokenizer"));
  map->set("input_column", ar::Value<std::string>::make(_inputColumn));
  map->set("output_indices", ar::Value<std::string>::make(_outputIndices));
  // The key is written only when set; the archive constructor reads it with getOpt, so its absence
  // reloads as no values column.
  if (_outputValues) {
    map->set("output_values", ar::Value<std::string>::make(*_outputValues));
  }
  map->set("tokenizer", _tokenizer->toArchive());
  map->set("encoder", _encoder->toArchive());
  map->set("lowercase", ar::Value<bool>::make(_lowercase));
  map->set("dim", ar::Value<uint64_t>::make(_dim));
  return map;
}

}  // namespace velmora::data
