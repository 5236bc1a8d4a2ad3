/*
 * Turns declared column types into the data transformations that produce a model's hashed input. A
 * column's type decides whether it becomes its own tokenised, hashed or parsed output column or
 * joins one shared tabular step. Temporal tracking relationships add a timestamp cast and one
 * history step per tracked column. inputTransformations removes the label and tracked columns,
 * builds the body and the temporal steps, and then hashes all of their outputs into one
 * indices/values pair. A single text column with no tracking skips this and is tokenised straight
 * into that pair.
 */
#include "automl/featurization/input_transformations.hpp"

#include <set>
#include <stdexcept>

#include "automl/featurization/time_granularity.hpp"
#include "automl/types/reserved_columns.hpp"
#include "data/transformations/cast.hpp"
#include "data/transformations/date.hpp"
#include "data/transformations/feature_hash.hpp"
#include "data/transformations/pipeline.hpp"
#include "data/transformations/positions.hpp"
#include "data/transformations/string_hash.hpp"
#include "data/transformations/tabular.hpp"
#include "data/transformations/temporal.hpp"
#include "data/transformations/text_tokenizer.hpp"
#include "hashing/murmur_hash.hpp"
#include "module/console.hpp"

namespace velmora::automl {

namespace {

// No folding of token ids.
constexpr uint32_t kFullRange = 4294967295U;
// Seed of the per-column salt, so equal values in different columns hash apart in the tabular
// step.
constexpr uint32_t kColumnSaltSeed = 341;
// Shared seed of the string hashes used for sequences and tracked categorical items.
constexpr uint32_t kHashSeed = 42;
const char* const kDateFormat = "%Y-%m-%d";

uint32_t columnSalt(const std::string& column) {
  return hashing::murmurHash3(column.data(), static_cast<uint32_t>(column.size()),
                              kColumnSaltSeed);
}

void requireLabelColumn(const ColumnDataTypes& data_types, const std::string& label_column) {
  // Checked first so a missing target gives this message instead of an error from a later lookup.
  if (!data_types.count(label_column)) {
    throw std::invalid_argument("Target column was not specified in data_types.");
  }
}

// Moves a column's steps onto the series in order and records its one output column for the final
// hash.
void append(TransformationSeries& series, ColumnFeaturization featurization) {
  for (auto& transformation : featurization.transformations) {
    series.transformations.push_back(std::move(transformation));
  }
  series.output_columns.push_back(std::move(featurization.output_column));
}

// The per-column part, over types that no longer hold the label column.
TransformationSeries nonTemporalBody(const ColumnDataTypes& input_types,
                                     const TabularOptions& options) {
  TransformationSeries series;
  std::vector<data::NumericalColumn> numerical;
  std::vector<data::CategoricalColumn> categorical;

  // Columns are visited in data_types order, which fixes step order and the order of hashed
  // outputs.
  for (const auto& [column, type] : input_types) {
    if (auto text = std::dynamic_pointer_cast<TextDataType>(type)) {
      append(series, textColumnFeaturization(column, *text, kFullRange));
    } else if (auto cat = std::dynamic_pointer_cast<CategoricalDataType>(type)) {
      // Delimited categoricals are tokenised on their own; plain ones are salted into the tabular
      // step below.
      if (cat->delimiter) {
        append(series, categoricalColumnFeaturization(column, *cat));
      } else {
        categorical.push_back(data::CategoricalColumn{column, columnSalt(column)});
      }
    } else if (auto num = std::dynamic_pointer_cast<NumericalDataType>(type)) {
      data::NumericalColumn entry;
      entry.name = column;
      entry.min = static_cast<float>(num->range.first);
      entry.max = static_cast<float>(num->range.second);
      entry.num_bins = num->numBins();
      // Equal-width bins: a range of 0 to 100 with 10 bins gives binsize 10.
      entry.binsize = (entry.max - entry.min) / static_cast<float>(entry.num_bins);
      entry.salt = columnSalt(column);
      numerical.push_back(std::move(entry));
    } else if (auto seq = std::dynamic_pointer_cast<SequenceDataType>(type)) {
      append(series, sequenceColumnFeaturization(column, *seq));
    } else if (std::dynamic_pointer_cast<DateDataType>(type)) {
      append(series, dateColumnFeaturization(column));
    }
    // Neighbours, node ids and token tags are read by other featurisers.
  }

  // The tabular step and its output column appear only when some numerical or plain categorical
  // column exists.
  if (!numerical.empty() || !categorical.empty()) {
    series.transformations.push_back(std::make_shared<data::Tabular>(
        std::move(numerical), std::move(categorical), TABULAR_COLUMNS,
        options.contextual_columns));
    series.output_columns.push_back(TABULAR_COLUMNS);
  }
  return series;
}

}  // namespace

InputTransformations inputTransformations(
    const ColumnDataTypes& data_types, const std::string& label_column,
    const TemporalRelationships& temporal_tracking_relationships, const TabularOptions& options,
    bool should_update_history) {
  requireLabelColumn(data_types, label_column);
  checkNoReservedColumnNames(data_types);

  // A working copy, so tracked and label columns can be removed without touching the caller's
  // types.
  ColumnDataTypes input_types = data_types;
  for (const auto& [key, configs] : temporal_tracking_relationships) {
    for (const auto& config : configs) {
      // Tracked columns are fed only through their temporal step, not as plain inputs.
      input_types.erase(config.column_name);
    }
  }
  input_types.erase(label_column);

  std::vector<data::OutputColumns> output_columns{
      data::OutputColumns(FEATURIZED_INPUT_INDICES, FEATURIZED_INPUT_VALUES)};

  // With exactly one remaining text column and no tracking, the text is tokenised directly into
  // the final columns, skipping FeatureHash.
  if (input_types.size() == 1 && temporal_tracking_relationships.empty()) {
    const auto& [column, type] = *input_types.begin();
    if (auto text = std::dynamic_pointer_cast<TextDataType>(type)) {
      auto tokenizer = std::make_shared<data::TextTokenizer>(
          column, FEATURIZED_INPUT_INDICES, FEATURIZED_INPUT_VALUES, text->tokenizer,
          text->contextual_encoding, text->lowercase, options.feature_hash_range);
      return {tokenizer, std::move(output_columns)};
    }
  }

  TransformationSeries body = nonTemporalBody(input_types, options);
  // Receives the full data_types, since tracked columns, the label and the timestamp must still be
  // visible to it.
  TransformationSeries temporal = temporalTransformations(
      data_types, label_column, temporal_tracking_relationships, options, should_update_history);

  std::vector<data::TransformationPtr> transformations = std::move(body.transformations);
  for (auto& transformation : temporal.transformations) {
    transformations.push_back(std::move(transformation));
  }
  std::vector<std::string> hashed = std::move(body.output_columns);
  for (auto& column : temporal.output_columns) {
    hashed.push_back(std::move(column));
  }
  // All body and temporal outputs are hashed last, into options.feature_hash_range.
  transformations.push_back(std::make_shared<data::FeatureHash>(
      std::move(hashed), FEATURIZED_INPUT_INDICES, FEATURIZED_INPUT_VALUES,
      options.feature_hash_range));

  return {data::Pipeline::make(std::move(transformations)), std::move(output_columns)};
}

// Takes data_types by value so erasing the label does not affect the caller.
TransformationSeries nonTemporalTransformations(ColumnDataTypes data_types,
                                                const std::string& label_column,
                                                const TabularOptions& options) {
  requireLabelColumn(data_types, label_column);
  checkNoReservedColumnNames(data_types);
  data_types.erase(label_column);
  return nonTemporalBody(data_types, options);
}

TransformationSeries temporalTransformations(
    const ColumnDataTypes& data_types, const std::string& label_column,
    const TemporalRelationships& temporal_tracking_relationships, const TabularOptions& options,
    bool should_update_history) {
  TransformationSeries series;
  // Without relationships no timestamp column is needed, so none is sought and no error can arise.
  if (temporal_tracking_relationships.empty()) {
    return series;
  }

  // The timestamp cast comes first, so every temporal step can read TIMESTAMP.
  ColumnFeaturization timestamp = timestampFeaturization(data_types);
  series.transformations = std::move(timestamp.transformations);

  // Counts configs across all keys, giving each tracked column a distinct temporal output name.
  uint32_t index = 0;
  for (const auto& [key, configs] : temporal_tracking_relationships) {
    // Each key is checked before its configs, so a bad key fails even with valid tracked columns.
    checkTrackingKey(key, data_types, label_column);
    for (const auto& config : configs) {
      if (!data_types.count(config.column_name)) {
        throw std::invalid_argument("Tracked column '" + config.column_name +
                                    "' is not specified in data_types.");
      }
      // The word is parsed per config, so it fails only for a model that
      // tracks something.
      const uint32_t seconds =
          granularitySeconds(parseTimeGranularity(options.time_granularity));
      ColumnFeaturization featurization;
      if (config.isCategorical()) {
        // Widened to int64 before multiplying, so a large granularity times lookahead cannot wrap;
        // e.g. 60 seconds and lookahead 5 give a lag of 300.
        const int64_t time_lag =
            static_cast<int64_t>(seconds) * static_cast<int64_t>(options.lookahead);
        featurization = categoricalTemporalFeaturization(
            data_types, key, TIMESTAMP, config.asCategorical(), label_column,
            should_update_history, time_lag, index);
      } else {
        // The numerical step takes the interval length and lookahead separately instead of their
        // product.
        featurization = numericalTemporalFeaturization(
            data_types, key, TIMESTAMP, config.asNumerical(), label_column,
            should_update_history, seconds, options.lookahead, index);
      }
      append(series, std::move(featurization));
      index++;
    }
  }
  return series;
}

ColumnFeaturization textColumnFeaturization(const std::string& column, const TextDataType& type,
                                            uint32_t dim) {
  // Reserved names keep generated columns apart from user columns, which
  // checkNoReservedColumnNames enforces.
  const std::string output = reservedColumnName(column, "tokenized");
  // No values column is named, and dim is passed through, so callers choose folding; the body
  // passes kFullRange.
  return {{std::make_shared<data::TextTokenizer>(column, output, std::nullopt, type.tokenizer,
                                                 type.contextual_encoding, type.lowercase, dim)},
          output};
}

ColumnFeaturization categoricalColumnFeaturization(const std::string& column,
                                                   const CategoricalDataType& type) {
  const std::string output = reservedColumnName(column, "categorical");
  // Dereferences the delimiter, so callers must pass only delimited categoricals, as
  // nonTemporalBody does.
  return {{std::make_shared<data::TextTokenizer>(
              column, output, std::nullopt, dataset::NaiveSplitTokenizer::make(*type.delimiter),
              dataset::NGramEncoder::make(1), /*lowercase=*/false, kFullRange)},
          output};
}

ColumnFeaturization sequenceColumnFeaturization(const std::string& column,
                                                const SequenceDataType& type) {
  const std::string output = reservedColumnName(column, "sequence");
  // Tokens are hashed in place first, then the hashes are turned into position-aware features in
  // the output column.
  return {{std::make_shared<data::StringHash>(column, column, kFullRange, type.delimiter,
                                              kHashSeed),
           std::make_shared<data::HashPositionTransform>(column, output, kFullRange)},
          output};
}

ColumnFeaturization dateColumnFeaturization(const std::string& column) {
  const std::string output = reservedColumnName(column, "date");
  // Dates are parsed with the same year-month-day format used by the timestamp cast.
  return {{std::make_shared<data::Date>(column, output, kDateFormat)}, output};
}

std::string timestampColumn(const ColumnDataTypes& data_types) {
  std::optional<std::string> timestamp;
  for (const auto& [column, type] : data_types) {
    if (std::dynamic_pointer_cast<DateDataType>(type)) {
      // A second date column is rejected rather than one being chosen.
      if (timestamp) {
        throw std::invalid_argument("There can only be one timestamp column.");
      }
      timestamp = column;
    }
  }
  if (!timestamp) {
    throw std::invalid_argument(
        "There has to be a timestamp column in order to use temporal tracking relationships.");
  }
  return *timestamp;
}

ColumnFeaturization timestampFeaturization(const ColumnDataTypes& data_types) {
  // The timestamp column is cast to int64 in TIMESTAMP using the date format, leaving the original
  // date column for its own date featurisation.
  return {{std::make_shared<data::CastToValue<int64_t>>(timestampColumn(data_types), TIMESTAMP,
                                                        kDateFormat)},
          TIMESTAMP};
}

namespace {

// The include-current-row flag: never for the label column, with a warning
// when the config asked for it.
bool includeCurrentRow(const std::string& column, bool known_during_inference,
                       const std::string& label_column) {
  // Only the label column is forced to exclude its current row.
  if (column != label_column) {
    return known_during_inference;
  }
  if (known_during_inference) {
    console::write("Warning: Ignoring 'include_current_row' for temporal tracker on column '" +
                   column + "' since it is the target column.\n");
  }
  return false;
}

}  // namespace

ColumnFeaturization categoricalTemporalFeaturization(
    const ColumnDataTypes& data_types, const std::string& key_column,
    const std::string& timestamp_column, const TemporalConfig::Categorical& config,
    const std::string& label_column, bool should_update_history, int64_t time_lag,
    uint32_t index) {
  const std::string& column = config.column_name;
  // temporalTransformations has already checked the column exists, so this at() does not fail when
  // called from there.
  auto tracked = std::dynamic_pointer_cast<CategoricalDataType>(data_types.at(column));
  if (!tracked) {
    throw std::invalid_argument("Expected the tracked column '" + column +
                                "' to be categorical.");
  }
  const bool include_current_row =
      includeCurrentRow(column, config.column_known_during_inference, label_column);

  ColumnFeaturization featurization;
  const std::string item_column = reservedColumnName(column, "item_ids");
  // At prediction time the target column is absent, so its inference
  // variant hashes nothing.
  if (should_update_history || column != label_column) {
    featurization.transformations.push_back(std::make_shared<data::StringHash>(
        column, item_column, std::nullopt, tracked->delimiter, kHashSeed));
  }
  // Named by index, so two tracked columns never share an output.
  featurization.output_column = temporalColumnName(index);
  featurization.transformations.push_back(std::make_shared<data::CategoricalTemporal>(
      key_column, item_column, timestamp_column, featurization.output_column,
      featurization.output_column, config.track_last_n, should_update_history,
      include_current_row, time_lag));
  return featurization;
}

ColumnFeaturization numericalTemporalFeaturization(
    const ColumnDataTypes& data_types, const std::string& key_column,
    const std::string& timestamp_column, const TemporalConfig::Numerical& config,
    const std::string& label_column, bool should_update_history, int64_t interval_length,
    int64_t interval_lag, uint32_t index) {
  const std::string& column = config.column_name;
  if (!std::dynamic_pointer_cast<NumericalDataType>(data_types.at(column))) {
    throw std::invalid_argument("Expected the tracked column '" + column + "' to be numerical.");
  }
  const bool include_current_row =
      includeCurrentRow(column, config.column_known_during_inference, label_column);

  ColumnFeaturization featurization;
  const std::string value_column = reservedColumnName(column, "numerical_value");
  // Same rule as the categorical case: the label's value column is produced only while history is
  // updated.
  if (should_update_history || column != label_column) {
    featurization.transformations.push_back(
        std::make_shared<data::CastToValue<float>>(column, value_column));
  }
  featurization.output_column = temporalColumnName(index);
  // interval_lag receives the raw lookahead, not a lag in seconds.
  featurization.transformations.push_back(std::make_shared<data::NumericalTemporal>(
      key_column, value_column, timestamp_column, featurization.output_column,
      featurization.output_column, config.history_length, interval_length,
      should_update_history, include_current_row, interval_lag));
  return featurization;
}

void checkTrackingKey(const std::string& key, const ColumnDataTypes& data_types,
                      const std::string& label_column) {
  auto it = data_types.find(key);
  // The key must be declared, categorical and distinct from the label, checked in that order.
  if (it == data_types.end()) {
    throw std::invalid_argument("Tracking key column '" + key +
                                "' is not specified in data_types.");
  }
  if (!std::dynamic_pointer_cast<CategoricalDataType>(it->second)) {
    throw std::invalid_argument("Tracking key column must be categorical.");
  }
  if (key == label_column) {
    throw std::invalid_argument("Tracking key column cannot be the label column.");
  }
}

}  // namespace velmora::automl
