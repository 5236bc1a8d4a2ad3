// Old binary forms of the similarity index and the spell checker.

#include "archive/cereal_archives.hpp"

#include <cereal/types/string.hpp>
#include <cereal/types/unordered_map.hpp>
#include <cereal/types/vector.hpp>

#include <stdexcept>
#include <string>

#include "automl/spell/flash_index.hpp"
#include "automl/spell/sym_pretrainer.hpp"
#include "hashtable/vector_hash_table.hpp"

namespace velmora::automl {

template <class Archive>
void FlashIndex::saveBody(Archive& archive) const {
  // The field order is the old body's layout; loadBody reads the same three fields in the same
  // order, so the two must change together.
  archive(_hashFunction, _hashTable, _totalSamplesIndexed);
}

template <class Archive>
void FlashIndex::loadBody(Archive& archive) {
  archive(_hashFunction, _hashTable, _totalSamplesIndexed);
  // A body that leaves either pointer empty is refused here, before checkShape and prepareHashing
  // dereference both.
  if (!_hashFunction || !_hashTable) {
    throw std::invalid_argument(
        "Invalid saved similarity index: the hash function or the hash table is missing.");
  }
  checkShape();
  // This must come after the hash function is assigned. Without it, a MinHash index read from an
  // old file keeps no row layout, and hashOne falls back to the function's own hashSparse.
  prepareHashing();
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(FlashIndex)

namespace qvm {

namespace {

// A saved signed setting; negative ones are refused by the archive reader
// as numbers past 32 bits.
ar::ArchivePtr savedSetting(int32_t value) {
  // A negative value becomes UINT64_MAX, so a read bounded to 32 bits (as savedInt32 is) refuses
  // it instead of taking a wrapped number. For example, -1 is refused, while 7 stays 7.
  return ar::Value<uint64_t>::make(value < 0 ? UINT64_MAX : static_cast<uint64_t>(value));
}

}  // namespace

template <class Archive>
void SymPreTrainer::saveBody(Archive& archive) const {
  const spell::SymSpell& d = _backend;
  // Thirteen values are written: the dictionary's settings and tables, then the pretrainer's own
  // three settings. The algorithm is stored as its saved enum number, and loadBody reads its
  // locals in exactly this order.
  archive(d.initialCapacity(), d.maxDictionaryEditDistance(), d.prefixLength(), d.countThreshold(),
          d.compactMask(), static_cast<int32_t>(d.distanceAlgorithm()), d.maxDictionaryWordLength(),
          d.deletes(), d.words(), d.belowThresholdWords(), _maxEditDistance, _prefixLength,
          _useWordSegmentation);
}

template <class Archive>
void SymPreTrainer::loadBody(Archive& archive) {
  // These locals match saveBody's values one for one in type and order, since the stream carries
  // no field names.
  int32_t initial_capacity = 0;
  int32_t max_dictionary_edit_distance = 0;
  int32_t prefix_length = 0;
  int32_t count_threshold = 0;
  uint32_t compact_mask = 0;
  int32_t distance_algorithm = 0;
  int32_t max_word_length = 0;
  std::shared_ptr<spell::DeleteTable> deletes;
  std::unordered_map<std::string, int64_t> words;
  std::unordered_map<std::string, int64_t> below_threshold_words;
  int32_t max_edit_distance = 0;
  int32_t pretrainer_prefix_length = 0;
  bool use_word_segmentation = false;
  archive(initial_capacity, max_dictionary_edit_distance, prefix_length, count_threshold,
          compact_mask, distance_algorithm, max_word_length, deletes, words, below_threshold_words,
          max_edit_distance, pretrainer_prefix_length, use_word_segmentation);

  // The fields go through the archive reader, which checks them as it checks
  // every saved dictionary.
  auto dictionary = ar::Map::make();
  dictionary->set("initial_capacity", savedSetting(initial_capacity));
  dictionary->set("max_dictionary_edit_distance", savedSetting(max_dictionary_edit_distance));
  dictionary->set("prefix_length", savedSetting(prefix_length));
  dictionary->set("count_threshold", savedSetting(count_threshold));
  // The mask is an unsigned 32-bit value, so it needs no sign mapping and any value fits.
  dictionary->set("compact_mask", ar::Value<uint64_t>::make(compact_mask));
  // Only the saved numbers 0 and 1 are mapped to algorithm names; any other value throws before
  // any setting reaches the pretrainer.
  if (distance_algorithm == static_cast<int32_t>(spell::DistanceAlgorithm::Levenshtein)) {
    dictionary->set("distance_algorithm", ar::Value<std::string>::make("LevenshteinDistance"));
  } else if (distance_algorithm == static_cast<int32_t>(spell::DistanceAlgorithm::DamerauOSA)) {
    dictionary->set("distance_algorithm", ar::Value<std::string>::make("DamerauOSADistance"));
  } else {
    throw std::invalid_argument("Invalid distance algorithm in spell checker.");
  }
  dictionary->set("max_dictionary_word_length", savedSetting(max_word_length));
  // When no delete table was read, the "deletes" key is left unset. Otherwise the lists are moved
  // out of the loaded table, which is dropped once loading ends.
  if (deletes) {
    std::unordered_map<int64_t, std::vector<std::string>> saved;
    saved.reserve(deletes->size());
    for (auto& [hash, list] : *deletes) {
      saved.emplace(hash, std::move(list));
    }
    dictionary->set(
        "deletes",
        ar::Value<std::unordered_map<int64_t, std::vector<std::string>>>::make(std::move(saved)));
  }
  dictionary->set("words",
                  ar::Value<std::unordered_map<std::string, int64_t>>::make(std::move(words)));
  dictionary->set(
      "below_threshold_words",
      ar::Value<std::unordered_map<std::string, int64_t>>::make(std::move(below_threshold_words)));

  // *this is replaced only after the whole map is built and read, so a throw anywhere above leaves
  // the object as it was.
  auto map = ar::Map::make();
  map->set("backend", dictionary);
  map->set("max_edit_distance", savedSetting(max_edit_distance));
  map->set("prefix_length", savedSetting(pretrainer_prefix_length));
  map->set("use_word_segmentation", ar::Value<bool>::make(use_word_segmentation));
  *this = SymPreTrainer(*map);
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(SymPreTrainer)

}  // namespace qvm

}  // namespace velmora::automl
