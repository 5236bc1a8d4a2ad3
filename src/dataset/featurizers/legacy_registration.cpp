// The legacy (cereal) forms of the featurizer and augmentation families and
// the names they are registered under. The names and field orders are part
// of old model files: never change them. Outside bytes are read only through
// the bounded archives.

#include "archive/cereal_archives.hpp"

#include <cereal/types/optional.hpp>

#include "dataset/featurizers/tabular_featurizer.hpp"
#include "dataset/featurizers/text_generation_featurizer.hpp"
#include "dataset/impl/legacy_io.hpp"

namespace velmora::dataset {

template <class Archive>
void NoOpAugmentation::saveBody(Archive& /*archive*/) const {}

template <class Archive>
void NoOpAugmentation::loadBody(Archive& /*archive*/) {}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(NoOpAugmentation)

template <class Archive>
void TabularFeaturizer::saveBody(Archive& archive) const {
  archive(_hasHeader, _delimiter, _parallel, _headerColumnCount, _expectedColumnCount);
  legacy::writeCount(archive, _blockLists.size());
  for (const auto& blockList : _blockLists) {
    archive(blockList);
  }
  archive(_augmentation);
}

template <class Archive>
void TabularFeaturizer::loadBody(Archive& archive) {
  archive(_hasHeader, _delimiter, _parallel, _headerColumnCount, _expectedColumnCount);
  // A block list is at least its count, three flag/number fields and the
  // hash range's presence byte.
  const uint64_t count = legacy::readCount(archive, 8 + 1 + 4 + 4 + 1);
  std::vector<BlockList> blockLists(count);
  for (auto& blockList : blockLists) {
    archive(blockList);
  }
  _blockLists = std::move(blockLists);
  archive(_augmentation);
  if (!_augmentation) {
    throw std::invalid_argument("Invalid saved tabular featurizer: its augmentation is missing.");
  }
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(TabularFeaturizer)

template <class Archive>
void TextGenerationFeaturizer::saveBody(Archive& archive) const {
  archive(_unigramContextLength, _pairgramContextLength, _paddedContextLength, _vocabSize,
          _includePosition, _featurizeInWindows);
}

template <class Archive>
void TextGenerationFeaturizer::loadBody(Archive& archive) {
  archive(_unigramContextLength, _pairgramContextLength, _paddedContextLength, _vocabSize,
          _includePosition, _featurizeInWindows);
  checkLengths();
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(TextGenerationFeaturizer)

}  // namespace velmora::dataset

CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::TabularFeaturizer,
                               "velmora::dataset::TabularFeaturizer")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::TextGenerationFeaturizer,
                               "velmora::dataset::TextGenerationFeaturizer")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::NoOpAugmentation,
                               "velmora::dataset::NoOpAugmentation")

CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::Featurizer,
                                     velmora::dataset::TabularFeaturizer)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::Featurizer,
                                     velmora::dataset::TextGenerationFeaturizer)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::Augmentation,
                                     velmora::dataset::NoOpAugmentation)
