/*
 * Builds the extreme-classification featuriser on top of Featurizer. Its label pipeline first
 * parses class ids into MACH_DOC_IDS, then MachLabel maps them to bucket ids in MACH_LABELS
 * through the MACH index held in _state. A separate _docIdTransform only parses ids, so
 * insertNewDocIds, introductionIds and getBalancingSamples read ids with a scratch State and never
 * touch the index. Training paths apply the input then the label transformation with the shared
 * _state, and keep only the columns named by _keshInputColumns and _keshLabelColumns. The
 * prehashed and RLHF paths supply bucket ids directly and fill MACH_DOC_IDS with zeros, so label
 * tensors still get both columns.
 */
#include "automl/featurization/mach_featurizer.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "automl/types/reserved_columns.hpp"
#include "data/column_map.hpp"
#include "data/column_map_iterators.hpp"
#include "data/columns.hpp"
#include "data/transformations/cast.hpp"
#include "data/transformations/mach_label.hpp"
#include "data/transformations/pipeline.hpp"
#include "module/seeding.hpp"

namespace velmora::automl {

namespace {

// Every 32-bit id below the largest is a valid document id.
constexpr uint64_t kDocIdDim = std::numeric_limits<uint32_t>::max();
// Rows read at a time when collecting the ids of a source.
constexpr size_t kInsertRowsPerLoad = 1000000;

// With a delimiter, CastToArray yields an array of ids per row; without one, CastToValue yields
// one id per row. Both write MACH_DOC_IDS with dimension kDocIdDim.
data::TransformationPtr docIdParse(const std::string& label_column,
                                   const std::optional<char>& delimiter) {
  if (delimiter) {
    return std::make_shared<data::CastToArray<uint32_t>>(label_column, MACH_DOC_IDS, *delimiter,
                                                         kDocIdDim);
  }
  return std::make_shared<data::CastToValue<uint32_t>>(label_column, MACH_DOC_IDS, kDocIdDim);
}

// MACH_LABELS takes the caller's fill type and MACH_DOC_IDS always uses Ones. Label tensors are
// built from this list.
std::vector<data::OutputColumns> machLabelColumns(data::ValueFillType label_fill) {
  return {data::OutputColumns(MACH_LABELS, label_fill),
          data::OutputColumns(MACH_DOC_IDS, data::ValueFillType::Ones)};
}

std::optional<char> labelDelimiter(const ColumnDataTypes& data_types,
                                   const std::string& label_column) {
  auto categorical = std::dynamic_pointer_cast<CategoricalDataType>(data_types.at(label_column));
  // dynamic_pointer_cast gives null for any non-categorical type, so a numerical or text label
  // column is refused here.
  if (!categorical) {
    throw std::invalid_argument("The label column of an extreme classifier must be categorical.");
  }
  return categorical->delimiter;
}

}  // namespace

// labelDelimiter is evaluated both in the base initialiser and in the body. Both calls read the
// same declared type, so the label pipeline and _docIdTransform split ids identically.
MachFeaturizer::MachFeaturizer(ColumnDataTypes data_types,
                               const TemporalRelationships& temporal_tracking_relationships,
                               const std::string& label_column, dataset::mach::MachIndexPtr index,
                               const TabularOptions& options, data::ValueFillType label_fill)
    : Featurizer(data_types, temporal_tracking_relationships, label_column,
                 data::Pipeline::make({docIdParse(label_column,
                                                  labelDelimiter(data_types, label_column)),
                                       std::make_shared<data::MachLabel>(MACH_DOC_IDS,
                                                                         MACH_LABELS)}),
                 machLabelColumns(label_fill), options) {
  // The base constructor has already run. This replaces its state with one holding the index,
  // which the label pipeline's MachLabel reads when applied.
  _state = std::make_shared<data::State>(index, nullptr);
  // Splits the label cell at spaces into bucket ids bounded by the index's bucket count. With
  // 50000 buckets, "12 407" gives 12 and 407 with dimension 50000.
  _prehashedLabelTransform = std::make_shared<data::CastToArray<uint32_t>>(
      label_column, MACH_LABELS, ' ', index->numBuckets());
  _docIdTransform = docIdParse(label_column, labelDelimiter(data_types, label_column));
}

MachFeaturizer::MachFeaturizer(const std::shared_ptr<data::TextCompat>& input_transform,
                               std::vector<data::OutputColumns> kesh_input_columns,
                               const std::string& label_column,
                               dataset::mach::MachIndexPtr index, char csv_delimiter,
                               std::optional<char> label_delimiter,
                               data::ValueFillType label_fill)
    : Featurizer(input_transform, input_transform,
                 data::Pipeline::make({docIdParse(label_column, label_delimiter),
                                       std::make_shared<data::MachLabel>(MACH_DOC_IDS,
                                                                         MACH_LABELS)}),
                 std::move(kesh_input_columns), machLabelColumns(label_fill), csv_delimiter,
                 std::make_shared<data::State>(index, nullptr),
                 TextDatasetConfig(input_transform->inputColumn(), label_column,
                                   label_delimiter)) {
  _prehashedLabelTransform = std::make_shared<data::CastToArray<uint32_t>>(
      label_column, MACH_LABELS, ' ', index->numBuckets());
  _docIdTransform = docIdParse(label_column, label_delimiter);
}

// The keys must match the ones toArchive writes.
MachFeaturizer::MachFeaturizer(const ar::Archive& archive)
    : Featurizer(archive),
      _docIdTransform(data::Transformation::fromArchive(*archive.get("doc_id_transform"))),
      _prehashedLabelTransform(
          data::Transformation::fromArchive(*archive.get("prehashed_label_transform"))) {}

std::shared_ptr<MachFeaturizer> MachFeaturizer::fromArchive(const ar::Archive& archive) {
  return std::make_shared<MachFeaturizer>(archive);
}

ar::ArchivePtr MachFeaturizer::toArchive() const {
  auto map = Featurizer::toArchive();
  // Throws std::bad_cast if the base archive is not a map.
  auto& entries = dynamic_cast<ar::Map&>(*map);
  entries.set("doc_id_transform", _docIdTransform->toArchive());
  entries.set("prehashed_label_transform", _prehashedLabelTransform->toArchive());
  return map;
}

void MachFeaturizer::insertNewDocIds(
    const std::shared_ptr<dataset::DataSource>& data_source) const {
  // Rewinding before reading makes collection start at the first row whatever was read earlier.
  // Rewinding again afterwards hands the source back ready for training.
  data_source->restart();
  data::CsvIterator iterator(data_source, _delimiter, kInsertRowsPerLoad);
  while (auto chunk = iterator.next()) {
    insertNewDocIds(*chunk);
  }
  data_source->restart();
}

void MachFeaturizer::insertNewDocIds(const data::ColumnMap& columns) const {
  // A scratch State suffices because _docIdTransform only parses ids. Collecting into a set passes
  // each id once; rows "5" and "5;9" give {5, 9}.
  data::State scratch;
  auto parsed = _docIdTransform->apply(columns, scratch);
  auto ids = parsed.getArrayColumn<uint32_t>(MACH_DOC_IDS);
  std::unordered_set<uint32_t> all;
  for (size_t row = 0; row < parsed.numRows(); row++) {
    for (uint32_t id : ids->row(row)) {
      all.insert(id);
    }
  }
  machIndex()->insertNewEntities(all);
}

std::vector<uint32_t> MachFeaturizer::introductionIds(
    const std::shared_ptr<dataset::DataSource>& data_source, size_t rows_per_load,
    const InspectRows& inspect) const {
  // A rows_per_load of 0 becomes 1 so the iterator always makes progress.
  data::CsvIterator iterator(data_source, _delimiter, std::max<size_t>(1, rows_per_load));
  std::vector<uint32_t> result;
  data::State scratch;
  while (auto chunk = iterator.next()) {
    auto parsed = _docIdTransform->apply(std::move(*chunk), scratch);
    auto ids = parsed.getArrayColumn<uint32_t>(MACH_DOC_IDS);
    // first marks where this load's ids begin, so inspect sees only them. After loads of 1000 and
    // 1000 rows, the second call gets result's subspan from 1000.
    const size_t first = result.size();
    for (size_t row = 0; row < parsed.numRows(); row++) {
      auto doc_ids = ids->row(row);
      if (doc_ids.size() != 1) {
        throw std::invalid_argument("Expected only 1 document ID per row in introduceDocuments.");
      }
      result.push_back(doc_ids[0]);
    }
    if (inspect) {
      inspect(parsed, std::span<const uint32_t>(result).subspan(first));
    }
  }
  // The source is rewound before the empty check, so it is rewound even when refused.
  data_source->restart();
  if (result.empty()) {
    throw std::invalid_argument("Unable to load data from '" + iterator.resourceName() + "'.");
  }
  return result;
}

data::TensorList MachFeaturizer::featurizeIntroductionTexts(data::ColumnMap texts) const {
  texts = _inputTransform->apply(std::move(texts), *_state);
  return data::toTensorBatch(texts, _keshInputColumns);
}

data::ColumnMap MachFeaturizer::featurizeColdStartDataset(
    const std::shared_ptr<dataset::DataSource>& data_source,
    const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::optional<data::VariableLengthConfig>& variable_length) const {
  // Reads the whole source at once. The cold-start step runs only when a strong or weak column is
  // named.
  auto columns = data::CsvIterator::all(data_source, _delimiter);
  if (!strong_column_names.empty() || !weak_column_names.empty()) {
    columns = coldStartTransform(strong_column_names, weak_column_names, variable_length,
                                 /*fast_approximation=*/false)
                  ->apply(std::move(columns), *_state);
  }
  columns = _inputTransform->apply(std::move(columns), *_state);
  // The label transformation maps ids to buckets through the index in _state, so every id must
  // already be known to it.
  columns = _labelTransform->apply(std::move(columns), *_state);
  return keepTensorColumns(columns);
}

std::optional<data::ColumnMap> MachFeaturizer::getBalancingSamples(
    const std::shared_ptr<dataset::DataSource>& data_source,
    const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::optional<data::VariableLengthConfig>& variable_length, size_t n,
    const std::function<bool(uint32_t)>& drop_class) const {
  // One load of n rows, so only the first n rows of the source are ever considered.
  data::CsvIterator iterator(data_source, _delimiter, n);
  auto loaded = iterator.next();
  if (!loaded || loaded->numRows() == 0) {
    throw std::invalid_argument("No data found for training.");
  }
  data::ColumnMap columns = std::move(*loaded);
  if (drop_class) {
    data::State scratch;
    const auto parsed = _docIdTransform->apply(columns, scratch);
    const auto ids = parsed.getArrayColumn<uint32_t>(MACH_DOC_IDS);
    std::vector<size_t> kept;
    for (size_t row = 0; row < parsed.numRows(); row++) {
      const auto row_ids = ids->row(row);
      // A row is kept only if none of its ids satisfies drop_class. With ids {3, 8} and drop_class
      // true for 8, the row is dropped.
      if (std::none_of(row_ids.begin(), row_ids.end(), drop_class)) {
        kept.push_back(row);
      }
    }
    if (kept.empty()) {
      return std::nullopt;
    }
    // permute is skipped when every row survives.
    if (kept.size() < columns.numRows()) {
      columns = columns.permute(kept);
    }
  }
  if (!strong_column_names.empty() || !weak_column_names.empty()) {
    columns = coldStartTransform(strong_column_names, weak_column_names, variable_length,
                                 /*fast_approximation=*/false)
                  ->apply(std::move(columns), *_state);
  }
  // Uses the const input variant, not _inputTransform.
  columns = _constInputTransform->apply(std::move(columns), *_state);
  columns = _labelTransform->apply(std::move(columns), *_state);
  columns = keepTensorColumns(columns);
  columns.shuffle(seeding::drawSeed());
  // After shuffling, split(n).first keeps n rows when the transformations left more than n.
  if (columns.numRows() > n) {
    return columns.split(n).first;
  }
  return columns;
}

data::ColumnMap MachFeaturizer::featurizeRlhfSamples(
    const std::vector<std::pair<std::string, std::vector<uint32_t>>>& samples) const {
  if (!_textDataset) {
    throw std::invalid_argument("RLHF is only supported for text datasets.");
  }
  std::vector<std::string> texts;
  std::vector<std::vector<uint32_t>> buckets;
  texts.reserve(samples.size());
  buckets.reserve(samples.size());
  for (const auto& [text, sample_buckets] : samples) {
    texts.push_back(text);
    buckets.push_back(sample_buckets);
  }
  // One string column under the text dataset's column name, one row per sample, fed to the input
  // transformation.
  data::ColumnMap::Columns text_column;
  text_column[_textDataset->textColumn()] =
      data::ValueColumn<std::string>::make(std::move(texts));
  auto columns = _inputTransform->apply(data::ColumnMap(std::move(text_column)), *_state);
  // Buckets are set directly with the index's bucket count as dimension, bypassing the label
  // transformation.
  columns.setColumn(MACH_LABELS,
                    data::ArrayColumn<uint32_t>::make(std::move(buckets),
                                                      machIndex()->numBuckets()));
  addDummyDocIds(columns);
  return keepTensorColumns(columns);
}

std::pair<data::BatchList, data::BatchList> MachFeaturizer::columnsToTensors(
    const data::ColumnMap& columns, size_t batch_size) const {
  // Both sides use the same batch_size, so input batch i and label batch i cover the same rows.
  return {data::toTensors(columns, _keshInputColumns, batch_size),
          data::toTensors(columns, _keshLabelColumns, batch_size)};
}

data::ColumnMap MachFeaturizer::keepTensorColumns(const data::ColumnMap& columns) const {
  std::vector<std::string> names;
  for (const auto* list : {&_keshInputColumns, &_keshLabelColumns}) {
    for (const auto& output : *list) {
      names.push_back(output.indices());
      if (output.values()) {
        names.push_back(*output.values());
      }
    }
  }
  for (const auto& name : names) {
    columns.getColumn(name);  // a missing column fails here
  }
  return columns.selectColumns(names);
}

void MachFeaturizer::addDummyDocIds(data::ColumnMap& columns) const {
  // One 0 per row with dimension kDocIdDim; the value only fills the column that the label list
  // requires.
  columns.setColumn(MACH_DOC_IDS, data::ValueColumn<uint32_t>::make(
                                      std::vector<uint32_t>(columns.numRows(), 0), kDocIdDim));
}

std::pair<data::TensorList, data::TensorList> MachFeaturizer::featurizeHashTrainingBatch(
    const dataset::MapInputBatch& rows) const {
  auto columns = data::ColumnMap::fromMapInputBatch(rows);
  columns = _inputTransform->apply(std::move(columns), *_state);
  // Labels here are bucket ids already, so the prehashed cast replaces _labelTransform and the
  // index is not consulted.
  columns = _prehashedLabelTransform->apply(std::move(columns), *_state);
  addDummyDocIds(columns);
  return {data::toTensorBatch(columns, _keshInputColumns),
          data::toTensorBatch(columns, _keshLabelColumns)};
}

}  // namespace velmora::automl
