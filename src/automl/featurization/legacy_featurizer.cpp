// The old binary form of the columnar featuriser, as older model files hold
// it inside their backends.

#include "archive/cereal_archives.hpp"

#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>

#include <stdexcept>

#include "automl/featurization/featurizer.hpp"
#include "automl/featurization/graph_featurizer.hpp"
#include "automl/featurization/mach_featurizer.hpp"
#include "automl/featurization/recurrent_featurizer.hpp"

namespace velmora::automl {

namespace {

// Writes a size tag and then, per column, its indices name, its optional values name and its fill
// type as an int32; loadOutputColumns reads these in the same order, so the two must change
// together.
template <class Archive>
void saveOutputColumns(Archive& archive, const std::vector<data::OutputColumns>& columns) {
  archive(cereal::make_size_tag(static_cast<cereal::size_type>(columns.size())));
  for (const auto& column : columns) {
    archive(column.indices(), column.values(), static_cast<int32_t>(column.fillType()));
  }
}

template <class Archive>
std::vector<data::OutputColumns> loadOutputColumns(Archive& archive) {
  cereal::size_type count = 0;
  archive(cereal::make_size_tag(count));
  // An entry holds at least an 8-byte length, the optional's flag and 4 bytes.
  if constexpr (requires { archive.requireElements(uint64_t{}, uint64_t{}); }) {
    // The element check runs once for all entries before the loop, and only for archive types that
    // offer requireElements. With a count of 1000 it asks for 1000 elements of 13 bytes each.
    archive.requireElements(static_cast<uint64_t>(count), 13);
  }
  std::vector<data::OutputColumns> columns;
  for (cereal::size_type i = 0; i < count; i++) {
    std::string indices;
    std::optional<std::string> values;
    int32_t fillType = 0;
    archive(indices, values, fillType);
    // With a values name, the two-name constructor is used and the saved fill type is ignored.
    // Without one, only the fill types 0 and 1 are accepted before the cast to ValueFillType.
    if (values) {
      columns.emplace_back(std::move(indices), std::move(*values));
    } else {
      if (fillType != 0 && fillType != 1) {
        throw std::invalid_argument("Invalid saved output columns: unknown value fill type " +
                                    std::to_string(fillType) + ".");
      }
      columns.emplace_back(std::move(indices), static_cast<data::ValueFillType>(fillType));
    }
  }
  return columns;
}

}  // namespace

template <class Archive>
void Featurizer::save(Archive& archive) const {
  // Field order is the three transformations, input columns, label columns, delimiter and state,
  // then a flag and the text dataset. load reads exactly this order.
  archive(_inputTransform, _constInputTransform, _labelTransform);
  saveOutputColumns(archive, _keshInputColumns);
  saveOutputColumns(archive, _keshLabelColumns);
  archive(_delimiter, _state);
  // The flag written is "absent", true when there is no text dataset. Only a false flag is
  // followed by the three text-dataset fields.
  archive(static_cast<bool>(!_textDataset));
  if (_textDataset) {
    archive(_textDataset->textColumn(), _textDataset->labelColumn(),
            _textDataset->labelDelimiter());
  }
}

template <class Archive>
void Featurizer::load(Archive& archive) {
  // Everything is read into locals and assigned to the members only after the final check. A throw
  // anywhere before that leaves this featuriser's members as they were.
  data::TransformationPtr input;
  data::TransformationPtr constInput;
  data::TransformationPtr label;
  archive(input, constInput, label);
  std::vector<data::OutputColumns> inputColumns = loadOutputColumns(archive);
  std::vector<data::OutputColumns> labelColumns = loadOutputColumns(archive);
  char delimiter = ',';
  data::StatePtr state;
  archive(delimiter, state);
  bool absent = true;
  archive(absent);
  std::optional<TextDatasetConfig> text;
  if (!absent) {
    std::string textColumn;
    std::string labelColumn;
    std::optional<char> labelDelimiter;
    archive(textColumn, labelColumn, labelDelimiter);
    text = TextDatasetConfig(std::move(textColumn), std::move(labelColumn), labelDelimiter);
  }
  // Every operation applies the three transformations with the state.
  if (!input || !constInput || !label || !state) {
    throw std::invalid_argument(
        "Invalid saved featurizer: a transformation or the state is missing.");
  }
  _inputTransform = std::move(input);
  _constInputTransform = std::move(constInput);
  _labelTransform = std::move(label);
  _keshInputColumns = std::move(inputColumns);
  _keshLabelColumns = std::move(labelColumns);
  _delimiter = delimiter;
  _state = std::move(state);
  _textDataset = std::move(text);
}

// Saving is compiled only for cereal's binary output archive and loading only for the bounded
// binary input archive.
template void Featurizer::save(cereal::BinaryOutputArchive&) const;
template void Featurizer::load(serialization::BoundedBinaryInputArchive&);

template <class Archive>
void MachFeaturizer::save(Archive& archive) const {
  Featurizer::save(archive);
  archive(_docIdTransform, _prehashedLabelTransform);
}

template <class Archive>
void MachFeaturizer::load(Archive& archive) {
  // The base body comes first, matching the order save writes it in. Once it returns, _state is
  // non-null, because Featurizer::load throws otherwise.
  Featurizer::load(archive);
  data::TransformationPtr docIds;
  data::TransformationPtr prehashed;
  archive(docIds, prehashed);
  if (!docIds || !prehashed) {
    throw std::invalid_argument(
        "Invalid saved featurizer: the document-id or the prehashed-label transformation is "
        "missing.");
  }
  // Labels become buckets only through the state's index.
  if (!_state->machIndex) {
    throw std::invalid_argument("Invalid saved featurizer: the state holds no MACH index.");
  }
  // These two members are set only after both checks, but the base members were already replaced
  // by Featurizer::load, so a throw here leaves a partly loaded object.
  _docIdTransform = std::move(docIds);
  _prehashedLabelTransform = std::move(prehashed);
}

template void MachFeaturizer::save(cereal::BinaryOutputArchive&) const;
template void MachFeaturizer::load(serialization::BoundedBinaryInputArchive&);

template <class Archive>
void RecurrentFeaturizer::save(Archive& archive) const {
  archive(_augmentingTransform, _nonAugmentingTransform, _recurrenceAugmentation);
  saveOutputColumns(archive, _keshInputColumns);
  saveOutputColumns(archive, _keshLabelColumns);
  archive(_delimiter, _state);
}

template <class Archive>
void RecurrentFeaturizer::load(Archive& archive) {
  // Unlike Featurizer::load, this reads straight into the members, so a failure partway leaves
  // them partly replaced. checkParts runs only once every field has been read.
  archive(_augmentingTransform, _nonAugmentingTransform, _recurrenceAugmentation);
  _keshInputColumns = loadOutputColumns(archive);
  _keshLabelColumns = loadOutputColumns(archive);
  archive(_delimiter, _state);
  checkParts();
}

template void RecurrentFeaturizer::save(cereal::BinaryOutputArchive&) const;
template void RecurrentFeaturizer::load(serialization::BoundedBinaryInputArchive&);

template <class Archive>
void GraphFeaturizer::save(Archive& archive) const {
  archive(_inputTransform, _labelTransform, _graphBuilder);
  saveOutputColumns(archive, _inputColumns);
  saveOutputColumns(archive, _labelColumns);
  archive(_delimiter, _state);
}

template <class Archive>
void GraphFeaturizer::load(Archive& archive) {
  // Same scheme as RecurrentFeaturizer::load: members are read directly, and checkParts runs after
  // the delimiter and state.
  archive(_inputTransform, _labelTransform, _graphBuilder);
  _inputColumns = loadOutputColumns(archive);
  _labelColumns = loadOutputColumns(archive);
  archive(_delimiter, _state);
  checkParts();
}

template void GraphFeaturizer::save(cereal::BinaryOutputArchive&) const;
template void GraphFeaturizer::load(serialization::BoundedBinaryInputArchive&);

}  // namespace velmora::automl
