/*
 * NerLearnedTag post-processes a model's predicted tags for one token sequence. Tokens whose top
 * tag equals this tag's name first pass a type filter on their shape and byte length. Then, when a
 * validation pattern or a minimum run length is set, each maximal run of such tokens is checked.
 * Any token or run that fails has its top tag replaced with "O" at score 1.0. A tag round-trips
 * through an archive as type 0, nerTagFromName supplies presets by name, and processTagsChecked
 * requires one tag list per token.
 */
#include "data/ner/ner_learned_tag.hpp"

#include <stdexcept>

#include "data/ner/impl/regex.hpp"
#include "data/ner/token_text.hpp"

namespace velmora::data::ner {

namespace {

// Any other name, including a differently cased "INT", gives All, which turns the type filter off.
NerSupportedType supportedTypeFromName(const std::string& name) {
  if (name == "int") {
    return NerSupportedType::Int;
  }
  if (name == "alpha") {
    return NerSupportedType::Alpha;
  }
  return NerSupportedType::All;
}

// Only the top candidate is overwritten; the rest of tags[i] stays. Each caller reaches here only
// for an index that isTagged accepted, so tags[i] is non-empty.
void resetToOutside(PredictedTags& tags, size_t i) { tags[i][0] = {"O", 1.0F}; }

}  // namespace

// Type 0, the value toArchive writes, is the only one recognised.
NerTagPtr NerTag::fromArchive(const ar::Archive& archive) {
  const uint64_t type = archive.getAs<uint64_t>("type");
  if (type == 0) {
    return std::make_shared<NerLearnedTag>(archive);
  }
  throw std::runtime_error("Unknown Tag Type " + std::to_string(type) + " found.");
}

NerLearnedTag::NerLearnedTag(std::string tag, const std::string& supportedType,
                             uint32_t consecutiveTagsRequired,
                             std::unordered_set<char> specialCharacters,
                             std::unordered_set<uint32_t> invalidSizes,
                             std::optional<std::string> validationPattern)
    : NerLearnedTag(std::move(tag), supportedTypeFromName(supportedType), consecutiveTagsRequired,
                    std::move(specialCharacters), std::move(invalidSizes),
                    std::move(validationPattern)) {}

NerLearnedTag::NerLearnedTag(std::string tag, NerSupportedType supportedType,
                             uint32_t consecutiveTagsRequired,
                             std::unordered_set<char> specialCharacters,
                             std::unordered_set<uint32_t> invalidSizes,
                             std::optional<std::string> validationPattern)
    : _tag(std::move(tag)),
      _supportedType(supportedType),
      _consecutiveTagsRequired(consecutiveTagsRequired),
      _specialCharacters(std::move(specialCharacters)),
      _invalidSizes(std::move(invalidSizes)),
      _validationPattern(std::move(validationPattern)) {
  // The length limit is checked before compiling, and compileEcmaScript sizes its stack by the
  // pattern's length. A std::regex_error is rethrown as std::invalid_argument naming the tag and
  // the pattern.
  if (_validationPattern) {
    if (_validationPattern->size() > kMaxValidationPatternBytes) {
      throw std::invalid_argument("The validation_pattern of the tag " + _tag + " is " +
                                  std::to_string(_validationPattern->size()) +
                                  " bytes long; validation patterns are at most " +
                                  std::to_string(kMaxValidationPatternBytes) + " bytes.");
    }
    try {
      _compiledPattern = impl::compileEcmaScript(*_validationPattern);
    } catch (const std::regex_error& error) {
      throw std::invalid_argument("Invalid validation pattern '" + *_validationPattern +
                                  "' for the tag " + _tag + ": " + error.what());
    }
  }
}

// The enum is stored as its integer value, as toArchive writes it. This delegates to the main
// constructor, so a loaded pattern is length-checked and compiled again, and an absent
// "validation_pattern" means none.
NerLearnedTag::NerLearnedTag(const ar::Archive& archive)
    : NerLearnedTag(archive.getAs<std::string>("tag"),
                    static_cast<NerSupportedType>(
                        static_cast<uint32_t>(archive.getAs<uint64_t>("supported_type"))),
                    static_cast<uint32_t>(archive.getAs<uint64_t>("consecutive_tags_required")),
                    archive.getAs<std::unordered_set<char>>("special_characters"),
                    archive.getAs<std::unordered_set<uint32_t>>("invalid_sizes"),
                    archive.getOpt<std::string>("validation_pattern")) {}

ar::ArchivePtr NerLearnedTag::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<uint64_t>::make(0));
  map->set("tag", ar::Value<std::string>::make(_tag));
  map->set("supported_type", ar::Value<uint64_t>::make(static_cast<uint32_t>(_supportedType)));
  map->set("consecutive_tags_required", ar::Value<uint64_t>::make(_consecutiveTagsRequired));
  map->set("special_characters", ar::Value<std::unordered_set<char>>::make(_specialCharacters));
  map->set("invalid_sizes", ar::Value<std::unordered_set<uint32_t>>::make(_invalidSizes));
  if (_validationPattern) {
    map->set("validation_pattern", ar::Value<std::string>::make(*_validationPattern));
  }
  return map;
}

// The type filter runs first, so the tokens it resets split or shorten the runs that validateSpans
// sees. With no pattern and a required run of 1, validation is skipped because every run of a
// tagged token already has length 1 or more.
void NerLearnedTag::processTags(PredictedTags& tags, const std::vector<std::string>& tokens) const {
  applyTypeFilter(tags, tokens);
  if (_validationPattern || _consecutiveTagsRequired > 1) {
    validateSpans(tags, tokens);
  }
}

bool NerLearnedTag::isTagged(const PredictedTags& tags, size_t i) const {
  return !tags[i].empty() && tags[i][0].first == _tag;
}

// An Int tag keeps only number-like tokens, with specialCharacters allowed. An Alpha tag drops
// tokens containing a digit outside specialCharacters. Either way a token whose byte length is in
// _invalidSizes is dropped. tokens.at throws when tokens is shorter than tags.
void NerLearnedTag::applyTypeFilter(PredictedTags& tags,
                                    const std::vector<std::string>& tokens) const {
  if (_supportedType == NerSupportedType::All) {
    return;
  }
  for (size_t i = 0; i < tags.size(); i++) {
    if (!isTagged(tags, i)) {
      continue;
    }
    const std::string& token = tokens.at(i);
    const bool badSize = _invalidSizes.count(static_cast<uint32_t>(token.size())) > 0;
    const bool badShape = _supportedType == NerSupportedType::Int
                              ? !isNumberLike(token, _specialCharacters)
                              : containsDigitOutside(token, _specialCharacters);
    if (badShape || badSize) {
      resetToOutside(tags, i);
    }
  }
}

// Counts consecutive tagged entries from `start`; it returns 0 when `start` itself is not tagged.
size_t NerLearnedTag::countTagRun(const PredictedTags& tags, size_t start) const {
  size_t end = start;
  while (end < tags.size() && isTagged(tags, end)) {
    end++;
  }
  return end - start;
}

// Walks maximal runs and advances past each, so every token is looked at once. With tags [T, T, O,
// T] and 2 required, tokens 0 and 1 stay and token 3 is reset. The run's tokens are joined by
// single spaces and must match the whole pattern. The match runs under withStackFor, sized by that
// text, because the matcher's recursion grows with the input.
void NerLearnedTag::validateSpans(PredictedTags& tags,
                                  const std::vector<std::string>& tokens) const {
  size_t a = 0;
  while (a < tags.size()) {
    if (!isTagged(tags, a)) {
      a++;
      continue;
    }
    const size_t count = countTagRun(tags, a);
    bool keep = count >= _consecutiveTagsRequired;
    if (keep && _compiledPattern) {
      std::string run;
      for (size_t i = a; i < a + count; i++) {
        if (i > a) {
          run.push_back(' ');
        }
        run += tokens.at(i);
      }
      keep = impl::withStackFor(run.size(),
                                [&] { return std::regex_match(run, *_compiledPattern); });
    }
    if (!keep) {
      for (size_t i = a; i < a + count; i++) {
        resetToOutside(tags, i);
      }
    }
    a += count;
  }
}

// NAME wants runs of at least two tokens with no digits. SSN wants number-like tokens of a byte
// length other than 1, 6 or 8, with runs fully matching three, two and four digits separated by
// spaces, dashes or dots. LOCATION wants runs of three. Any other name keeps every tag.
NerTagPtr nerTagFromName(const std::string& name) {
  if (name == "NAME") {
    return std::make_shared<NerLearnedTag>(name, NerSupportedType::Alpha, 2,
                                           std::unordered_set<char>{},
                                           std::unordered_set<uint32_t>{}, std::nullopt);
  }
  if (name == "SSN") {
    return std::make_shared<NerLearnedTag>(
        name, NerSupportedType::Int, 1, std::unordered_set<char>{},
        std::unordered_set<uint32_t>{1, 6, 8},
        std::string(R"(\b([0-9]{3})([- .]+)([0-9]{2})([- .]+)([0-9]{4})\b)"));
  }
  if (name == "LOCATION") {
    return std::make_shared<NerLearnedTag>(name, NerSupportedType::All, 3,
                                           std::unordered_set<char>{},
                                           std::unordered_set<uint32_t>{}, std::nullopt);
  }
  return std::make_shared<NerLearnedTag>(name, NerSupportedType::All, 1,
                                         std::unordered_set<char>{},
                                         std::unordered_set<uint32_t>{}, std::nullopt);
}

// `tags` is taken by value and returned processed, leaving the caller's copy untouched. The size
// check comes first, so mismatched input is never partly processed.
PredictedTags processTagsChecked(const NerTag& tag, PredictedTags tags,
                                 const std::vector<std::string>& tokens) {
  if (tags.size() != tokens.size()) {
    throw std::invalid_argument("Size of tags and tokens should be the same.");
  }
  tag.processTags(tags, tokens);
  return tags;
}

}  // namespace velmora::data::ner
