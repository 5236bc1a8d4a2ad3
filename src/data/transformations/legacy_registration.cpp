// The old binary forms of the transformations of the data core and the names
// they are registered under. The names are part of old model files: never
// change them (the casts keep their older class names).

#include "archive/cereal_archives.hpp"

#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include "data/transformations/binning.hpp"
#include "data/transformations/cast.hpp"
#include "data/transformations/pipeline.hpp"
#include "data/transformations/string_hash.hpp"

namespace velmora::data {

template <typename T>
template <class Archive>
void CastToValue<T>::save(Archive& archive) const {
  archive(cereal::base_class<Transformation>(this), _inputColumn, _outputColumn, _dim);
  if constexpr (std::same_as<T, int64_t>) {
    archive(_format);
  }
}

template <typename T>
template <class Archive>
void CastToValue<T>::load(Archive& archive) {
  archive(cereal::base_class<Transformation>(this), _inputColumn, _outputColumn, _dim);
  if constexpr (std::same_as<T, int64_t>) {
    archive(_format);
  }
}

template <typename T>
template <class Archive>
void CastToArray<T>::save(Archive& archive) const {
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
  archive(cereal::base_class<Transformation>(this), _inputColumn, _outputColumn, _outputRange,
          _delimiter, _seed);
}

template <class Archive>
void StringHash::load(Archive& archive) {
  archive(cereal::base_class<Transformation>(this), _inputColumn, _outputColumn, _outputRange,
          _delimiter, _seed);
  checkSettings();
}

template <class Archive>
void Pipeline::save(Archive& archive) const {
  archive(cereal::base_class<Transformation>(this), _transformations);
}

template <class Archive>
void Pipeline::load(Archive& archive) {
  // The count is checked against the bytes left before the list grows, and
  // every step is a pointer record, so nesting is capped by the reader.
  archive(cereal::base_class<Transformation>(this), _transformations);
  for (const auto& transformation : _transformations) {
    if (!transformation) {
      throw std::invalid_argument("Invalid saved Pipeline: a transformation is empty.");
    }
  }
}

template <class Archive>
void BinningTransformation::save(Archive& archive) const {
  archive(cereal::base_class<Transformation>(this), _inputColumn, _outputColumn, _min, _max,
          _binsize, _numBins);
}

template <class Archive>
void BinningTransformation::load(Archive& archive) {
  archive(cereal::base_class<Transformation>(this), _inputColumn, _outputColumn, _min, _max,
          _binsize, _numBins);
  checkSettings();
}

}  // namespace velmora::data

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
