#pragma once

// Cold start for the block-based backend: a catalogue of documents (a label
// and some strong and weak text columns per row) becomes CSV rows of (label,
// text) that the dataset factory's loaders read like a training file.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automl/qvm/tabular_dataset_factory.hpp"
#include "data/transformations/variable_length_cold_start.hpp"
#include "dataset/cold_start/cold_start_data_source.hpp"
#include "dataset/data_sources.hpp"

namespace velmora::automl::cold_start {

// The model's label column and the delimiter between labels in one cell.
struct ColdStartMetaData {
  ColdStartMetaData(std::optional<char> label_delimiter, std::string label_column_name)
      : label_delimiter(label_delimiter), label_column_name(std::move(label_column_name)) {}

  std::optional<char> label_delimiter;
  std::string label_column_name;
};

using ColdStartMetaDataPtr = std::shared_ptr<ColdStartMetaData>;

}  // namespace velmora::automl::cold_start

namespace velmora::automl::qvm {

// With `drop_class`, the two sources below leave out every document whose
// label cell (one class id: dataset::mach::parseEntityId) names a class for
// which it holds, checked once `source` is read and named.
using DropClass = std::function<bool(uint32_t)>;

// Every document augmented into several (label, text) rows (the
// variable-length augmentation when settings are given, else the default
// phrase augmentation), all rows shuffled. Both the augmentation and the
// shuffle take their seed from seeding::drawSeed. Reads `source` to its end.
std::shared_ptr<dataset::cold_start::ColdStartDataSource> makeColdStartDataSource(
    const dataset::DataSourcePtr& source, const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names, const TabularDatasetFactory& factory,
    const cold_start::ColdStartMetaDataPtr& metadata,
    const std::optional<data::VariableLengthConfig>& variable_length = std::nullopt,
    const DropClass& drop_class = nullptr);

// One row per document, in file order: its weak cells, then its strong
// cells, each followed by one space, with punctuation and line breaks
// turned into spaces.
std::shared_ptr<dataset::cold_start::ColdStartDataSource> makeDocumentsColdStartDataSource(
    const dataset::DataSourcePtr& source, const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names, const TabularDatasetFactory& factory,
    const cold_start::ColdStartMetaDataPtr& metadata, const DropClass& drop_class = nullptr);

// std::invalid_argument unless the model's only input is one text column.
void checkSingleTextInput(const TabularDatasetFactory& factory);

}  // namespace velmora::automl::qvm
