// The legacy (cereal) forms of the column types and the names they are
// registered under. The names are part of old model files: never change
// them. The token-tags type has no such form.

#include "archive/cereal_archives.hpp"

#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>

#include <stdexcept>

#include "automl/types/data_types.hpp"

namespace velmora::automl {

// Writes the base DataType part, then the delimiter, then the metadata; old model files hold the
// fields in this order, so inserting or reordering a field shifts what every later field reads.
template <class Archive>
void CategoricalDataType::serialize(Archive& archive) {
  archive(cereal::base_class<DataType>(this), delimiter, metadata);
}

template <class Archive>
void CategoricalMetadataConfig::save(Archive& archive) const {
  // Writes the column map by hand as a size tag followed by each name with its type, in map
  // iteration order, so that load can check each type as it is read.
  archive(filename, key_column_name);
  archive(cereal::make_size_tag(static_cast<cereal::size_type>(data_types.size())));
  for (const auto& [name, type] : data_types) {
    archive(name, type);
  }
  archive(delimiter);
}

template <class Archive>
void CategoricalMetadataConfig::load(Archive& archive) {
  archive(filename, key_column_name);
  cereal::size_type count = 0;
  archive(cereal::make_size_tag(count));
  // An entry holds at least its 8-byte name length and a 4-byte pointer id.
  if constexpr (requires { archive.requireElements(uint64_t{}, uint64_t{}); }) {
    // Compiled only for archives that offer requireElements, so the count is checked against the
    // input at 12 bytes per entry before any entry is read.
    archive.requireElements(static_cast<uint64_t>(count), 12);
  }
  // Entries collect in a local map that replaces data_types only after every entry has loaded, so
  // a throw leaves data_types as it was, though filename and key_column_name are already
  // overwritten.
  ColumnDataTypes types;
  for (cereal::size_type i = 0; i < count; i++) {
    std::string name;
    DataTypePtr type;
    archive(name, type);
    if (!type) {
      // Every reader of the map dereferences the types.
      throw std::invalid_argument("Invalid saved metadata configuration: column '" + name +
                                  "' has no type.");
    }
    // A name repeated in the input keeps the last type read for it.
    types[std::move(name)] = std::move(type);
  }
  data_types = std::move(types);
  archive(delimiter);
}

template <class Archive>
void NumericalDataType::serialize(Archive& archive) {
  // The range pair is stored as two separate fields, first then second, ahead of granularity.
  archive(cereal::base_class<DataType>(this), range.first, range.second, granularity);
}

template <class Archive>
void TextDataType::serialize(Archive& archive) {
  archive(cereal::base_class<DataType>(this), tokenizer, contextual_encoding, lowercase);
  // The check runs only when loading and after every field is read, so saving never throws here.
  if constexpr (Archive::is_loading::value) {
    // Every featurisation of the column uses both.
    if (!tokenizer || !contextual_encoding) {
      throw std::invalid_argument(
          "Invalid saved text column type: it has no tokenizer or no contextual encoding.");
    }
  }
}

template <class Archive>
void DateDataType::serialize(Archive& archive) {
  // Only the base part is stored; this type writes no fields of its own in this form.
  archive(cereal::base_class<DataType>(this));
}

template <class Archive>
void SequenceDataType::serialize(Archive& archive) {
  archive(cereal::base_class<DataType>(this), delimiter, max_length);
}

// The sequence backend writes and reads its target as a pointer to exactly
// this type.
template void SequenceDataType::serialize(cereal::BinaryOutputArchive&);
template void SequenceDataType::serialize(serialization::BoundedBinaryInputArchive&);

template <class Archive>
void NeighborsDataType::serialize(Archive& archive) {
  archive(cereal::base_class<DataType>(this));
}

template <class Archive>
void NodeIDDataType::serialize(Archive& archive) {
  archive(cereal::base_class<DataType>(this));
}

}  // namespace velmora::automl

// cereal needs both the name registration and the polymorphic relation to DataType before a
// derived type can be saved or loaded through a DataTypePtr; a type listed in neither cannot
// appear in this archive form.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::automl::CategoricalDataType,
                               "velmora::automl::data::CategoricalDataType")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::automl::NumericalDataType,
                               "velmora::automl::data::NumericalDataType")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::automl::DateDataType,
                               "velmora::automl::data::DateDataType")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::automl::TextDataType,
                               "velmora::automl::data::TextDataType")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::automl::SequenceDataType,
                               "velmora::automl::data::SequenceDataType")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::automl::NeighborsDataType,
                               "velmora::automl::data::NeighborsDataType")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::automl::NodeIDDataType,
                               "velmora::automl::data::NodeIDDataType")

CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::automl::DataType,
                                     velmora::automl::CategoricalDataType)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::automl::DataType,
                                     velmora::automl::NumericalDataType)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::automl::DataType, velmora::automl::DateDataType)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::automl::DataType, velmora::automl::TextDataType)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::automl::DataType,
                                     velmora::automl::SequenceDataType)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::automl::DataType,
                                     velmora::automl::NeighborsDataType)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::automl::DataType, velmora::automl::NodeIDDataType)
