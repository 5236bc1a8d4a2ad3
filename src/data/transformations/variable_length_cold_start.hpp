#pragma once

// The default cold-start augmentation: the weak text's words are covered by
// consecutive phrases of random length and cut into random slices; each
// phrase is prefixed with strong words, then words and characters are
// perturbed.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "data/transformations/cold_start.hpp"

namespace velmora::data {

struct VariableLengthConfig {
  // Throws std::invalid_argument for a length of 0 (covering_min_length,
  // covering_max_length, slice_min_length, a present slice_max_length), a
  // probability outside [0, 1] and a minimum above its maximum.
  explicit VariableLengthConfig(
      uint64_t covering_min_length = 5, uint64_t covering_max_length = 40,
      std::optional<uint32_t> max_covering_samples = std::nullopt,
      uint64_t slice_min_length = 5, std::optional<uint64_t> slice_max_length = std::nullopt,
      uint32_t num_slices = 7, bool add_whole_doc = true, bool prefilter_punctuation = true,
      uint32_t strong_sample_num_words = 3,
      std::optional<uint32_t> strong_to_weak_ratio = std::nullopt,
      float stopword_removal_probability = 0, float stopword_insertion_probability = 0,
      float word_removal_probability = 0, float word_perturbation_probability = 0,
      uint64_t space_replacements = 0, uint64_t char_deletions = 0,
      uint64_t char_duplications = 0, uint64_t keyboard_typos = 0);

  // Writes all 18 fields in declaration order, little-endian. An optional
  // field is a flag byte (1 means no value) and, only if the value exists,
  // the value itself; with the default settings that totals 85 bytes.
  void toBytes(std::ostream& output) const;
  std::string toBytes() const;
  // Reads what toBytes wrote (bytes after the fields are ignored). The bytes
  // are untrusted: a short buffer or a flag byte other than 0 or 1 throws,
  // and the values pass the constructor's checks.
  static std::shared_ptr<VariableLengthConfig> fromBytes(std::istream& input);

  uint64_t covering_min_length;
  uint64_t covering_max_length;
  std::optional<uint32_t> max_covering_samples;
  uint64_t slice_min_length;
  std::optional<uint64_t> slice_max_length;
  uint32_t num_slices;
  bool add_whole_doc;
  bool prefilter_punctuation;
  uint32_t strong_sample_num_words;
  std::optional<uint32_t> strong_to_weak_ratio;
  float stopword_removal_probability;
  float stopword_insertion_probability;
  float word_removal_probability;
  float word_perturbation_probability;
  uint64_t space_replacements;
  uint64_t char_deletions;
  uint64_t char_duplications;
  uint64_t keyboard_typos;

 private:
  void check() const;
};

// The 209 English stopwords, lowercase (membership is case-sensitive), in a
// fixed order.
const std::vector<std::string>& coldStartStopwords();

class VariableLengthColdStart final : public cold_start::TextAugmentationBase {
 public:
  VariableLengthColdStart(std::vector<std::string> strongColumns,
                          std::vector<std::string> weakColumns, std::string outputColumn,
                          const VariableLengthConfig& config, uint32_t seed);

  std::vector<std::string> augmentSingleRow(const std::string& strongText,
                                            const std::string& weakText,
                                            uint32_t row) const final;

  const VariableLengthConfig& config() const { return _config; }

 private:
  cold_start::Phrase textToWords(const std::string& text) const;
  cold_start::PhraseList weakPhrases(const std::string& weakText, std::mt19937& rng) const;
  std::string perturbPhrase(const cold_start::Phrase& phrase, std::mt19937& rng) const;
  std::string perturbCharacters(const std::string& text, std::mt19937& rng) const;

  VariableLengthConfig _config;
};

}  // namespace velmora::data
