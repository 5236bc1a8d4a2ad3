#pragma once

// Post-processing of predicted NER tags: a tag definition demotes to "O" the
// tokens whose best candidate is its tag but that break its rules (character
// type, forbidden lengths, minimum run length, a pattern the run must match).

#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/archive.hpp"

namespace velmora::data::ner {

// Per token, the candidate (tag, score) pairs, best first.
using PredictedTags = std::vector<std::vector<std::pair<std::string, float>>>;

enum class NerSupportedType : uint32_t { All = 0, Int = 1, Alpha = 2 };

class NerTag {
 public:
  // Changes only first candidates of this tag, only to ("O", 1.0).
  virtual void processTags(PredictedTags& tags, const std::vector<std::string>& tokens) const = 0;
  virtual std::string tag() const = 0;
  virtual ar::ArchivePtr toArchive() const = 0;
  virtual ~NerTag() = default;

  // Throws std::runtime_error "Unknown Tag Type <n> found." for a "type"
  // other than 0.
  static std::shared_ptr<NerTag> fromArchive(const ar::Archive& archive);
};

using NerTagPtr = std::shared_ptr<NerTag>;

class NerLearnedTag final : public NerTag {
 public:
  // The longest validation pattern a tag accepts, from the caller or a file:
  // the standard compiler and matcher recurse per pattern element, so the
  // pattern's length bounds the stack they need.
  static constexpr size_t kMaxValidationPatternBytes = 4096;

  // "int" selects Int, "alpha" Alpha, any other name All.
  NerLearnedTag(std::string tag, const std::string& supportedType,
                uint32_t consecutiveTagsRequired, std::unordered_set<char> specialCharacters,
                std::unordered_set<uint32_t> invalidSizes,
                std::optional<std::string> validationPattern);
  // Throws std::invalid_argument naming the tag and the pattern when the
  // validation pattern is not a valid ECMAScript expression, and naming the
  // tag when it is longer than kMaxValidationPatternBytes.
  NerLearnedTag(std::string tag, NerSupportedType supportedType, uint32_t consecutiveTagsRequired,
                std::unordered_set<char> specialCharacters,
                std::unordered_set<uint32_t> invalidSizes,
                std::optional<std::string> validationPattern);
  explicit NerLearnedTag(const ar::Archive& archive);

  void processTags(PredictedTags& tags, const std::vector<std::string>& tokens) const final;
  std::string tag() const final { return _tag; }
  ar::ArchivePtr toArchive() const final;

  // Resets tokens whose shape does not fit the supported type or whose
  // length is forbidden.
  void applyTypeFilter(PredictedTags& tags, const std::vector<std::string>& tokens) const;
  // Resets every maximal run of this tag that is too short or whose
  // space-joined text does not fully match the validation pattern.
  void validateSpans(PredictedTags& tags, const std::vector<std::string>& tokens) const;

  NerSupportedType supportedType() const { return _supportedType; }
  uint32_t consecutiveTagsRequired() const { return _consecutiveTagsRequired; }
  const std::optional<std::string>& validationPattern() const { return _validationPattern; }

 private:
  size_t countTagRun(const PredictedTags& tags, size_t start) const;
  bool isTagged(const PredictedTags& tags, size_t i) const;

  std::string _tag;
  NerSupportedType _supportedType;
  uint32_t _consecutiveTagsRequired;
  std::unordered_set<char> _specialCharacters;
  std::unordered_set<uint32_t> _invalidSizes;
  std::optional<std::string> _validationPattern;
  std::optional<std::regex> _compiledPattern;
};

// The default definition of a tag named in a target column: "NAME"
// (letters, runs of at least 2), "SSN" (numbers, lengths 1, 6 and 8
// refused, a dashed or spaced pattern), "LOCATION" (runs of at least 3),
// anything else (no constraint).
NerTagPtr nerTagFromName(const std::string& name);

// NerTag::processTags behind the Python method: refuses tag and token lists
// of different lengths ("Size of tags and tokens should be the same.") and
// returns the processed copy.
PredictedTags processTagsChecked(const NerTag& tag, PredictedTags tags,
                                 const std::vector<std::string>& tokens);

}  // namespace velmora::data::ner
