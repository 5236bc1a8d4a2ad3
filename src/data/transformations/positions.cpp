/*
 * Folds each token's position into the token id, so that one token at different places of a
 * sequence becomes different features. HashPositionTransform hashes the pair (position, token)
 * into [0, dim). OffsetPositionTransform gives each position its own block of D ids, where D is
 * the input dimension; every position from max_tokens - 1 onward shares the last block. Both write
 * one output token per input token in the same order, which lets explainPositions pair output i
 * with input i. Both also build their archives through positionArchive, differing only in type
 * name and size key.
 */
#include "data/transformations/positions.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "data/impl/settings.hpp"
#include "dataset/text/token_encoding.hpp"
#include "module/parallel.hpp"

namespace velmora::data {

namespace {

// Applies `transformation` to a copy of the one-row input and explains
// output token i by input token i and its position; a later position wins.
void explainPositions(const Transformation& transformation, const std::string& inputColumn,
                      const std::string& outputColumn, const ColumnMap& input, State& state,
                      ExplanationMap& explanations) {
  const ColumnMap output = transformation.apply(input, state);
  // Only row 0 is explained, because the explanation input is expected to hold a single row.
  auto inputRow = input.getArrayColumn<uint32_t>(inputColumn)->row(0);
  auto outputRow = output.getArrayColumn<uint32_t>(outputColumn)->row(0);
  for (size_t i = 0; i < outputRow.size(); i++) {
    // The stored text starts from whatever explanation earlier steps recorded for the input token,
    // so explanations chain along the pipeline.
    explanations.store(outputColumn, outputRow[i],
                       explanations.explain(inputColumn, inputRow[i]) + " at position " +
                           std::to_string(i));
  }
}

// sizeKey is "dim" for the hashed form and "max_tokens" for the offset form, and each archive
// constructor reads back its own key.
ar::ArchivePtr positionArchive(const std::string& type, const std::string& inputColumn,
                               const std::string& outputColumn, const std::string& sizeKey,
                               uint64_t size) {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make(type));
  map->set("input_column", ar::Value<std::string>::make(inputColumn));
  map->set("output_column", ar::Value<std::string>::make(outputColumn));
  map->set(sizeKey, ar::Value<uint64_t>::make(size));
  return map;
}

}  // namespace

// --- HashPositionTransform ---------------------------------------------------

HashPositionTransform::HashPositionTransform(std::string inputColumn, std::string outputColumn,
                                             uint32_t dim)
    : _inputColumn(std::move(inputColumn)), _outputColumn(std::move(outputColumn)), _dim(dim) {
  // checkModulus32 guards the `hash % _dim` in apply against a dim of 0.
  checkSettings();
}

HashPositionTransform::HashPositionTransform(const ar::Archive& archive)
    : _inputColumn(archive.getAs<std::string>("input_column")),
      _outputColumn(archive.getAs<std::string>("output_column")),
      _dim(archive.getAs<uint64_t>("dim")) {
  // Loaded archives go through the same check, with dim read as a 64-bit value.
  checkSettings();
}

void HashPositionTransform::checkSettings() const {
  impl::checkModulus32(_dim, "dim", "HashPositionTransform");
}

ColumnMap HashPositionTransform::apply(ColumnMap columns, State& /*state*/) const {
  auto input = columns.getArrayColumn<uint32_t>(_inputColumn);
  std::vector<std::vector<uint32_t>> output(input->numRows());
  parallelFor<size_t>(0, output.size(), [&](size_t row) {
    auto tokens = input->row(row);
    // Reserving the token count keeps one output per input token, which the explanation's index
    // pairing needs.
    output[row].reserve(tokens.size());
    for (size_t position = 0; position < tokens.size(); position++) {
      const uint32_t hash =
          token_encoding::combineHashes(static_cast<uint32_t>(position), tokens[position]);
      // The modulus puts every output in [0, _dim), which matches the dimension given to the
      // output column.
      output[row].push_back(static_cast<uint32_t>(hash % _dim));
    }
  });
  columns.setColumn(_outputColumn, ArrayColumn<uint32_t>::make(std::move(output), _dim));
  return columns;
}

void HashPositionTransform::buildExplanationMap(const ColumnMap& input, State& state,
                                                ExplanationMap& explanations) const {
  explainPositions(*this, _inputColumn, _outputColumn, input, state, explanations);
}

ar::ArchivePtr HashPositionTransform::toArchive() const {
  return positionArchive("hashed_position", _inputColumn, _outputColumn, "dim", _dim);
}

// --- OffsetPositionTransform -------------------------------------------------

OffsetPositionTransform::OffsetPositionTransform(std::string inputColumn, std::string outputColumn,
                                                 uint32_t maxTokens)
    : _inputColumn(std::move(inputColumn)),
      _outputColumn(std::move(outputColumn)),
      _maxTokens(maxTokens) {}

OffsetPositionTransform::OffsetPositionTransform(const ar::Archive& archive)
    : _inputColumn(archive.getAs<std::string>("input_column")),
      _outputColumn(archive.getAs<std::string>("output_column")),
      _maxTokens(archive.getAs<uint64_t>("max_tokens")) {}

ColumnMap OffsetPositionTransform::apply(ColumnMap columns, State& /*state*/) const {
  auto input = columns.getArrayColumn<uint32_t>(_inputColumn);
  // D is required because it is the width of each position's block of ids.
  if (!input->dim()) {
    throw std::invalid_argument("OffsetPositionTransform: input column must have a dimension.");
  }
  const uint64_t dim = *input->dim();
  // The largest token is dim * max_tokens - 1; beyond 32 bits tokens of one
  // position would wrap onto another's.
  constexpr uint64_t kTokenSpace = 4294967296ULL;
  // For example, D = 65536 and max_tokens = 65536 pass, since the largest token is 2^32 - 1.
  // Raising max_tokens to 65537 fails, because 65537 > 2^32 / 65536. A max_tokens of 0 skips the
  // check.
  if (_maxTokens != 0 && (dim > kTokenSpace || (dim != 0 && _maxTokens > kTokenSpace / dim))) {
    throw std::invalid_argument("OffsetPositionTransform: input dimension " + std::to_string(dim) +
                                " times max_tokens " + std::to_string(_maxTokens) +
                                " is more than 32-bit tokens can hold.");
  }
  // With max_tokens 0, lastBlock is 0 and every token passes through unshifted.
  const uint64_t lastBlock = _maxTokens == 0 ? 0 : _maxTokens - 1;

  std::vector<std::vector<uint32_t>> output(input->numRows());
  parallelFor<size_t>(0, output.size(), [&](size_t row) {
    auto tokens = input->row(row);
    output[row].reserve(tokens.size());
    for (size_t position = 0; position < tokens.size(); position++) {
      // For example, with D = 10, max_tokens = 3 and tokens [4, 4, 4, 4], the blocks are 0, 1, 2,
      // 2 and the output is [4, 14, 24, 24].
      const uint64_t block = std::min<uint64_t>(position, lastBlock);
      // The sum is formed at 64 bits. The check above keeps it within 32 bits as long as every
      // input token is below D.
      output[row].push_back(static_cast<uint32_t>(block * dim + tokens[position]));
    }
  });
  // The output dimension D * max_tokens covers every block, including the shared last one.
  columns.setColumn(_outputColumn, ArrayColumn<uint32_t>::make(std::move(output), dim * _maxTokens));
  return columns;
}

void OffsetPositionTransform::buildExplanationMap(const ColumnMap& input, State& state,
                                                  ExplanationMap& explanations) const {
  explainPositions(*this, _inputColumn, _outputColumn, input, state, explanations);
}

ar::ArchivePtr OffsetPositionTransform::toArchive() const {
  // The type name "encode_position" is what Transformation::fromArchive needs to rebuild this
  // class.
  return positionArchive("encode_position", _inputColumn, _outputColumn, "max_tokens",
                         _maxTokens);
}

}  // namespace velmora::data
