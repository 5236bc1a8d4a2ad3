/*
 * Implements four blocks that read columns from a row and append features to their segment. Dates
 * become four one-hot calendar features. A run of numeric columns becomes a dense segment. Text is
 * tokenised, encoded, reduced modulo dim and counted. A test block copies a single number. Each
 * explainIndex maps a feature index back to a column and keyword using the same helpers as
 * buildSegment.
 */
#include "dataset/blocks/simple_blocks.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "dataset/text/text.hpp"
#include "dataset/text/token_encoding.hpp"
#include "dataset/timestamp.hpp"

namespace velmora::dataset {

namespace {

// Days before each month in a non-leap year; for example, index 2 (March) is 31 + 28 = 59.
constexpr std::array<uint32_t, 12> kDaysBeforeMonth = {0,   31,  59,  90,  120, 151,
                                                       181, 212, 243, 273, 304, 334};

// The end pointer is not checked, so "12abc" reads as 12, text with no leading number reads as 0,
// and "inf" or "nan" give non-finite values.
float parseFloat(const std::string& cell) { return std::strtof(cell.c_str(), nullptr); }

}  // namespace

// --- DateBlock --------------------------------------------------------------

std::string DateBlock::dayOfWeekName(uint32_t day) {
  static const std::array<const char*, 7> kNames = {
      "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  if (day > 6) {
    throw std::invalid_argument("Day number must be between 0 and 6. Received " +
                                std::to_string(day) + ".");
  }
  return kNames[day];
}

std::string DateBlock::monthName(uint32_t month) {
  static const std::array<const char*, 12> kNames = {
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  if (month > 11) {
    throw std::invalid_argument("Month number must be between 0 and 11. Received " +
                                std::to_string(month) + ".");
  }
  return kNames[month];
}

void DateBlock::buildSegment(ColumnarInputSample& row, SegmentedFeatureVector& vec) {
  const std::tm time = parseTimestamp(row.column(_column), "%Y-%m-%d");
  const int32_t days = daysSinceEpoch(time);
  // The seconds wrap at 32 bits before the division, as the saved models'
  // features were computed.
  const uint32_t seconds = static_cast<uint32_t>(static_cast<int64_t>(days) * 86400);
  // Index 0 is Thursday, so explainIndex adds 4 modulo 7 to reach names that start at Sunday; for
  // example, index 3 becomes name 0, Sunday.
  const uint32_t dayOfWeek = (seconds / 86400) % 7;

  const auto month = static_cast<uint32_t>(time.tm_mon);
  const auto dayOfMonth = static_cast<uint32_t>(time.tm_mday);
  // Adds a day from March on when tm_year is divisible by 4; for example, 2024-03-01 gives 59 + 1
  // + 1 - 1 = 60.
  const uint32_t leapDay = (time.tm_year % 4 == 0 && month >= 2) ? 1 : 0;
  const uint32_t dayOfYear = kDaysBeforeMonth[month] + leapDay + dayOfMonth - 1;

  vec.addSparseFeatureToSegment(dayOfWeek, 1.0F);
  // The layout is 0–6 day of week, 7–18 month, 19–23 week of month ((31 - 1) / 7 = 4 at most) and
  // 24–76 week of year (365 / 7 = 52 at most, so 24 + 52 = 76).
  vec.addSparseFeatureToSegment(7 + month, 1.0F);
  vec.addSparseFeatureToSegment(19 + (dayOfMonth - 1) / 7, 1.0F);
  vec.addSparseFeatureToSegment(24 + dayOfYear / 7, 1.0F);
}

Explanation DateBlock::explainIndex(uint32_t indexWithinBlock, ColumnarInputSample& /*row*/) {
  if (indexWithinBlock >= kFeatureDim) {
    throw std::invalid_argument("index is out of bounds for date block.");
  }
  std::string keyword;
  if (indexWithinBlock < 7) {
    keyword = dayOfWeekName((indexWithinBlock + 4) % 7);
  } else if (indexWithinBlock < 19) {
    keyword = monthName(indexWithinBlock - 7);
  } else if (indexWithinBlock < 24) {
    keyword = "week_of_month";
  } else {
    keyword = "week_of_year";
  }
  return {_column, keyword};
}

// --- DenseArrayBlock --------------------------------------------------------

ColumnIdentifier DenseArrayBlock::columnAt(uint32_t offset) const {
  // Summed in 64 bits so that a start column near the uint32_t maximum throws instead of wrapping
  // to a low column.
  const uint64_t number = uint64_t{_startColumn.number()} + offset;
  if (number > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("Column number " + std::to_string(number) + " is too large.");
  }
  return {static_cast<uint32_t>(number)};
}

void DenseArrayBlock::buildSegment(ColumnarInputSample& row, SegmentedFeatureVector& vec) {
  for (uint32_t i = 0; i < _dim; i++) {
    float value = parseFloat(row.column(columnAt(i)));
    if (!std::isfinite(value)) {
      value = 0;
    }
    vec.addDenseFeatureToSegment(value);
  }
}

Explanation DenseArrayBlock::explainIndex(uint32_t indexWithinBlock, ColumnarInputSample& row) {
  const ColumnIdentifier column = columnAt(indexWithinBlock);
  Explanation explanation;
  explanation.column_number = column.number();
  // Re-parses the cell, so a non-finite value is shown as std::to_string prints it rather than as
  // the 0 written in buildSegment.
  explanation.keyword = std::to_string(parseFloat(row.column(column)));
  return explanation;
}

// --- TextBlock --------------------------------------------------------------

TextBlock::TextBlock(ColumnIdentifier column, TextTokenizerPtr tokenizer, TextEncoderPtr encoder,
                     bool lowercase, uint32_t dim)
    : _column(std::move(column)),
      _lowercase(lowercase),
      _tokenizer(std::move(tokenizer)),
      _encoder(std::move(encoder)),
      _dim(dim) {
  checkSettings();
}

void TextBlock::checkSettings() const {
  if (!_tokenizer || !_encoder) {
    throw std::invalid_argument("A text block needs a tokenizer and an encoder.");
  }
  if (_dim == 0) {
    throw std::invalid_argument("The dimension of a text block must be positive.");
  }
}

std::string TextBlock::text(ColumnarInputSample& row) const {
  std::string cell = row.column(_column);
  // Both buildSegment and explainIndex go through this helper, so both tokenise the same, possibly
  // lowercased, text.
  return _lowercase ? text::lower(cell) : cell;
}

void TextBlock::buildSegment(ColumnarInputSample& row, SegmentedFeatureVector& vec) {
  std::vector<uint32_t> ids = _encoder->encode(_tokenizer->tokenize(text(row)));
  // Reduces each id modulo _dim in place before repeats are counted.
  token_encoding::mod(ids, _dim);
  for (const auto& feature : token_encoding::sumRepeatedIndices(ids)) {
    vec.addSparseFeatureToSegment(feature.index, feature.count);
  }
}

Explanation TextBlock::explainIndex(uint32_t indexWithinBlock, ColumnarInputSample& row) {
  const std::string cell = text(row);
  // Uses the same lowercased cell and the same dim as buildSegment, so the tokens examined match
  // those that were counted.
  const uint32_t token = _encoder->explain(_tokenizer->tokenize(cell), indexWithinBlock, _dim);
  return {_column, _tokenizer->getResponsibleWord(cell, token)};
}

// --- MockBlock --------------------------------------------------------------

void MockBlock::buildSegment(ColumnarInputSample& row, SegmentedFeatureVector& vec) {
  const float value = parseFloat(row.column(_column));
  if (_dense) {
    vec.addDenseFeatureToSegment(value);
  } else {
    // In sparse mode the value becomes the weight of index 0, matching featureDim 1.
    vec.addSparseFeatureToSegment(0, value);
  }
}

Explanation MockBlock::explainIndex(uint32_t /*indexWithinBlock*/, ColumnarInputSample& /*row*/) {
  throw std::invalid_argument("Explain feature is not yet implemented in mock block!");
}

}  // namespace velmora::dataset
