/*
 * Turns a one-row ColumnMap into text explanations keyed by column and feature, and answers
 * lookups on them. The constructor walks each column, picks its kind by trying casts in a fixed
 * order, and seeds numeric features in one map and string features in another. Transformation
 * steps later add entries through store and storeString. explain and explainString read them back
 * and throw when either the column or the feature is missing.
 */
#include "data/explanation_map.hpp"

#include <locale>
#include <sstream>
#include <stdexcept>

#include "data/column_map.hpp"

namespace velmora::data {

namespace {

// As a default-configured stream writes a float, whatever the process locale.
std::string formatDecimal(float value) {
  // The classic locale keeps the decimal point a period with no digit grouping. The default
  // precision gives six significant digits, so 0.1f prints as 0.1 and 1234567.0f as 1.23457e+06.
  std::ostringstream stream;
  stream.imbue(std::locale::classic());
  stream << value;
  return stream.str();
}

}  // namespace

ExplanationMap::ExplanationMap(const ColumnMap& input) {
  if (input.numRows() != 1) {
    throw std::invalid_argument(
        "ExplanationMap can only be constructed from column maps with a single row.");
  }
  for (const auto& [name, column] : input) {
    const std::string suffix = " from column '" + name + "'";
    // Token value columns also derive from ArrayColumnBase<uint32_t>, so they land here as
    // one-element rows. A token repeated in the row is stored twice with the same text.
    if (auto tokens = std::dynamic_pointer_cast<ArrayColumnBase<uint32_t>>(column)) {
      for (uint32_t token : tokens->row(0)) {
        store(name, token, "token " + std::to_string(token) + suffix);
      }
    } else if (auto decimals = std::dynamic_pointer_cast<ArrayColumnBase<float>>(column)) {
      // Decimals are keyed by their position in the row, not by value: row {0.5, 2} yields
      // features 0 and 1.
      uint64_t position = 0;
      for (float value : decimals->row(0)) {
        store(name, position++, "decimal " + formatDecimal(value) + suffix);
      }
    } else if (auto strings = std::dynamic_pointer_cast<ValueColumnBase<std::string>>(column)) {
      // Only string value columns match here; a string array column falls through to the error
      // below.
      storeString(name, strings->value(0), "column '" + name + "'");
    } else if (auto timestamps = std::dynamic_pointer_cast<ValueColumnBase<int64_t>>(column)) {
      store(name, 0, "timestamp " + std::to_string(timestamps->value(0)) + suffix);
    } else {
      throw std::invalid_argument("Unsupported input column type for RCA.");
    }
  }
}

void ExplanationMap::store(const std::string& column, uint64_t feature, std::string explanation) {
  _explanations[column][feature] = std::move(explanation);
}

void ExplanationMap::storeString(const std::string& column, const std::string& feature,
                                 std::string explanation) {
  _stringExplanations[column][feature] = std::move(explanation);
}

const std::string& ExplanationMap::explain(const std::string& column, uint64_t feature) const {
  auto found = _explanations.find(column);
  if (found == _explanations.end()) {
    throw std::runtime_error("No explanations found for column '" + column + "'.");
  }
  auto entry = found->second.find(feature);
  if (entry == found->second.end()) {
    throw std::runtime_error("No explanation found for feature " + std::to_string(feature) +
                             " in column '" + column + "'.");
  }
  return entry->second;
}

const std::string& ExplanationMap::explainString(const std::string& column,
                                                 const std::string& feature) const {
  auto found = _stringExplanations.find(column);
  if (found == _stringExplanations.end()) {
    throw std::runtime_error("No explanations found for column '" + column + "'.");
  }
  auto entry = found->second.find(feature);
  if (entry == found->second.end()) {
    throw std::runtime_error("No explanation found for feature '" + feature + "' in column '" +
                             column + "'.");
  }
  return entry->second;
}

}  // namespace velmora::data
