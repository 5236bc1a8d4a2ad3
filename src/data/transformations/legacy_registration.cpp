// The old binary forms of the transformations of the data core and of the
// feature transformations, and the names they are registered under. The
// names are part of old model files: never change them (the casts keep their
// older class names).

#include "archive/cereal_archives.hpp"

#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include "data/transformations/binning.hpp"
#include "data/transformations/cast.hpp"
#include "data/transformations/cross_column_pairgrams.hpp"
#include "data/transformations/date.hpp"
#include "data/transformations/dyadic_interval.hpp"
#include "data/transformations/feature_hash.hpp"
#include "data/transformations/graph.hpp"
#include "data/transformations/mach_label.hpp"
#include "data/transformations/pipeline.hpp"
#include "data/transformations/positions.hpp"
#include "data/transformations/regression_binning.hpp"
#include "data/transformations/sequences.hpp"
#include "data/transformations/string_hash.hpp"
#include "data/transformations/string_id_lookup.hpp"
#include "data/transformations/tabular.hpp"
#include "data/transformations/temporal.hpp"
#include "data/transformations/text_compat.hpp"
#include "data/transformations/text_tokenizer.hpp"

namespace velmora::data {

// The order of the fields in archive() is the byte layout: the Transformation base first, then the
// fields as listed; load must read the same sequence.
template <typename T>
template <class Archive>
void CastToValue<T>::save(Archive& archive) const {
  archive(cereal::base_class<Transformation>(this), _inputColumn, _outputColumn, _dim);
  // Only the int64_t instantiation, registered below as StringToTimestamp, writes a format after
  // the dimension; for the other types the branch adds no bytes.
  if constexpr (std::same_as<T, int64_t>) {
    archive(_format);
  }
}

template <typename T>
template <class Archive>
void CastToValue<T>::load(Archive& archive) {
  archive(cereal::base_class<Transformation>(this), _inputColumn, _outputColumn, _dim);
  // Must mirror the save branch, or a timestamp cast would take the next bytes of the file as its
  // format.
  if constexpr (std::same_as<T, int64_t>) {
    archive(_format);
  }
}

template <typename T>
template <class Archive>
void CastToArray<T>::save(Archive& archive) const {
  // The delimiter is written before the dimension, and load reads them in that order.
  archive(cereal::base_class<Transformation>(this), _inputColumn, _outputColumn, _delimiter,
          _dim);
}

template <typename T>
template <class Archive>
void CastToArray<T>::load(Archive& archive) {
  archive(cereal::base_class<Transformation>(this), _inputColumn, _outputColumn, _delimiter,
          _dim);
}

template <class Archive>
void StringHash::save(Archive& archive) const {
  // The seed comes last in this layout.
  archive(cereal::base_class<Transformation>(this), _inputColumn, _outputColumn, _outputRange,
          _delimiter, _seed);
}

template <class Archive>
void StringHash::load(Archive& archive) {
  archive(cereal::base_class<Transformation>(this), _inputColumn, _outputColumn, _outputRange,
          _delimiter, _seed);
  // Re-validates the read values with the class's own checkSettings, as construction does.
  checkSettings();
}

template <class Archive>
void Pipeline::save(Archive& archive) const {
  // Each step is written as a pointer record under its registered name, which is why every step
  // class must be registered below.
  archive(cereal::base_class<Transformation>(this), _transformations);
}

template <class Archive>
void Pipeline::load(Archive& archive) {
  // The count is checked against the bytes left before the list grows, and
  // every step is a pointer record, so nesting is capped by the reader.
  archive(cereal::base_class<Transformation>(this), _transformations);
  // Rejecting a null step here means every step of a loaded pipeline points to an object.
  for (const auto& transformation : _transformations) {
    if (!transformation) {
      throw std::invalid_argument("Invalid saved Pipeline: a transformation is empty.");
    }
  }
}

template <class Archive>
void BinningTransformation::save(Archive& archive) const {
  // Minimum, maximum, bin size and bin count are all stored rather than derived from one another.
  archive(cereal::base_class<Transformation>(this), _inputColumn, _outputColumn, _min, _max,
          _binsize, _numBins);
}

template <class Archive>
void BinningTransformation::load(Archive& archive) {
  archive(cereal::base_class<Transformation>(this), _inputColumn, _outputColumn, _min, _max,
          _binsize, _numBins);
  // Re-validates the four read bin fields together with checkSettings.
  checkSettings();
}

template <class Archive>
void TextTokenizer::save(Archive& archive) const {
  // A zero byte keeps a slot between the lowercase flag and the dimension, so the fields after it
  // stay where readers expect them.
  const uint8_t reserved = 0;
  archive(cereal::base_class<Transformation>(this), _inputColumn, _outputIndices, _outputValues,
          _tokenizer, _encoder, _lowercase, reserved, _dim);
}

template <class Archive>
void TextTokenizer::load(Archive& archive) {
  uint8_t reserved = 0;  // written as 0, never read
  archive(cereal::base_class<Transformation>(this), _inputColumn, _outputIndices, _outputValues,
          _tokenizer, _encoder, _lowercase, reserved, _dim);
  checkSettings();
}

template <class Archive>
void TextCompat::save(Archive& archive) const {
  // Shares TextTokenizer's layout up to the lowercase flag, then has the encoding dimension and
  // the hash range where TextTokenizer has the zero byte and the dimension.
  archive(cereal::base_class<Transformation>(this), _inputColumn, _outputIndices, _outputValues,
          _tokenizer, _encoder, _lowercase, _encodingDim, _hashRange);
}

template <class Archive>
void TextCompat::load(Archive& archive) {
  archive(cereal::base_class<Transformation>(this), _inputColumn, _outputIndices, _outputValues,
          _tokenizer, _encoder, _lowercase, _encodingDim, _hashRange);
  // Re-validates the read dimension and range with checkSettings.
  checkSettings();
}

template <class Archive>
void StringIDLookup::save(Archive& archive) const {
  // Only the vocabulary key and size limit are written here, followed by the delimiter.
  archive(cereal::base_class<Transformation>(this), _inputColumn, _outputColumn, _vocabKey,
          _maxVocabSize, _delimiter);
}

template <class Archive>
void StringIDLookup::load(Archive& archive) {
  archive(cereal::base_class<Transformation>(this), _inputColumn, _outputColumn, _vocabKey,
          _maxVocabSize, _delimiter);
}

template <class Archive>
void FeatureHash::save(Archive& archive) const {
  // The hash range comes first in this layout; the binary order is fixed by old files and does not
  // follow the key order of toArchive.
  archive(cereal::base_class<Transformation>(this), _hashRange, _inputColumns,
          _outputIndicesColumn, _outputValuesColumn);
}

template <class Archive>
void FeatureHash::load(Archive& archive) {
  archive(cereal::base_class<Transformation>(this), _hashRange, _inputColumns,
          _outputIndicesColumn, _outputValuesColumn);
  // Runs the same positive-range check as the constructors, so a loaded range of 0 throws
  // std::invalid_argument before index() could use it as a modulus.
  checkSettings();
}

template <class Archive>
void CrossColumnPairgrams::save(Archive& archive) const {
  // Written as input columns, output column, then hash range; load reads them in the same order
  // and re-checks them.
  archive(cereal::base_class<Transformation>(this), _inputColumns, _outputColumn, _hashRange);
}

template <class Archive>
void CrossColumnPairgrams::load(Archive& archive) {
  archive(cereal::base_class<Transformation>(this), _inputColumns, _outputColumn, _hashRange);
  checkSettings();
}

template <class Archive>
void NumericalColumn::serialize(Archive& archive) {
  // One serialize serves both directions, so saving and loading cannot list these fields
  // differently; the salt is stored with each column.
  archive(name, min, max, binsize, num_bins, salt);
}

template <class Archive>
void CategoricalColumn::serialize(Archive& archive) {
  archive(name, salt);
}

template <class Archive>
void Tabular::save(Archive& archive) const {
  // Both column lists are written as nested records through their serialize functions, then the
  // output column and _crossColumnPairgrams.
  archive(cereal::base_class<Transformation>(this), _numericalColumns, _categoricalColumns,
          _outputColumn, _crossColumnPairgrams);
}

template <class Archive>
void Tabular::load(Archive& archive) {
  archive(cereal::base_class<Transformation>(this), _numericalColumns, _categoricalColumns,
          _outputColumn, _crossColumnPairgrams);
}

template <class Archive>
void Date::save(Archive& archive) const {
  // The format string is stored as is after the two column names.
  archive(cereal::base_class<Transformation>(this), _inputColumn, _outputColumn, _format);
}

template <class Archive>
void Date::load(Archive& archive) {
  archive(cereal::base_class<Transformation>(this), _inputColumn, _outputColumn, _format);
}

template <class Archive>
void RegressionBinning::save(Archive& archive) const {
  // The binning layout with the correct-label radius appended.
  archive(cereal::base_class<Transformation>(this), _inputColumn, _outputColumn, _min, _max,
          _binsize, _numBins, _correctLabelRadius);
}

template <class Archive>
void RegressionBinning::load(Archive& archive) {
  archive(cereal::base_class<Transformation>(this), _inputColumn, _outputColumn, _min, _max,
          _binsize, _numBins, _correctLabelRadius);
  // Re-validates the read bin fields and radius with checkSettings.
  checkSettings();
}

template <class Archive>
void CategoricalTemporal::save(Archive& archive) const {
  // Note the order: include-current-row is written before
  // should-update-history here, whereas toArchive sets them the other way
  // round.
  archive(cereal::base_class<Transformation>(this), _userColumn, _itemColumn, _timestampColumn,
          _outputColumn, _trackerKey, _trackLastN, _includeCurrentRow, _shouldUpdateHistory,
          _timeLag);
}

template <class Archive>
void CategoricalTemporal::load(Archive& archive) {
  // Reads in exactly the save order, so the two flags land in the right members whatever order
  // toArchive uses.
  archive(cereal::base_class<Transformation>(this), _userColumn, _itemColumn, _timestampColumn,
          _outputColumn, _trackerKey, _trackLastN, _includeCurrentRow, _shouldUpdateHistory,
          _timeLag);
}

template <class Archive>
void MachLabel::save(Archive& archive) const {
  // Just the two column names after the base.
  archive(cereal::base_class<Transformation>(this), _inputColumn, _outputColumn);
}

template <class Archive>
void MachLabel::load(Archive& archive) {
  archive(cereal::base_class<Transformation>(this), _inputColumn, _outputColumn);
}

template <class Archive>
void GraphBuilder::save(Archive& archive) const {
  // Feature columns are stored as a list, so their order, which fixes each node's feature slots,
  // survives a round trip.
  archive(cereal::base_class<Transformation>(this), _nodeIdColumn, _neighborsColumn,
          _featureColumns);
}

template <class Archive>
void GraphBuilder::load(Archive& archive) {
  archive(cereal::base_class<Transformation>(this), _nodeIdColumn, _neighborsColumn,
          _featureColumns);
}

template <class Archive>
void NeighborIds::save(Archive& archive) const {
  // NeighborIds and NeighborFeatures share this two-string layout; in a pointer record only their
  // registered names tell them apart.
  archive(cereal::base_class<Transformation>(this), _nodeIdColumn, _outputColumn);
}

template <class Archive>
void NeighborIds::load(Archive& archive) {
  archive(cereal::base_class<Transformation>(this), _nodeIdColumn, _outputColumn);
}

template <class Archive>
void NeighborFeatures::save(Archive& archive) const {
  archive(cereal::base_class<Transformation>(this), _nodeIdColumn, _outputColumn);
}

template <class Archive>
void NeighborFeatures::load(Archive& archive) {
  archive(cereal::base_class<Transformation>(this), _nodeIdColumn, _outputColumn);
}

template <class Archive>
void Recurrence::save(Archive& archive) const {
  // Target vocabulary size and maximum sequence length follow the four column names.
  archive(cereal::base_class<Transformation>(this), _sourceInputColumn, _targetInputColumn,
          _sourceOutputColumn, _targetOutputColumn, _targetVocabSize, _maxSeqLen);
}

template <class Archive>
void Recurrence::load(Archive& archive) {
  archive(cereal::base_class<Transformation>(this), _sourceInputColumn, _targetInputColumn,
          _sourceOutputColumn, _targetOutputColumn, _targetVocabSize, _maxSeqLen);
  // Re-validates the read settings with checkSettings.
  checkSettings();
}

template <class Archive>
void HashPositionTransform::save(Archive& archive) const {
  // The dimension follows the two column names.
  archive(cereal::base_class<Transformation>(this), _inputColumn, _outputColumn, _dim);
}

template <class Archive>
void HashPositionTransform::load(Archive& archive) {
  archive(cereal::base_class<Transformation>(this), _inputColumn, _outputColumn, _dim);
  checkSettings();
}

template <class Archive>
void OffsetPositionTransform::save(Archive& archive) const {
  // The maximum token count follows the two column names.
  archive(cereal::base_class<Transformation>(this), _inputColumn, _outputColumn, _maxTokens);
}

template <class Archive>
void OffsetPositionTransform::load(Archive& archive) {
  archive(cereal::base_class<Transformation>(this), _inputColumn, _outputColumn, _maxTokens);
}

// Saved only inside the dyadic model's old form, as a pointer to exactly this
// class, so it has no registered name; its field order is its own.
template <class Archive>
void DyadicInterval::save(Archive& archive) const {
  // Optional columns go through cereal's optional support, a presence flag and then the value when
  // present; n_intervals comes before the bidirectional flag.
  archive(cereal::base_class<Transformation>(this), _inputColumn, _contextColumn,
          _outputIntervalPrefix, _targetColumn, _nIntervals, _isBidirectional, _promptColumn);
}

template <class Archive>
void DyadicInterval::load(Archive& archive) {
  archive(cereal::base_class<Transformation>(this), _inputColumn, _contextColumn,
          _outputIntervalPrefix, _targetColumn, _nIntervals, _isBidirectional, _promptColumn);
  // Loaded settings pass through checkSettings, as the archive constructor's do.
  checkSettings();
}

// These templates are defined only in this file, so each archive type used elsewhere needs an
// explicit instantiation here or callers fail to link; loading covers bounded and plain readers,
// each binary and portable.
template void DyadicInterval::save(cereal::BinaryOutputArchive&) const;
template void DyadicInterval::save(cereal::PortableBinaryOutputArchive&) const;
template void DyadicInterval::load(serialization::BoundedBinaryInputArchive&);
template void DyadicInterval::load(serialization::BoundedPortableBinaryInputArchive&);
template void DyadicInterval::load(cereal::BinaryInputArchive&);
template void DyadicInterval::load(cereal::PortableBinaryInputArchive&);
// Read and written as a pointer to exactly this class by the recurrent
// featuriser.
template void Recurrence::save(cereal::BinaryOutputArchive&) const;
template void Recurrence::load(serialization::BoundedBinaryInputArchive&);

}  // namespace velmora::data

// The registered name, not the C++ type, is what a polymorphic record stores and what reading
// looks up; each CastToValue and CastToArray instantiation is a distinct type and so needs its own
// name, and each relation line lets cereal cast between Transformation and the derived class when
// a record goes through a base pointer.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::CastToValue<uint32_t>,
                               "velmora::data::StringToToken")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::CastToValue<float>,
                               "velmora::data::StringToDecimal")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::CastToValue<int64_t>,
                               "velmora::data::StringToTimestamp")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::CastToArray<uint32_t>,
                               "velmora::data::StringToTokenArray")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::CastToArray<float>,
                               "velmora::data::StringToDecimalArray")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::StringHash, "velmora::data::StringHash")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::Pipeline, "velmora::data::Pipeline")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::BinningTransformation,
                               "velmora::data::BinningTransformation")

CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::CastToValue<uint32_t>)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::CastToValue<float>)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::CastToValue<int64_t>)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::CastToArray<uint32_t>)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::CastToArray<float>)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation, velmora::data::StringHash)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation, velmora::data::Pipeline)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::BinningTransformation)

CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::TextTokenizer, "velmora::data::TextTokenizer")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::TextCompat, "velmora::data::TextCompat")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::StringIDLookup, "velmora::data::StringIDLookup")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::FeatureHash, "velmora::data::FeatureHash")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::CrossColumnPairgrams,
                               "velmora::data::CrossColumnPairgrams")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::Tabular, "velmora::data::Tabular")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::Date, "velmora::data::Date")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::RegressionBinning, "velmora::data::RegressionBinning")

CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation, velmora::data::TextTokenizer)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation, velmora::data::TextCompat)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation, velmora::data::StringIDLookup)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation, velmora::data::FeatureHash)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::CrossColumnPairgrams)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation, velmora::data::Tabular)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation, velmora::data::Date)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::RegressionBinning)

CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::CategoricalTemporal,
                               "velmora::data::CategoricalTemporal")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::MachLabel, "velmora::data::MachLabel")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::GraphBuilder, "velmora::data::GraphBuilder")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::NeighborIds, "velmora::data::NeighborIds")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::NeighborFeatures, "velmora::data::NeighborFeatures")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::Recurrence, "velmora::data::Recurrence")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::HashPositionTransform,
                               "velmora::data::HashPositionTransform")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::OffsetPositionTransform,
                               "velmora::data::OffsetPositionTransform")

CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::CategoricalTemporal)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation, velmora::data::MachLabel)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation, velmora::data::GraphBuilder)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation, velmora::data::NeighborIds)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::NeighborFeatures)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation, velmora::data::Recurrence)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::HashPositionTransform)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::OffsetPositionTransform)
