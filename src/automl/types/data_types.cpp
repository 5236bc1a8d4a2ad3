/*
 * Checks, describes and interprets the column types a user declares, and turns text-column option
 * strings into tokenizer and encoder objects. Constructors check their arguments and throw
 * std::invalid_argument with user-facing text. Words that are not checked at construction, such as
 * the categorical type and the numerical granularity, are read only when isInteger or numBins is
 * called, so a bad word fails there. The TemporalConfig factories set the type tag, 0 for
 * categorical and 1 for numerical, which isCategorical, isNumerical, asCategorical and asNumerical
 * read. The two option parsers share optionNumber for the digits after a prefix.
 */
#include "automl/types/data_types.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "dataset/text/text.hpp"

namespace velmora::automl {

namespace {

// A count of classes or bins where one is given: none is no count at all.
void checkCount(const std::optional<uint64_t>& count, const char* argument, const char* type) {
  // Only a present 0 is refused; an absent count passes, so callers may leave classes or bins
  // unset.
  if (count && *count == 0) {
    throw std::invalid_argument(std::string("Invalid value 0 for ") + argument +
                                " of kesh.types." + type + ": it accepts an integer of at least 1.");
  }
}

}  // namespace

CategoricalDataType::CategoricalDataType(std::optional<uint64_t> n_classes, std::string type,
                                         std::optional<char> delimiter,
                                         CategoricalMetadataConfigPtr metadata)
    : n_classes(n_classes),
      type(std::move(type)),
      delimiter(delimiter),
      metadata(std::move(metadata)) {
  // The parameter shadows the member but holds the same value. Both ends are checked: 0 and
  // 4294967296 are refused, and the message shows the value as given.
  if (n_classes && (*n_classes == 0 || *n_classes > kMaxClasses)) {
    throw std::invalid_argument(nClassesRefusal(std::to_string(*n_classes)));
  }
}

std::string CategoricalDataType::nClassesRefusal(const std::string& shown) {
  return "Invalid value " + shown +
         " for n_classes of kesh.types.categorical: it accepts an integer from 1 to " +
         std::to_string(kMaxClasses) + ".";
}

NumericalDataType::NumericalDataType(std::pair<double, double> range, std::string granularity,
                                     std::optional<uint64_t> explicit_granularity)
    : range(range),
      granularity(std::move(granularity)),
      explicit_granularity(explicit_granularity) {
  checkCount(explicit_granularity, "explicit_granularity", "numerical");
}

std::string CategoricalDataType::toString() const {
  // Doubled braces print literal braces, and the delimiter is inserted as is, so ';' gives
  // {"type": "categorical", "delimiter": ";"}. n_classes and type never appear in this text.
  if (delimiter) {
    return fmt::format("{{\"type\": \"categorical\", \"delimiter\": \"{}\"}}", *delimiter);
  }
  return R"({"type": "categorical"})";
}

bool CategoricalDataType::isInteger() const {
  // Lowercasing first lets "STR" or "Integer" match. Any other word throws here on each call, not
  // in the constructor.
  const std::string lowered = text::lower(type);
  if (lowered == "str" || lowered == "string") {
    return false;
  }
  if (lowered == "int" || lowered == "integer") {
    return true;
  }
  throw std::invalid_argument("Invalid categorical type. Must be either 'int' or 'str'.");
}

uint64_t CategoricalDataType::expectNClasses() const {
  if (!n_classes) {
    throw std::invalid_argument(
        "For classification tasks the target categorical type must have the n_classes attribute "
        "specified. For example 'target': kesh.types.categorical(n_classes=10).");
  }
  return *n_classes;
}

std::string NumericalDataType::toString() const {
  // fmt's {} for a double is the shortest form that reads back exactly.
  return fmt::format(
      "{{\"type\": \"numerical\", \"range\": [{}, {}], \"granularity\": \"{}\"}}", range.first,
      range.second, granularity);
}

uint32_t NumericalDataType::numBins() const {
  // The match ignores case, so "XL" and "ExtraLarge" both give 3000. The thrown message quotes the
  // granularity as the user wrote it.
  const std::string word = text::lower(granularity);
  if (word == "xs" || word == "extrasmall") {
    return 10;
  }
  if (word == "s" || word == "small") {
    return 75;
  }
  if (word == "m" || word == "medium") {
    return 300;
  }
  if (word == "l" || word == "large") {
    return 1000;
  }
  if (word == "xl" || word == "extralarge") {
    return 3000;
  }
  throw std::invalid_argument(
      "Invalid numerical granularity \"" + granularity +
      "\". Choose one of \"extrasmall\"/\"xs\", \"small\"/\"s\", \"medium\"/\"m\", "
      "\"large\"/\"l\", or \"extralarge\"/\"xl\".");
}

TextDataType::TextDataType(const std::string& tokenizer, const std::string& contextual_encoding,
                           bool lowercase)
    : tokenizer(parseTokenizer(tokenizer)),
      contextual_encoding(parseContextualEncoding(contextual_encoding)),
      lowercase(lowercase) {}

SequenceDataType::SequenceDataType(std::optional<uint64_t> n_classes, char delimiter,
                                   std::optional<uint32_t> max_length)
    : n_classes(n_classes), delimiter(delimiter), max_length(max_length) {
  checkCount(n_classes, "n_classes", "sequence");
  // max_length is 32-bit here, unlike n_classes, so only 0 needs refusing.
  if (max_length && *max_length == 0) {
    throw std::invalid_argument("Sequence max_length cannot be 0.");
  }
}

TokenTagsDataType::TokenTagsDataType(std::vector<Tag> tags, std::string default_tag)
    : tags(std::move(tags)), default_tag(std::move(default_tag)) {
  // Only the plain space byte is refused; tabs and other whitespace pass.
  auto check = [](const std::string& name) {
    if (name.find(' ') != std::string::npos) {
      throw std::invalid_argument("Tags with spaces are not allowed. Found tag: '" + name + "'");
    }
  };
  // The default tag is checked first, so its error wins when both it and a listed tag hold spaces.
  check(this->default_tag);
  for (const auto& tag : this->tags) {
    check(tagName(tag));
  }
}

std::string TokenTagsDataType::tagName(const Tag& tag) {
  if (const auto* name = std::get_if<std::string>(&tag)) {
    return *name;
  }
  // Tag has just these two alternatives, so when the string branch fails this get finds a
  // NerLearnedTag.
  return std::get<data::ner::NerLearnedTag>(tag).tag();
}

TemporalConfig TemporalConfig::categorical(std::string column_name, uint32_t track_last_n,
                                           bool column_known_during_inference,
                                           bool use_metadata) {
  TemporalConfig config;
  // Only the categorical fields are set; history_length keeps its default of 0.
  config.type = 0;
  config.column_name = std::move(column_name);
  config.track_last_n = track_last_n;
  config.column_known_during_inference = column_known_during_inference;
  config.use_metadata = use_metadata;
  return config;
}

TemporalConfig TemporalConfig::numerical(std::string column_name, uint32_t history_length,
                                         bool column_known_during_inference) {
  TemporalConfig config;
  // track_last_n and use_metadata keep their defaults, which asNumerical never exposes.
  config.type = 1;
  config.column_name = std::move(column_name);
  config.history_length = history_length;
  config.column_known_during_inference = column_known_during_inference;
  return config;
}

TemporalConfig::Categorical TemporalConfig::asCategorical() const {
  if (type != 0) {
    throw std::invalid_argument(
        "[TemporalConfig] Tried to cast non-categorical config as a categorical config.");
  }
  // The returned struct holds a reference to column_name, so it must not outlive this config.
  return {column_name, track_last_n, column_known_during_inference, use_metadata};
}

TemporalConfig::Numerical TemporalConfig::asNumerical() const {
  if (type != 1) {
    throw std::invalid_argument(
        "[TemporalConfig] Tried to cast non-numerical config as a numerical config.");
  }
  return {column_name, history_length, column_known_during_inference};
}

namespace {

// The digits after `prefix`, as a 32-bit number; digits past that range are
// refused rather than wrapped.
uint32_t optionNumber(const std::string& option, size_t prefix, const std::string& message) {
  // Both callers check first that the suffix is all decimal digits, so each c - '0' is 0 to 9.
  const std::string digits = option.substr(prefix);
  uint64_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // The test follows every digit, so value is at most UINT32_MAX before the next multiply and
    // value * 10 + 9 stays within 64 bits. For "4294967296", the last digit takes value past the
    // limit and the call throws.
    if (value > UINT32_MAX) {
      throw std::invalid_argument(message);
    }
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

dataset::TextTokenizerPtr parseTokenizer(const std::string& option) {
  const std::string invalid =
      "Created text column with invalid tokenizer '" + option +
      "', please choose one of 'words', 'words-punct', or 'char-k' (k is a number, e.g. "
      "'char-5').";
  const std::string_view view(option);
  // "char-0" fails isDecimalNumber with positive=true and so reaches the generic refusal at the
  // end.
  if (view.starts_with("char-") && text::isDecimalNumber(view.substr(5), /*positive=*/true)) {
    return dataset::CharKGramTokenizer::make(optionNumber(option, 5, invalid));
  }
  if (option == "words") {
    return dataset::NaiveSplitTokenizer::make(' ');
  }
  if (option == "words-punct") {
    return dataset::WordPunctTokenizer::make();
  }
  throw std::invalid_argument(invalid);
}

dataset::TextEncoderPtr parseContextualEncoding(const std::string& option) {
  const std::string invalid =
      "Created text column with invalid contextual_encoding '" + option +
      "', please choose one of 'none', 'local', 'ngram-N', or 'global'.";
  const std::string_view view(option);
  // "0" is let through on its own so that ngram-0 gets the specific N = 0 message below rather
  // than the generic one.
  if (view.starts_with("ngram-") &&
      (view.substr(6) == "0" || text::isDecimalNumber(view.substr(6), /*positive=*/true))) {
    const uint32_t n = optionNumber(option, 6, invalid);
    if (n == 0) {
      throw std::invalid_argument("Specified 'ngram-N' option with N = 0. Please use N > 0.");
    }
    return dataset::NGramEncoder::make(n);
  }
  if (option == "none") {
    // "none" and "local" are N-gram encoders with N of 1 and 2, the same objects "ngram-1" and
    // "ngram-2" produce.
    return dataset::NGramEncoder::make(1);
  }
  if (option == "local") {
    return dataset::NGramEncoder::make(2);
  }
  if (option == "global") {
    // "global" is the only option that builds a PairGramEncoder.
    return dataset::PairGramEncoder::make();
  }
  throw std::invalid_argument(invalid);
}

}  // namespace velmora::automl
