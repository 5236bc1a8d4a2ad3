/*
 * Turns a text column into counted sparse features that match the older hashed layout. Each text
 * is run through encodeText with encoding_dim, repeats are merged into (index, count) pairs, and
 * each index is hashed together with segment 1 and reduced modulo hash_range. Rows are processed
 * in parallel ranges, and each row writes only its own slots.
 */
#include "data/transformations/text_compat.hpp"

#include <stdexcept>
#include <vector>

#include "data/impl/settings.hpp"
#include "data/transformations/text_tokenizer.hpp"
#include "dataset/text/token_encoding.hpp"
#include "module/parallel.hpp"

namespace velmora::data {

namespace {

// The hashed feature vector numbered its segments from 1; the text block was
// the first.
constexpr uint32_t kFirstSegment = 1;

}  // namespace

TextCompat::TextCompat(std::string inputColumn, std::string outputIndices, std::string outputValues,
                       dataset::TextTokenizerPtr tokenizer, dataset::TextEncoderPtr encoder,
                       bool lowercase, uint64_t encodingDim, uint64_t hashRange)
    : _inputColumn(std::move(inputColumn)),
      _outputIndices(std::move(outputIndices)),
      _outputValues(std::move(outputValues)),
      _tokenizer(std::move(tokenizer)),
      _encoder(std::move(encoder)),
      _lowercase(lowercase),
      _encodingDim(encodingDim),
      _hashRange(hashRange) {
  checkSettings();
}

TextCompat::TextCompat(const ar::Archive& archive)
    : _inputColumn(archive.getAs<std::string>("input_column")),
      _outputIndices(archive.getAs<std::string>("output_indices")),
      _outputValues(archive.getAs<std::string>("output_values")),
      _tokenizer(dataset::TextTokenizer::fromArchive(*archive.get("tokenizer"))),
      _encoder(dataset::TextEncoder::fromArchive(*archive.get("encoder"))),
      _lowercase(archive.getAs<bool>("lowercase")),
      _encodingDim(archive.getAs<uint64_t>("encoding_dim")),
      _hashRange(archive.getAs<uint64_t>("hash_range")) {
  checkSettings();
}

// Both constructors call this, so a loaded archive is held to the same limits as a built one.
void TextCompat::checkSettings() const {
  if (!_tokenizer || !_encoder) {
    throw std::invalid_argument("TextCompat needs a tokenizer and an encoder.");
  }
  impl::checkModulus32(_encodingDim, "encoding dim", "TextCompat");
  impl::checkPositive(_hashRange, "hash range", "TextCompat");
}

ColumnMap TextCompat::apply(ColumnMap columns, State& /*state*/) const {
  auto input = columns.getValueColumn<std::string>(_inputColumn);
  const size_t numRows = input->numRows();
  // The cast is lossless because checkSettings keeps encodingDim within 32 bits.
  const auto encodingDim = static_cast<uint32_t>(_encodingDim);

  std::vector<std::vector<uint32_t>> indices(numRows);
  std::vector<std::vector<float>> values(numRows);
  // A tokenizer or encoder that fails on a row fails the call after the
  // loop; no column is set then.
  parallelForRanges(numRows, [&](size_t begin, size_t end) {
    // One scratch per range, so threads never share buffers.
    TextScratch scratch;
    for (size_t i = begin; i < end; i++) {
      std::vector<uint32_t> ids =
          encodeText(input->view(i), *_tokenizer, *_encoder, _lowercase, encodingDim, scratch);
      const auto counted = token_encoding::sumRepeatedIndices(ids);
      indices[i].reserve(counted.size());
      values[i].reserve(counted.size());
      for (const auto& feature : counted) {
        // The uint64 widening keeps a hash_range above 2^32 from being truncated. The result is at
        // most rehashed, so the cast back to 32 bits is lossless.
        const uint32_t rehashed = token_encoding::combineHashes(feature.index, kFirstSegment);
        indices[i].push_back(static_cast<uint32_t>(uint64_t{rehashed} % _hashRange));
        values[i].push_back(feature.count);
      }
    }
  });

  columns.setColumn(_outputIndices, ArrayColumn<uint32_t>::make(std::move(indices), _hashRange));
  columns.setColumn(_outputValues, ArrayColumn<float>::make(std::move(values)));
  return columns;
}

ar::ArchivePtr TextCompat::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("text_compat"));
  map->set("input_column", ar::Value<std::string>::make(_inputColumn));
  map->set("output_indices", ar::Value<std::string>::make(_outputIndices));
  map->set("output_values", ar::Value<std::string>::make(_outputValues));
  map->set("tokenizer", _tokenizer->toArchive());
  map->set("encoder", _encoder->toArchive());
  map->set("lowercase", ar::Value<bool>::make(_lowercase));
  map->set("encoding_dim", ar::Value<uint64_t>::make(_encodingDim));
  map->set("hash_range", ar::Value<uint64_t>::make(_hashRange));
  return map;
}

}  // namespace velmora::data
