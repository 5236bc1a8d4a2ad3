#include "automl/types/reserved_columns.hpp"

#include <regex>
#include <stdexcept>

namespace velmora::automl {

bool isReservedColumnName(const std::string& name) {
  static const std::regex kReserved("__.*__", std::regex::ECMAScript);
  return std::regex_match(name, kReserved);
}

void checkNoReservedColumnNames(const ColumnDataTypes& data_types) {
  for (const auto& [name, type] : data_types) {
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
