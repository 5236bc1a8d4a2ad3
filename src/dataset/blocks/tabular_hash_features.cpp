/*
 * Hashes each non-empty cell of a list of tabular columns into a token salted per column.
 * Categorical cells use a word hash and numeric cells use their bin number. Without pairgrams,
 * each token modulo the output range is a feature. With pairgrams, every pair of tokens, including
 * each token with itself, is combined. outputs() feeds both buildSegment, which counts the
 * indices, and explainIndex, which maps an index back to its column or column pair.
 */
#include "dataset/blocks/tabular_hash_features.hpp"

#include <cmath>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <unordered_map>

#include "dataset/text/token_encoding.hpp"

namespace velmora::dataset {

namespace {

// A fixed seed gives every instance the same salt sequence, so a column at a given position always
// gets the same salt across runs.
constexpr uint32_t kSaltSeed = 2948;

// Beyond this a double has no integer conversion to int64_t.
constexpr double kInt64Limit = 9223372036854775807.0;

}  // namespace

TabularHashFeatures::TabularHashFeatures(std::vector<TabularColumn> columns, uint32_t outputRange,
                                         bool withPairgrams)
    : _columns(std::move(columns)), _outputRange(outputRange), _withPairgrams(withPairgrams) {
  std::mt19937 generator(kSaltSeed);
  _salts.reserve(_columns.size());
  // Column c gets the (c+1)-th draw, so salts depend on column order.
  for (size_t i = 0; i < _columns.size(); i++) {
    _salts.push_back(static_cast<uint32_t>(generator()));
  }
  checkSettings();
}

void TabularHashFeatures::checkSettings() const {
  if (_outputRange == 0) {
    throw std::invalid_argument("The output range of tabular hash features must be positive.");
  }
}

std::vector<ColumnIdentifier*> TabularHashFeatures::concreteBlockColumnIdentifiers() {
  std::vector<ColumnIdentifier*> identifiers;
  identifiers.reserve(_columns.size());
  for (auto& column : _columns) {
    identifiers.push_back(&column.identifier);
  }
  return identifiers;
}

uint32_t TabularHashFeatures::bin(const TabularColumn& column, const std::string& cell) const {
  // Text that is not numeric parses to 0, and NaN is also treated as 0.
  double value = std::strtod(cell.c_str(), nullptr);
  if (std::isnan(value)) {
    value = 0;
  }
  // range, num_bins and binsize must be set for numeric columns; otherwise value() throws
  // std::bad_optional_access.
  const auto& [min, max] = column.range.value();
  if (value < min) {
    return 0;
  }
  if (value >= max) {
    return column.num_bins.value() - 1;
  }
  // With range [0, 10) and binsize 2, a value of 3.1 gives round(1.55) = 2, and 10 or more gives
  // num_bins - 1.
  const double binsize = column.binsize.value();
  // Avoids a division by zero.
  if (binsize == 0) {
    return 0;
  }
  // Kept within the range of int64_t so the conversion is defined.
  double quotient = std::round((value - min) / binsize);
  // The negated comparison also sends an infinite or NaN quotient to 0.
  if (!(std::abs(quotient) < kInt64Limit)) {
    quotient = 0;
  }
  return static_cast<uint32_t>(static_cast<int64_t>(quotient));
}

std::vector<TabularHashFeatures::Output> TabularHashFeatures::outputs(
    ColumnarInputSample& row) const {
  std::vector<uint32_t> tokens;
  // Token to the column that produced it last.
  std::unordered_map<uint32_t, size_t> tokenColumn;
  for (size_t c = 0; c < _columns.size(); c++) {
    const TabularColumn& column = _columns[c];
    const std::string cell = row.column(column.identifier);
    // Empty cells give no token and therefore appear in no pair.
    if (cell.empty()) {
      continue;
    }
    uint32_t value = 0;
    switch (column.type) {
      case TabularDataType::Categorical:
        value = token_encoding::hashWord(cell);
        break;
      case TabularDataType::Numeric:
        value = bin(column, cell);
        break;
      default:
        throw std::invalid_argument("Column type was expected to be numeric or categorical.");
    }
    const uint32_t token = token_encoding::combineHashes(value, _salts[c]);
    tokens.push_back(token);
    // If two columns yield the same token, the later column is kept, and explanations name it.
    tokenColumn[token] = c;
  }

  std::vector<Output> result;
  if (!_withPairgrams) {
    result.reserve(tokens.size());
    for (uint32_t token : tokens) {
      result.push_back({token % _outputRange, tokenColumn[token], tokenColumn[token]});
    }
    return result;
  }
  // n tokens give n(n+1)/2 outputs; for example, 3 tokens give 3 self-pairs plus 3 cross pairs,
  // which is 6.
  result.reserve(tokens.size() * (tokens.size() + 1) / 2);
  for (size_t i = 0; i < tokens.size(); i++) {
    for (size_t j = 0; j <= i; j++) {
      const uint32_t index = token_encoding::combineHashes(tokens[j], tokens[i]) % _outputRange;
      result.push_back({index, tokenColumn[tokens[j]], tokenColumn[tokens[i]]});
    }
  }
  return result;
}

void TabularHashFeatures::buildSegment(ColumnarInputSample& row, SegmentedFeatureVector& vec) {
  std::vector<uint32_t> indices;
  for (const Output& output : outputs(row)) {
    indices.push_back(output.index);
  }
  for (const auto& feature : token_encoding::sumRepeatedIndices(indices)) {
    vec.addSparseFeatureToSegment(feature.index, feature.count);
  }
}

Explanation TabularHashFeatures::explainIndex(uint32_t indexWithinBlock,
                                              ColumnarInputSample& row) {
  ColumnIdentifier first;
  ColumnIdentifier second;
  // No break, so the last matching output decides the columns.
  for (const Output& output : outputs(row)) {
    if (output.index == indexWithinBlock) {
      first = _columns[output.firstColumn].identifier;
      second = _columns[output.secondColumn].identifier;
    }
  }
  Explanation explanation;
  // Self-pairs and outputs without pairgrams have equal columns and report one name and cell;
  // cross pairs join names and cells with commas.
  if (first == second) {
    explanation.column_name = first.name();
    explanation.keyword = row.column(first);
  } else {
    explanation.column_name = first.name() + "," + second.name();
    explanation.keyword = row.column(first) + "," + row.column(second);
  }
  return explanation;
}

}  // namespace velmora::dataset
