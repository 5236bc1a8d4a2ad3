/*
 * Builds the featurised sentence of one token as a string of space-separated feature words. These
 * are the token's word pieces with digits masked to '#', its neighbours in windows of 1, 2, 4 and
 * onward tokens, optional shape and keyword words from the feature-enhancement config, and counts
 * of letters, digits and punctuation. The prefixes and the interval count are saved and restored,
 * and the archive constructor bounds the interval count. featurizeToken uses enhancementText only
 * when a config is present.
 */
#include "data/ner/ner_token_processor.hpp"

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <utility>

#include "archive/bounds.hpp"
#include "data/ner/token_text.hpp"
#include "dataset/text/text.hpp"

namespace velmora::data {

namespace {

bool isAsciiDigit(char ch) { return ch >= '0' && ch <= '9'; }
bool isAsciiAlpha(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
bool isAsciiLower(char ch) { return ch >= 'a' && ch <= 'z'; }

bool startsLower(const std::string& token) { return !token.empty() && isAsciiLower(token[0]); }

// Models use 3 windows; each window adds up to a sentence of tokens to every
// token's features, and 2^32 tokens is past any sentence.
constexpr uint64_t kMaxSavedDyadicIntervals = 32;

}  // namespace

NerTokenProcessor::NerTokenProcessor(
    std::vector<dataset::TextTokenizerPtr> targetWordTokenizers, uint32_t dyadicNumIntervals,
    const std::optional<FeatureEnhancementConfig>& featureEnhancementConfig, bool forInference)
    : _targetWordTokenizers(std::move(targetWordTokenizers)),
      _dyadicNumIntervals(dyadicNumIntervals),
      _featureEnhancementConfig(featureEnhancementConfig),
      _forInference(forInference) {}

// An archive without "for_inference" loads as an inference processor, which always adds the
// token's own pieces.
NerTokenProcessor::NerTokenProcessor(const ar::Archive& archive)
    : _dyadicNumIntervals(static_cast<uint32_t>(
          ar::boundedU64(archive, "dyadic_num_intervals", kMaxSavedDyadicIntervals))),
      _forInference(archive.getOr<bool>("for_inference", true)),
      _targetPrefix(archive.getAs<std::string>("target_prefix")),
      _dyadicPreviousPrefix(archive.getAs<std::string>("dyadic_previous_prefix")),
      _dyadicNextPrefix(archive.getAs<std::string>("dyadic_next_prefix")) {
  for (const auto& tokenizer : archive.get("target_word_tokenizers")->list()) {
    _targetWordTokenizers.push_back(dataset::TextTokenizer::fromArchive(*tokenizer));
  }
  if (archive.contains("feature_enhancement_config")) {
    _featureEnhancementConfig.emplace(*archive.get("feature_enhancement_config"));
  }
}

ar::ArchivePtr NerTokenProcessor::toArchive() const {
  auto map = ar::Map::make();
  auto tokenizers = ar::List::make({});
  for (const auto& tokenizer : _targetWordTokenizers) {
    std::static_pointer_cast<ar::List>(tokenizers)->append(tokenizer->toArchive());
  }
  map->set("target_word_tokenizers", tokenizers);
  map->set("dyadic_num_intervals", ar::Value<uint64_t>::make(_dyadicNumIntervals));
  if (_featureEnhancementConfig) {
    map->set("feature_enhancement_config", _featureEnhancementConfig->toArchive());
  }
  map->set("target_prefix", ar::Value<std::string>::make(_targetPrefix));
  map->set("dyadic_previous_prefix", ar::Value<std::string>::make(_dyadicPreviousPrefix));
  map->set("dyadic_next_prefix", ar::Value<std::string>::make(_dyadicNextPrefix));
  map->set("for_inference", ar::Value<bool>::make(_forInference));
  return map;
}

std::string NerTokenProcessor::featurizeToken(const std::vector<std::string>& tokens,
                                              uint32_t index,
                                              const std::vector<std::string>& normalized) const {
  const size_t count = tokens.size();
  // Digits become '#' before tokenising, so "2024" and "1999" yield the same pieces, while the
  // neighbour windows below still use the raw tokens.
  std::string masked = tokens.at(index);
  size_t alpha = 0;
  size_t digits = 0;
  size_t punct = 0;
  for (char& ch : masked) {
    if (isAsciiDigit(ch)) {
      digits++;
      ch = '#';
    } else if (isAsciiAlpha(ch)) {
      alpha++;
    } else if (text::isPunct(ch)) {
      punct++;
    }
  }

  std::string out;
  // In training each call draws once, so about half of the tokens omit their own pieces and are
  // featurised from context alone.
  if (_forInference || std::rand() % 2 == 0) {
    for (const auto& tokenizer : _targetWordTokenizers) {
      for (const auto& piece : tokenizer->toStrings(masked)) {
        out += _targetPrefix + piece + " ";
      }
    }
  }

  for (uint32_t i = 0; i < _dyadicNumIntervals; i++) {
    // Windows beyond the sentence add nothing more; stop before 2^i overflows.
    const size_t window = i < 63 ? size_t{1} << i : SIZE_MAX;
    const std::string level = std::to_string(i) + "_";
    // Previous words are emitted nearest-last, from index - window up to index - 1.
    for (size_t j = index > window ? index - window : 0; j < index; j++) {
      out += _dyadicPreviousPrefix + level + tokens[j] + " ";
    }
    // Next words are emitted farthest first: with index 5, window 2 and 10 tokens, farthest is 7,
    // giving tokens 7 then 6. When the window exceeds the sentence length, the end is the last
    // token.
    const size_t farthest = std::min(count - 1, window > count ? count : index + window);
    for (size_t j = farthest; j > index; j--) {
      out += _dyadicNextPrefix + level + tokens[j] + " ";
    }
  }

  if (_featureEnhancementConfig) {
    out += ' ';
    out += enhancementText(tokens, index, normalized);
  }

  // The binding named count shadows the token count above; here it is the class tally of the
  // masked token.
  for (const auto& [count, name] : {std::pair{alpha, "_ALPHA"}, std::pair{digits, "_DIGIT"},
                                    std::pair{punct, "_PUNCT"}}) {
    out += ' ';
    out += std::to_string(count);
    out += name;
  }
  return out;
}

std::string NerTokenProcessor::enhancementText(const std::vector<std::string>& tokens,
                                               uint32_t index,
                                               const std::vector<std::string>& normalized) const {
  const FeatureEnhancementConfig& config = *_featureEnhancementConfig;
  const size_t count = tokens.size();
  const std::string& word = normalized.at(index);
  // A month or date match on the normalised word returns only this word and skips every number,
  // case and keyword feature below.
  if (std::regex_match(word, config.monthRegex) || std::regex_match(word, config.dateRegex)) {
    return "A_VALID_DATE ";
  }

  const std::string stripped = ner::stripPunctuation(tokens[index]);
  std::string out;
  if (config.enhance_numerical_features) {
    // If the stripped number run is empty, the class falls back to the punctuation-stripped token.
    const std::string run = text::strip(ner::numberRun(normalized, index, 3), text::kWhitespace);
    out += ner::numberClass(run.empty() ? stripped : run) + " ";
  }

  if (config.enhance_case_features) {
    // The first token gets neither IS_CAPS_LOCK nor a PREVIOUS_ word. A previous token that is
    // empty or starts with a non-lowercase character counts as PREVIOUS_UPPER.
    if (index >= 1) {
      if (!stripped.empty() && stripped[0] >= 'A' && stripped[0] <= 'Z') {
        out += "IS_CAPS_LOCK ";
      }
      out += startsLower(tokens[index - 1]) ? "PREVIOUS_LOWER " : "PREVIOUS_UPPER ";
    }
    if (index + 1 < count) {
      out += startsLower(tokens[index + 1]) ? "NEXT_LOWER " : "NEXT_UPPER ";
    }
  }

  // Keyword windows end at index + 3 clipped to the token count. The near one starts two tokens
  // back and the far one six, so for index 7 of 20 tokens near is 5, far is 1 and hi is 10.
  const size_t hi = std::min<size_t>(index + 3, count);
  const size_t near = index > 1 ? index - 2 : 0;
  const size_t far = index > 5 ? index - 6 : 0;
  // The identification check runs whenever a config is present; it is not gated by a flag as the
  // others are.
  if (ner::anyInSet(normalized, far, hi, config.identificationKeywords)) {
    out += "CONTAINS_IDENTIFICATION_KEYWORDS ";
  }
  if (config.enhance_names && ner::anyInSet(normalized, near, hi, config.nameKeywords)) {
    out += "CONTAINS_NAMED_WORDS ";
  }
  if (config.enhance_location_features &&
      ner::anyInSet(normalized, near, hi, config.locationKeywords)) {
    out += "CONTAINS_LOCATION_WORDS ";
  }
  if (config.enhance_organization_features &&
      ner::anyInSet(normalized, near, hi, config.organizationKeywords)) {
    out += "CONTAINS_ORGANIZATION_WORDS ";
  }
  if (config.find_phonenumbers && ner::anyInSet(normalized, far, hi, config.phoneKeywords)) {
    out += "CONTAINS_PHONE_WORDS_LONG ";
  }
  return out;
}

}  // namespace velmora::data
