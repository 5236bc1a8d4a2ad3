/*
 * Turns a catalogue CSV into a cold-start source for a model with one text input. The file is read
 * in full into columns, then either augmented and shuffled or reduced to one joined text per row.
 * The result is wrapped with the factory's delimiter, the metadata's label column and label
 * delimiter, and the source's resource name. The single-text check runs before anything is read.
 */
#include "automl/qvm/cold_start_sources.hpp"

#include <stdexcept>

#include "automl/featurization/featurizer.hpp"
#include "data/column_map.hpp"
#include "data/columns.hpp"
#include "data/transformations/cold_start.hpp"
#include "dataset/text/text.hpp"
#include "module/seeding.hpp"

namespace velmora::automl::qvm {

namespace {

// The single text input column (checked).
std::string textColumn(const TabularDatasetFactory& factory) {
  checkSingleTextInput(factory);
  // After the check there is exactly one input, so begin() names it.
  return factory.inputDataTypes().begin()->first;
}

data::ColumnMap readCatalogue(const dataset::DataSourcePtr& data, char delimiter) {
  // The CSV data source and the column parser use the same delimiter.
  return data::ColumnMap::fromCsv(dataset::CsvDataSource::make(data, delimiter), delimiter);
}

}  // namespace

void checkSingleTextInput(const TabularDatasetFactory& factory) {
  auto inputs = factory.inputDataTypes();
  if (inputs.size() == 1 && std::dynamic_pointer_cast<TextDataType>(inputs.begin()->second)) {
    return;
  }
  throw std::invalid_argument(
      "This function can only be used on datasets with a single text input column and target "
      "column. The current model is configured with " +
      std::to_string(inputs.size()) + " input columns.");
}

std::shared_ptr<dataset::cold_start::ColdStartDataSource> makeColdStartDataSource(
    const dataset::DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names, const TabularDatasetFactory& factory,
    const cold_start::ColdStartMetaDataPtr& metadata,
    const std::optional<data::VariableLengthConfig>& variable_length) {
  // Taken first so that a wrong model is refused before the source is read.
  std::string text = textColumn(factory);
  auto columns = readCatalogue(data, factory.delimiter());
  data::TransformationPtr augmentation;
  // Each branch draws one seed and the shuffle below draws another, so seeds are taken in a fixed
  // order.
  if (variable_length) {
    augmentation = std::make_shared<data::VariableLengthColdStart>(
        strong_column_names, weak_column_names, text, *variable_length, seeding::drawSeed());
  } else {
    augmentation = std::make_shared<data::ColdStartTextAugmentation>(
        strong_column_names, weak_column_names, text, defaultTextAugmentationConfig(),
        seeding::drawSeed());
  }
  // The augmented rows replace the catalogue in place, so nothing holds the original columns
  // afterwards.
  columns = augmentation->applyStateless(std::move(columns));
  columns.shuffle(seeding::drawSeed());
  // resourceName is read only after the catalogue has been read to its end.
  return std::make_shared<dataset::cold_start::ColdStartDataSource>(
      columns, text, metadata->label_column_name, factory.delimiter(), metadata->label_delimiter,
      data->resourceName());
}

std::shared_ptr<dataset::cold_start::ColdStartDataSource> makeDocumentsColdStartDataSource(
    const dataset::DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names, const TabularDatasetFactory& factory,
    const cold_start::ColdStartMetaDataPtr& metadata) {
  std::string text = textColumn(factory);
  auto columns = readCatalogue(data, factory.delimiter());
  // Weak names come first, so each text starts with the weak cells; a name listed twice repeats
  // its cell.
  std::vector<std::string> names = weak_column_names;
  names.insert(names.end(), strong_column_names.begin(), strong_column_names.end());
  std::vector<std::shared_ptr<data::ValueColumnBase<std::string>>> cells;
  cells.reserve(names.size());
  for (const auto& name : names) {
    cells.push_back(columns.getValueColumn<std::string>(name));
  }
  std::vector<std::string> texts(columns.numRows());
  for (size_t row = 0; row < texts.size(); row++) {
    std::string joined;
    for (const auto& column : cells) {
      // Example: cells "Red, big" and "cap" join to "Red, big cap ", and punctuation then becomes
      // spaces: "Red  big cap ".
      joined += column->value(row);
      joined += ' ';
    }
    texts[row] = text::replaceNewlines(
        text::replacePunctuation(std::move(joined), ' '), ' ');
  }
  data::ColumnMap::Columns prepared;
  // The label column is carried over as whatever column type it was read as; only the text is
  // rebuilt.
  prepared[metadata->label_column_name] = columns.getColumn(metadata->label_column_name);
  // The text is stored under the model's text column name, which the catalogue need not have held.
  prepared[text] = data::ValueColumn<std::string>::make(std::move(texts));
  return std::make_shared<dataset::cold_start::ColdStartDataSource>(
      data::ColumnMap(std::move(prepared)), text, metadata->label_column_name,
      factory.delimiter(), metadata->label_delimiter, data->resourceName());
}

}  // namespace velmora::automl::qvm
