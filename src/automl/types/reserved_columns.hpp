#pragma once

// Names of the columns the QVM featurisers add to the user's column maps.
// All begin and end with two underscores, a shape no user column may have.

#include <cstddef>
#include <cstdint>
#include <string>

#include "automl/types/data_types.hpp"

namespace velmora::automl {

inline const std::string FEATURIZED_INPUT_INDICES = "__featurized_input_indices__";
inline const std::string FEATURIZED_INPUT_VALUES = "__featurized_input_values__";
inline const std::string LABELS = "__labels__";
inline const std::string MACH_LABELS = "__mach_labels__";
inline const std::string MACH_DOC_IDS = "__mach_doc_ids__";
inline const std::string GRAPH_NBR_FEATURES = "__graph_nbr_features__";
inline const std::string GRAPH_NBR_IDS = "__graph_nbr_ids__";
inline const std::string SEQUENTIAL_TARGET = "__sequential_target__";
inline const std::string SPLADE_TOKENS = "__splade_tokens__";
inline const std::string FEATURIZED_SENTENCE_TOKENS = "__featurized_sentence_tokens__";
inline const std::string TABULAR_COLUMNS = "__tabular_columns__";
inline const std::string TIMESTAMP = "__timestamp__";

// Whether the whole name matches "__.*__" ('.' stops at line breaks).
bool isReservedColumnName(const std::string& name);

// The longest column name a model accepts; longer names are refused when the
// model is built.
inline constexpr size_t kMaxColumnNameBytes = 4096;

// Throws std::invalid_argument for the first reserved name in column order,
// and for a name longer than kMaxColumnNameBytes.
void checkNoReservedColumnNames(const ColumnDataTypes& data_types);

// "__" + column + "_" + suffix + "__".
std::string reservedColumnName(const std::string& column, const std::string& suffix);

// "__categorical_temporal_" + index + "__".
std::string temporalColumnName(uint32_t index);

}  // namespace velmora::automl
