/*
 * Builds cold-start training sources from a catalogue CSV for a model with one text input. The
 * whole file is read into columns and then either augmented into many (label, text) rows and
 * shuffled, or collapsed into one joined text per document. Both paths end in rowsSource, which
 * may drop documents by class and wraps the rows with the factory's delimiter and the metadata's
 * label column and label delimiter. Every entry runs the single-text check first, so a wrong model
 * is refused before the source is read.
 */
#include "automl/qvm/cold_start.hpp"

#include <stdexcept>
#include <utility>

#include "automl/featurization/featurizer.hpp"
#include "data/column_map.hpp"
#include "data/columns.hpp"
#include "data/transformations/cold_start.hpp"
#include "dataset/mach/mach_index.hpp"
#include "dataset/text/text.hpp"
#include "module/seeding.hpp"

namespace velmora::automl::qvm {

namespace {

// The name of the model's one text column.
std::string textColumn(const TabularDatasetFactory& factory) {
  checkSingleTextInput(factory);
  // The check above leaves exactly one input, so begin() names that text column.
  return factory.inputDataTypes().begin()->first;
}

// The whole catalogue, quoted cells spanning lines kept together.
data::ColumnMap readCatalogue(const dataset::DataSourcePtr& source, char delimiter) {
  return data::ColumnMap::fromCsv(dataset::CsvDataSource::make(source, delimiter), delimiter);
}

std::shared_ptr<dataset::cold_start::ColdStartDataSource> rowsSource(
    const data::ColumnMap& rows, const std::string& text_column,
    const TabularDatasetFactory& factory, const cold_start::ColdStartMetaData& metadata,
    const dataset::DataSourcePtr& source, const DropClass& drop_class) {
  // Named first: the name of a source written in Python is its last call.
  std::string name = source->resourceName();
  // Starts as a copy of every row and is replaced only when the filter removes something.
  data::ColumnMap kept = rows;
  if (drop_class) {
    const auto labels = rows.getValueColumn<std::string>(metadata.label_column_name);
    std::vector<size_t> left;
    for (size_t row = 0; row < rows.numRows(); row++) {
      // The whole label cell is handed to parseEntityId, and the row stays when drop_class returns
      // false for that id.
      if (!drop_class(dataset::mach::parseEntityId(labels->view(row)))) {
        left.push_back(row);
      }
    }
    // The kept indices are ascending, so file order survives; when nothing was dropped the copy is
    // used as is, and when everything was dropped the source has zero rows.
    if (left.size() < rows.numRows()) {
      kept = rows.permute(left);
    }
  }
  return std::make_shared<dataset::cold_start::ColdStartDataSource>(
      kept, text_column, metadata.label_column_name, factory.delimiter(),
      metadata.label_delimiter, std::move(name));
}

}  // namespace

void checkSingleTextInput(const TabularDatasetFactory& factory) {
  const ColumnDataTypes inputs = factory.inputDataTypes();
  if (inputs.size() == 1 && std::dynamic_pointer_cast<TextDataType>(inputs.begin()->second)) {
    return;
  }
  // The message counts all inputs, so a model whose one input is not text reports 1.
  throw std::invalid_argument(
      "This function can only be used on datasets with a single text input column and target "
      "column. The current model is configured with " +
      std::to_string(inputs.size()) + " input columns.");
}

std::shared_ptr<dataset::cold_start::ColdStartDataSource> makeColdStartDataSource(
    const dataset::DataSourcePtr& source, const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names, const TabularDatasetFactory& factory,
    const cold_start::ColdStartMetaDataPtr& metadata,
    const std::optional<data::VariableLengthConfig>& variable_length,
    const DropClass& drop_class) {
  const std::string text_column = textColumn(factory);
  data::ColumnMap catalogue = readCatalogue(source, factory.delimiter());

  // Each branch draws one seed before the shuffle draws its own, so the draw order fixes which
  // seed each step receives.
  data::TransformationPtr augmentation;
  if (variable_length) {
    augmentation = std::make_shared<data::VariableLengthColdStart>(
        strong_column_names, weak_column_names, text_column, *variable_length,
        seeding::drawSeed());
  } else {
    augmentation = std::make_shared<data::ColdStartTextAugmentation>(
        strong_column_names, weak_column_names, text_column, defaultTextAugmentationConfig(),
        seeding::drawSeed());
  }
  // applyStateless consumes the catalogue; only rows is used afterwards.
  data::ColumnMap rows = augmentation->applyStateless(std::move(catalogue));
  // Shuffling after augmentation means rows made from one document need not stay together.
  rows.shuffle(seeding::drawSeed());
  return rowsSource(rows, text_column, factory, *metadata, source, drop_class);
}

std::shared_ptr<dataset::cold_start::ColdStartDataSource> makeDocumentsColdStartDataSource(
    const dataset::DataSourcePtr& source, const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names, const TabularDatasetFactory& factory,
    const cold_start::ColdStartMetaDataPtr& metadata, const DropClass& drop_class) {
  const std::string text_column = textColumn(factory);
  data::ColumnMap catalogue = readCatalogue(source, factory.delimiter());

  std::vector<std::shared_ptr<data::ValueColumnBase<std::string>>> columns;
  // Weak columns come before strong ones in each joined text.
  for (const auto* names : {&weak_column_names, &strong_column_names}) {
    for (const auto& name : *names) {
      columns.push_back(catalogue.getValueColumn<std::string>(name));
    }
  }
  auto labels = catalogue.getValueColumn<std::string>(metadata->label_column_name);

  std::vector<std::string> texts(catalogue.numRows());
  for (size_t row = 0; row < texts.size(); row++) {
    std::string text;
    for (const auto& column : columns) {
      // Example: weak cell "Hi." and strong cell "A\nB" join to "Hi. A\nB ", which becomes "Hi  A
      // B " after punctuation and then line breaks are turned into spaces.
      text += column->view(row);
      text += ' ';
    }
    texts[row] = text::replaceNewlines(text::replacePunctuation(std::move(text), ' '), ' ');
  }
  // The label column is reused unchanged; only the text column is rebuilt.
  data::ColumnMap rows({{metadata->label_column_name, labels},
                        {text_column, data::StringColumn::make(std::move(texts))}});
  return rowsSource(rows, text_column, factory, *metadata, source, drop_class);
}

}  // namespace velmora::automl::qvm
