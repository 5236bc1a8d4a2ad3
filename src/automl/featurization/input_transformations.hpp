#pragma once

// Declared column types and temporal relationships -> the columnar input
// pipeline of a QVM: one transformation per column (or temporal config),
// under reserved intermediate names, all hashed into the two model input
// columns. These functions only build objects; they never read data.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "automl/types/data_types.hpp"
#include "data/tensor_conversion.hpp"
#include "data/transformation.hpp"

namespace velmora::automl {

// Filled by the QVM front end from its options and delimiter argument.
struct TabularOptions {
  // Not read by the columnar builders; kept with the block pipeline's options.
  uint32_t max_categories_per_column = 15;
  bool contextual_columns = false;
  std::string time_granularity = "d";
  uint32_t lookahead = 0;
  uint32_t feature_hash_range = 100000;
  char delimiter = ',';
};

struct InputTransformations {
  data::TransformationPtr transformation;
  std::vector<data::OutputColumns> output_columns;
};

struct TransformationSeries {
  std::vector<data::TransformationPtr> transformations;
  // Columns to be hashed into the model input.
  std::vector<std::string> output_columns;
};

struct ColumnFeaturization {
  std::vector<data::TransformationPtr> transformations;
  std::string output_column;
};

// The whole input side: a single TextTokenizer for one text column without
// relationships, else the per-column and temporal transformations followed
// by one FeatureHash into "__featurized_input_indices__"/"..._values__".
InputTransformations inputTransformations(const ColumnDataTypes& data_types,
                                          const std::string& label_column,
                                          const TemporalRelationships& temporal_tracking_relationships,
                                          const TabularOptions& options,
                                          bool should_update_history);

// The per-column transformations without temporal tracking or final hashing.
TransformationSeries nonTemporalTransformations(ColumnDataTypes data_types,
                                                const std::string& label_column,
                                                const TabularOptions& options);

// The timestamp cast and one history transformation per temporal config;
// empty without relationships.
TransformationSeries temporalTransformations(
    const ColumnDataTypes& data_types, const std::string& label_column,
    const TemporalRelationships& temporal_tracking_relationships, const TabularOptions& options,
    bool should_update_history);

ColumnFeaturization textColumnFeaturization(const std::string& column, const TextDataType& type,
                                            uint32_t dim);
ColumnFeaturization categoricalColumnFeaturization(const std::string& column,
                                                   const CategoricalDataType& type);
ColumnFeaturization sequenceColumnFeaturization(const std::string& column,
                                                const SequenceDataType& type);
ColumnFeaturization dateColumnFeaturization(const std::string& column);
// The one DateDataType column; std::invalid_argument when there is none or
// more than one.
std::string timestampColumn(const ColumnDataTypes& data_types);
ColumnFeaturization timestampFeaturization(const ColumnDataTypes& data_types);

ColumnFeaturization categoricalTemporalFeaturization(
    const ColumnDataTypes& data_types, const std::string& key_column,
    const std::string& timestamp_column, const TemporalConfig::Categorical& config,
    const std::string& label_column, bool should_update_history, int64_t time_lag,
    uint32_t index);

ColumnFeaturization numericalTemporalFeaturization(
    const ColumnDataTypes& data_types, const std::string& key_column,
    const std::string& timestamp_column, const TemporalConfig::Numerical& config,
    const std::string& label_column, bool should_update_history, int64_t interval_length,
    int64_t interval_lag, uint32_t index);

// The key must be declared, categorical and not the label column.
void checkTrackingKey(const std::string& key, const ColumnDataTypes& data_types,
                      const std::string& label_column);

}  // namespace velmora::automl
