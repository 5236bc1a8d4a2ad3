#pragma once

// The featuriser of the extreme-classification backend: class ids ("document
// ids") are parsed into "__mach_doc_ids__" and mapped by the state's MACH
// index to their buckets in "__mach_labels__". Everything else is the plain
// featuriser's.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "automl/featurization/featurizer.hpp"
#include "data/transformations/text_compat.hpp"
#include "dataset/mach/mach_index.hpp"

namespace cereal {
class access;
}

namespace velmora::automl {

class MachFeaturizer final : public Featurizer {
 public:
  // The label column must be declared categorical. `label_fill` is SumToOne
  // for a softmax output, Ones otherwise.
  MachFeaturizer(ColumnDataTypes data_types,
                 const TemporalRelationships& temporal_tracking_relationships,
                 const std::string& label_column, dataset::mach::MachIndexPtr index,
                 const TabularOptions& options, data::ValueFillType label_fill);

  // Over a ready text transformation (a model first trained on block
  // features): both input variants are `input_transform`, the text dataset
  // is (its input column, label column, label delimiter) and no column
  // types are involved.
  MachFeaturizer(const std::shared_ptr<data::TextCompat>& input_transform,
                 std::vector<data::OutputColumns> kesh_input_columns,
                 const std::string& label_column, dataset::mach::MachIndexPtr index,
                 char csv_delimiter, std::optional<char> label_delimiter,
                 data::ValueFillType label_fill);

  explicit MachFeaturizer(const ar::Archive& archive);
  static std::shared_ptr<MachFeaturizer> fromArchive(const ar::Archive& archive);
  ar::ArchivePtr toArchive() const;

  // Every id of the label column becomes an entity of the index (known ids
  // keep their buckets). The source is left rewound.
  void insertNewDocIds(const std::shared_ptr<dataset::DataSource>& data_source) const;
  void insertNewDocIds(const data::ColumnMap& columns) const;

  // The document id of every row of the source, in order, read `rows_per_load`
  // rows at a time; the source is left rewound. A row must name exactly one
  // document ("Expected only 1 document ID per row in introduceDocuments."
  // otherwise); a source without rows is refused with "Unable to load data
  // from '<name>'.". Each load's rows and their ids go to `inspect` when
  // given, which refuses what it must by throwing.
  using InspectRows = std::function<void(const data::ColumnMap&, std::span<const uint32_t>)>;
  std::vector<uint32_t> introductionIds(const std::shared_ptr<dataset::DataSource>& data_source,
                                        size_t rows_per_load,
                                        const InspectRows& inspect = nullptr) const;
  // Texts of documents being introduced as the model's inputs (through the
  // input transformation that training uses).
  data::TensorList featurizeIntroductionTexts(data::ColumnMap texts) const;

  // The whole source featurised for cold-start training (input and label
  // columns only).
  data::ColumnMap featurizeColdStartDataset(
      const std::shared_ptr<dataset::DataSource>& data_source,
      const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names,
      const std::optional<data::VariableLengthConfig>& variable_length) const;

  // Up to n featurised rows (input and label columns only) from the first n
  // rows of the source, shuffled. Throws "No data found for training." for
  // a source without rows. With `drop_class`, a row naming a class for
  // which it holds is left out, checked once the rows are read (before the
  // index maps classes to buckets); none when every row is left out.
  std::optional<data::ColumnMap> getBalancingSamples(
      const std::shared_ptr<dataset::DataSource>& data_source,
      const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names,
      const std::optional<data::VariableLengthConfig>& variable_length, size_t n,
      const std::function<bool(uint32_t)>& drop_class = nullptr) const;

  // (text, buckets) samples as training columns (class ids a dummy 0).
  data::ColumnMap featurizeRlhfSamples(
      const std::vector<std::pair<std::string, std::vector<uint32_t>>>& samples) const;

  // Input and label tensors of the columns in batches of batch_size rows.
  std::pair<data::BatchList, data::BatchList> columnsToTensors(const data::ColumnMap& columns,
                                                               size_t batch_size) const;

  // Rows whose label column holds space-separated bucket ids: (inputs,
  // labels) of one batch, the class-id label filled with a dummy 0.
  std::pair<data::TensorList, data::TensorList> featurizeHashTrainingBatch(
      const dataset::MapInputBatch& rows) const;

  // Throws "Transformation state does not contain MachIndex." without one.
  const dataset::mach::MachIndexPtr& machIndex() const { return _state->getMachIndex(); }

  const data::TransformationPtr& docIdTransform() const { return _docIdTransform; }
  const data::TransformationPtr& prehashedLabelTransform() const {
    return _prehashedLabelTransform;
  }

  // Old binary form (legacy_featurizer.cpp): the plain featuriser's body,
  // then the document-id and prehashed-label transformations.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  friend class cereal::access;
  // The target of loading the old form.
  MachFeaturizer() = default;

  void addDummyDocIds(data::ColumnMap& columns) const;
  data::ColumnMap keepTensorColumns(const data::ColumnMap& columns) const;

  data::TransformationPtr _docIdTransform;
  data::TransformationPtr _prehashedLabelTransform;
};

using MachFeaturizerPtr = std::shared_ptr<MachFeaturizer>;

}  // namespace velmora::automl
