#pragma once

// Cold start for the block-based extreme classifier: catalogue rows (a label
// and strong and weak text columns) prepared with the column
// transformations and served as plain CSV lines (label, text) that the
// block factory's loaders read like any training file.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automl/qvm/tabular_dataset_factory.hpp"
#include "data/transformations/variable_length_cold_start.hpp"
#include "dataset/cold_start/cold_start_data_source.hpp"
#include "dataset/data_sources.hpp"

namespace velmora::automl::cold_start {

// The label column and its delimiter of the model's cold-start rows.
struct ColdStartMetaData {
  ColdStartMetaData(std::optional<char> label_delimiter, std::string label_column_name)
      : label_delimiter(label_delimiter), label_column_name(std::move(label_column_name)) {}

  std::optional<char> label_delimiter;
  std::string label_column_name;
};

using ColdStartMetaDataPtr = std::shared_ptr<ColdStartMetaData>;

}  // namespace velmora::automl::cold_start

namespace velmora::automl::qvm {

// Returns unless the factory's inputs are exactly one text column; else
// std::invalid_argument "This function can only be used on datasets with a
// single text input column and target column. The current model is
// configured with <n> input columns.".
void checkSingleTextInput(const TabularDatasetFactory& factory);

// Every catalogue row augmented into training rows of the model's text
// column (variable-length augmentation when its settings are given, else
// the default phrase augmentation), all rows shuffled. The source is read to
// its end and not restarted.
std::shared_ptr<dataset::cold_start::ColdStartDataSource> makeColdStartDataSource(
    const dataset::DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names, const TabularDatasetFactory& factory,
    const cold_start::ColdStartMetaDataPtr& metadata,
    const std::optional<data::VariableLengthConfig>& variable_length);

// One row per catalogue row, in file order: the weak then the strong cells,
// each followed by a space, with punctuation and line breaks made spaces.
std::shared_ptr<dataset::cold_start::ColdStartDataSource> makeDocumentsColdStartDataSource(
    const dataset::DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names, const TabularDatasetFactory& factory,
    const cold_start::ColdStartMetaDataPtr& metadata);

}  // namespace velmora::automl::qvm
