#pragma once

// Cold-start augmentation: documents with short strong and long weak text
// columns become many short training texts, each made of strong words and a
// phrase of the weak text. Every text becomes one row that keeps the other
// columns of its document. Not saveable: owners rebuild these from settings.

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "data/transformation.hpp"

namespace velmora::data {

namespace cold_start {

using Phrase = std::vector<std::string>;
using PhraseList = std::vector<Phrase>;

// The row expansion shared by the cold-start augmentations: strong columns
// joined by " ", weak columns joined by ". ", every row turned into texts by
// augmentSingleRow; empty texts are dropped. Output rows follow input rows
// in order (whatever the thread count), the texts of one row in the order
// augmentSingleRow gave them.
class TextAugmentationBase : public Transformation {
 public:
  TextAugmentationBase(std::vector<std::string> strongColumns,
                       std::vector<std::string> weakColumns, std::string outputColumn,
                       uint32_t seed);

  ColumnMap apply(ColumnMap columns, State& state) const final;
  // Throws std::invalid_argument "Cannot convert cold start transformation
  // to archive."
  ar::ArchivePtr toArchive() const final;

  // The texts of one row; row r draws from an mt19937 seeded with seed + r.
  // May return empty strings.
  virtual std::vector<std::string> augmentSingleRow(const std::string& strongText,
                                                    const std::string& weakText,
                                                    uint32_t row) const = 0;

  const std::vector<std::string>& strongColumns() const { return _strongColumns; }
  const std::vector<std::string>& weakColumns() const { return _weakColumns; }
  uint32_t seed() const { return _seed; }

 protected:
  std::vector<std::string> _strongColumns;
  std::vector<std::string> _weakColumns;
  std::string _outputColumn;
  uint32_t _seed;
};

// For every phrase longer than numWords, `reps` samples of numWords of its
// words (kept in text order); shorter phrases once, unchanged. Throws
// std::invalid_argument for reps 0.
PhraseList sampleFromPhrases(const PhraseList& phrases, uint32_t numWords, uint32_t reps,
                             std::mt19937& rng);

// Every weak phrase prefixed by a strong sample (of `sampleSize` words, or
// the whole strong phrase when absent); no weak phrase: the strong phrase.
PhraseList combineStrongWithWeak(const PhraseList& weak, const Phrase& strong,
                                 std::optional<uint32_t> sampleSize, std::mt19937& rng);

// The weak phrases, then |weak| * ratio strong samples, then the strong
// phrase; no weak phrase: the strong phrase. A weak phrase with no sample
// size throws std::bad_optional_access (the constructors refuse that).
PhraseList combineStrongWeakByRatio(const PhraseList& weak, const Phrase& strong,
                                    std::optional<uint32_t> sampleSize, uint32_t ratio,
                                    std::mt19937& rng);

// combineStrongWeakByRatio when a ratio is given, else combineStrongWithWeak.
PhraseList combinePhrases(const PhraseList& weak, const Phrase& strong,
                          std::optional<uint32_t> sampleSize, std::optional<uint32_t> ratio,
                          std::mt19937& rng);

// One text per phrase: every word followed by one blank.
std::vector<std::string> phrasesToTexts(const PhraseList& phrases);

// The words of a strong text: punctuation replaced by blanks, white space
// stripped, split by text::tokenizeSentence.
Phrase strongWords(const std::string& text);

// A uniform integer in [0, k] from the generator.
uint64_t uniformInclusive(std::mt19937& rng, uint64_t k);

// Fisher-Yates over `items`: for j = 1 .. size - 1, swap j with a uniform
// position in [0, j].
template <typename T>
void shuffleInPlace(std::vector<T>& items, std::mt19937& rng) {
  for (size_t j = 1; j < items.size(); j++) {
    const auto r = static_cast<size_t>(uniformInclusive(rng, j));
    if (r != j) {
      std::swap(items[j], items[r]);
    }
  }
}

}  // namespace cold_start

// The options of the phrase-based augmentation; absent options are off.
struct ColdStartTextAugmentationConfig {
  std::optional<uint32_t> weak_min_len;
  std::optional<uint32_t> weak_max_len;
  std::optional<uint32_t> weak_chunk_len;
  std::optional<uint32_t> weak_sample_num_words;
  uint32_t weak_sample_reps = 1;
  std::optional<uint32_t> strong_max_len;
  std::optional<uint32_t> strong_sample_num_words;
  std::optional<uint32_t> strong_to_weak_ratio;
};

// Weak text cut at punctuation into natural phrases (at least weak_min_len,
// at most weak_max_len words) and optionally into chunks of weak_chunk_len
// words, optionally sampled; each combined with strong words.
class ColdStartTextAugmentation final : public cold_start::TextAugmentationBase {
 public:
  // Validates the options and throws std::invalid_argument if any of them
  // is set to 0, if weak_sample_reps is not within 1..1000, if the weak
  // minimum length exceeds the weak maximum, if strong_max_len is not larger
  // than the strong sample size, or if a strong_to_weak_ratio is given while
  // the strong sample size (strong_sample_num_words) is not.
  ColdStartTextAugmentation(std::vector<std::string> strongColumns,
                            std::vector<std::string> weakColumns, std::string outputColumn,
                            const ColdStartTextAugmentationConfig& config, uint32_t seed);

  std::vector<std::string> augmentSingleRow(const std::string& strongText,
                                            const std::string& weakText,
                                            uint32_t row) const final;

  // The texts of one document given as column name -> text, augmented as
  // row number `seed`. Throws std::invalid_argument when a strong or weak
  // column is missing.
  std::vector<std::string> augmentMapInput(
      const std::unordered_map<std::string, std::string>& document) const;

  const ColdStartTextAugmentationConfig& config() const { return _config; }

 private:
  cold_start::PhraseList weakPhrases(const std::string& weakText, std::mt19937& rng) const;

  ColdStartTextAugmentationConfig _config;
};

}  // namespace velmora::data
