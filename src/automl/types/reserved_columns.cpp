/*
 * Tests column names against the double-underscore shape the featurisers reserve, and builds
 * reserved names from a column and suffix or from a temporal index. The length cap is checked
 * before the shape, so an overlong name is reported by its size even when it is also reserved.
 */
#include "automl/types/reserved_columns.hpp"

#include <stdexcept>
#include <string_view>

namespace velmora::automl {

bool isReservedColumnName(const std::string& name) {
  // The full match of "__.*__" written out: the standard matcher recurses
  // once per character, so a long name would overflow the stack.
  const std::string_view view(name);
  // Four bytes is the shortest match: "____" is reserved, while "___" is not, because its prefix
  // and suffix would have to share an underscore.
  if (view.size() < 4 || !view.starts_with("__") || !view.ends_with("__")) {
    return false;
  }
  // Only the middle is scanned for line breaks, so "__a\nb__" is not reserved.
  return view.substr(2, view.size() - 4).find_first_of("\n\r") == std::string_view::npos;
}

void checkNoReservedColumnNames(const ColumnDataTypes& data_types) {
  for (const auto& [name, type] : data_types) {
    if (name.size() > kMaxColumnNameBytes) {
      throw std::invalid_argument("A column name in data_types is " + std::to_string(name.size()) +
                                  " bytes long; column names are at most " +
                                  std::to_string(kMaxColumnNameBytes) + " bytes.");
    }
    if (isReservedColumnName(name)) {
      throw std::invalid_argument("Column name '" + name +
                                  "' is a reserved column name. Input columns cannot start and "
                                  "end with '__'");
    }
  }
}

std::string reservedColumnName(const std::string& column, const std::string& suffix) {
  return "__" + column + "_" + suffix + "__";
}

std::string temporalColumnName(uint32_t index) {
  return "__categorical_temporal_" + std::to_string(index) + "__";
}

}  // namespace velmora::automl
