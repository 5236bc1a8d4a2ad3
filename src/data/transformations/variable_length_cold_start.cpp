/*
 * Produces augmented training texts for one row from a strong and a weak text, under a validated
 * VariableLengthConfig. augmentSingleRow seeds a generator from the seed and the row number and
 * splits both texts into words. It covers the weak words with consecutive random-length phrases
 * plus random slices, lets combinePhrases join them with strong words, and runs each phrase
 * through word-level and then character-level perturbation. The config is written with cereal in a
 * fixed field order and read back field by field, with flag bytes checked and the same validation
 * the constructor applies. One fixed stopword list feeds both stopword removal and stopword
 * insertion.
 */
#include "data/transformations/variable_length_cold_start.hpp"

#include <algorithm>
#include <istream>
#include <limits>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "archive/cereal_archives.hpp"
#include "dataset/text/text.hpp"
#include "dataset/uniform_index.hpp"

#include <cereal/types/optional.hpp>

namespace velmora::data {

// --- VariableLengthConfig -----------------------------------------------------

VariableLengthConfig::VariableLengthConfig(
    uint64_t covering_min_length, uint64_t covering_max_length,
    std::optional<uint32_t> max_covering_samples, uint64_t slice_min_length,
    std::optional<uint64_t> slice_max_length, uint32_t num_slices, bool add_whole_doc,
    bool prefilter_punctuation, uint32_t strong_sample_num_words,
    std::optional<uint32_t> strong_to_weak_ratio, float stopword_removal_probability,
    float stopword_insertion_probability, float word_removal_probability,
    float word_perturbation_probability, uint64_t space_replacements, uint64_t char_deletions,
    uint64_t char_duplications, uint64_t keyboard_typos)
    : covering_min_length(covering_min_length),
      covering_max_length(covering_max_length),
      max_covering_samples(max_covering_samples),
      slice_min_length(slice_min_length),
      slice_max_length(slice_max_length),
      num_slices(num_slices),
      add_whole_doc(add_whole_doc),
      prefilter_punctuation(prefilter_punctuation),
      strong_sample_num_words(strong_sample_num_words),
      strong_to_weak_ratio(strong_to_weak_ratio),
      stopword_removal_probability(stopword_removal_probability),
      stopword_insertion_probability(stopword_insertion_probability),
      word_removal_probability(word_removal_probability),
      word_perturbation_probability(word_perturbation_probability),
      space_replacements(space_replacements),
      char_deletions(char_deletions),
      char_duplications(char_duplications),
      keyboard_typos(keyboard_typos) {
  // Validation runs on every construction, including the default-argument one that fromBytes
  // starts from, so any config that was accepted meets these rules.
  check();
}

// Enforces positive covering and slice minimums, a positive slice maximum when one is present,
// four probabilities in [0, 1], and each minimum not above its maximum. weakPhrases relies on
// covering_min_length ≤ covering_max_length so that its subtractions cannot wrap.
void VariableLengthConfig::check() const {
  auto positive = [](uint64_t value, const char* name) {
    if (value == 0) {
      throw std::invalid_argument(std::string("Invalid parameter: ") + name +
                                  " must be greater than 0.");
    }
  };
  positive(covering_min_length, "covering_min_length");
  positive(covering_max_length, "covering_max_length");
  positive(slice_min_length, "slice_min_length");
  if (slice_max_length) {
    positive(*slice_max_length, "slice_max_length");
  }
  auto probability = [](float value, const char* name) {
    // Written so that NaN is refused too.
    if (!(value >= 0.0F && value <= 1.0F)) {
      throw std::invalid_argument(std::string("Invalid parameter: ") + name +
                                  " must be between 0 and 1.0.");
    }
  };
  probability(stopword_removal_probability, "stopword_removal_probability");
  probability(stopword_insertion_probability, "stopword_insertion_probability");
  probability(word_removal_probability, "word_removal_probability");
  probability(word_perturbation_probability, "word_perturbation_probability");
  if (covering_min_length > covering_max_length) {
    throw std::invalid_argument("covering_min_length must be <= covering_max_length.");
  }
  if (slice_max_length && slice_min_length > *slice_max_length) {
    throw std::invalid_argument("slice_min_length must be <= slice_max_length.");
  }
}

void VariableLengthConfig::toBytes(std::ostream& output) const {
  cereal::BinaryOutputArchive archive(output);
  // This field order is the byte format. fromBytes reads the same fields in the same order, so
  // adding, removing or reordering a field must change both.
  archive(covering_min_length, covering_max_length, max_covering_samples, slice_min_length,
          slice_max_length, num_slices, add_whole_doc, prefilter_punctuation,
          strong_sample_num_words, strong_to_weak_ratio, stopword_removal_probability,
          stopword_insertion_probability, word_removal_probability,
          word_perturbation_probability, space_replacements, char_deletions, char_duplications,
          keyboard_typos);
}

// Collects the same bytes as the stream form into a string.
std::string VariableLengthConfig::toBytes() const {
  std::ostringstream output;
  toBytes(output);
  return output.str();
}

namespace {

// A bool is stored as one byte; any value other than 0 or 1 is refused with the field's name
// rather than read as true.
bool readFlag(serialization::BoundedBinaryInputArchive& archive, const char* field) {
  uint8_t byte = 0;
  archive(byte);
  if (byte > 1) {
    throw std::invalid_argument("Invalid VariableLengthConfig bytes: the flag byte of " +
                                std::string(field) + " is " + std::to_string(byte) +
                                ", it must be 0 or 1.");
  }
  return byte == 1;
}

// cereal's optional: a byte that is 1 when the value is absent.
template <typename T>
void readOptional(serialization::BoundedBinaryInputArchive& archive, std::optional<T>& value,
                  const char* field) {
  if (readFlag(archive, field)) {
    value.reset();
    return;
  }
  // The value is read only when the flag byte is 0; a flag of 1 leaves the optional empty and
  // consumes nothing more.
  T present{};
  archive(present);
  value = present;
}

}  // namespace

std::shared_ptr<VariableLengthConfig> VariableLengthConfig::fromBytes(std::istream& input) {
  // Starts from the default-constructed config and overwrites every field, so no default survives
  // a successful read.
  VariableLengthConfig config;
  serialization::BoundedBinaryInputArchive archive(input);
  archive(config.covering_min_length, config.covering_max_length);
  readOptional(archive, config.max_covering_samples, "max_covering_samples");
  archive(config.slice_min_length);
  readOptional(archive, config.slice_max_length, "slice_max_length");
  archive(config.num_slices);
  // cereal writes each bool as a single byte, so these fields go through readFlag instead of a
  // plain read.
  config.add_whole_doc = readFlag(archive, "add_whole_doc");
  config.prefilter_punctuation = readFlag(archive, "prefilter_punctuation");
  archive(config.strong_sample_num_words);
  readOptional(archive, config.strong_to_weak_ratio, "strong_to_weak_ratio");
  archive(config.stopword_removal_probability, config.stopword_insertion_probability,
          config.word_removal_probability, config.word_perturbation_probability,
          config.space_replacements, config.char_deletions, config.char_duplications,
          config.keyboard_typos);
  // A value the constructor refuses would, for instance, make the covering
  // of a row loop forever (a covering length of 0).
  config.check();
  return std::make_shared<VariableLengthConfig>(std::move(config));
}

// --- stopwords ----------------------------------------------------------------

const std::vector<std::string>& coldStartStopwords() {
  // Built once on first call. The order matters because stopword insertion picks a word by
  // position through uniformIndex, so reordering or adding words changes the output for a given
  // seed.
  static const std::vector<std::string> words = {
    "a", "about", "above", "after", "again", "against", "ain", "all", "am", "an", "and", "any",
    "are", "aren", "aren't", "as", "at", "be", "because", "been", "before", "being", "below",
    "between", "both", "but", "by", "can", "couldn", "couldn't", "d", "did", "didn", "didn't",
    "do", "does", "doesn", "doesn't", "doing", "don", "don't", "down", "during", "each", "few",
    "for", "from", "further", "had", "hadn", "hadn't", "has", "hasn", "hasn't", "have", "haven",
    "haven't", "having", "he", "her", "here", "hers", "herself", "him", "himself", "his", "how",
    "i", "if", "in", "into", "is", "isn", "isn't", "it", "it's", "its", "itself", "just", "ll",
    "m", "ma", "me", "mightn", "mightn't", "more", "most", "mustn", "mustn't", "my", "myself",
    "needn", "needn't", "no", "nor", "not", "now", "o", "of", "off", "on", "once", "only", "or",
    "other", "our", "ours", "ourselves", "out", "over", "own", "re", "s", "same", "shan",
    "shan't", "she", "she's", "should", "should've", "shouldn", "shouldn't", "so", "some", "such",
    "t", "than", "that", "that'll", "the", "their", "theirs", "them", "themselves", "then",
    "there", "these", "they", "this", "those", "through", "to", "too", "under", "until", "up",
    "ve", "very", "was", "wasn", "wasn't", "we", "were", "weren", "weren't", "what", "when",
    "where", "which", "while", "who", "whom", "why", "will", "with", "won", "won't", "wouldn",
    "wouldn't", "y", "you", "you'd", "you'll", "you're", "you've", "your", "yours", "yourself",
    "yourselves", "could", "he'd", "he'll", "he's", "here's", "how's", "i'd", "i'll", "i'm",
    "i've", "let's", "ought", "she'd", "she'll", "that's", "there's", "they'd", "they'll",
    "they're", "they've", "we'd", "we'll", "we're", "we've", "what's", "when's", "where's",
    "who's", "why's", "would",
  };
  return words;
}

namespace {

// Holds the same words as coldStartStopwords in a hash set, for constant-time membership tests
// during stopword removal; lookups are exact and case-sensitive.
const std::unordered_set<std::string>& stopwordSet() {
  static const std::unordered_set<std::string> set(coldStartStopwords().begin(),
                                                   coldStartStopwords().end());
  return set;
}

// The next output of the generator as a fraction of 2^32.
float unitDraw(std::mt19937& rng) {
  // 0x1p-32F is the float 2^-32, so the full 32-bit output is scaled down to a fraction that the
  // perturbation steps compare with `probability > draw`.
  return static_cast<float>(rng()) * 0x1p-32F;
}

}  // namespace

// --- VariableLengthColdStart ------------------------------------------------

VariableLengthColdStart::VariableLengthColdStart(std::vector<std::string> strongColumns,
                                                 std::vector<std::string> weakColumns,
                                                 std::string outputColumn,
                                                 const VariableLengthConfig& config,
                                                 uint32_t seed)
    : TextAugmentationBase(std::move(strongColumns), std::move(weakColumns),
                           std::move(outputColumn), seed),
      _config(config) {
  // Make sure the shared tables exist before rows run in parallel.
  (void)stopwordSet();
}

cold_start::Phrase VariableLengthColdStart::textToWords(const std::string& text) const {
  // With prefilter_punctuation set, punctuation is replaced by spaces before surrounding
  // whitespace is stripped and the text is tokenized.
  std::string cleaned = _config.prefilter_punctuation ? text::replacePunctuation(text, ' ') : text;
  return text::tokenizeSentence(text::strip(cleaned, text::kWhitespace));
}

cold_start::PhraseList VariableLengthColdStart::weakPhrases(const std::string& weakText,
                                                            std::mt19937& rng) const {
  const cold_start::Phrase words = textToWords(weakText);
  cold_start::PhraseList covering;
  // An empty weak text yields neither covering phrases nor slices, so only strong words can reach
  // combinePhrases.
  if (words.empty()) {
    return covering;
  }
  const uint64_t n = words.size();
  auto slice = [&words](uint64_t start, uint64_t length) {
    return cold_start::Phrase(words.begin() + static_cast<std::ptrdiff_t>(start),
                              words.begin() + static_cast<std::ptrdiff_t>(start + length));
  };

  // Consecutive phrases of lo .. covering_max_length words; fewer than lo
  // words left over stay uncovered. lo is at least 1.
  const uint64_t coverLo = std::min(n, _config.covering_min_length);
  uint64_t covered = 0;
  // Example with n = 12 and covering_min_length 5: a first length of 7 leaves 5, which is still ≥
  // coverLo, so a second phrase takes min(5, …) = 5 and the loop stops at 12. With n = 3, coverLo
  // is 3 and one phrase covers the whole text. Every pass takes at least one word, because n -
  // covered ≥ coverLo ≥ 1 on entry, so the loop ends.
  do {
    const uint64_t length =
        std::min(n - covered, coverLo + cold_start::uniformInclusive(
                                            rng, _config.covering_max_length - coverLo));
    covering.push_back(slice(covered, length));
    covered += length;
  } while (n - covered >= coverLo);

  // Shuffling before truncating keeps a random subset of the covering phrases rather than the
  // leading ones. The slices added afterwards do not count against this cap.
  if (_config.max_covering_samples && *_config.max_covering_samples < covering.size()) {
    cold_start::shuffleInPlace(covering, rng);
    covering.resize(*_config.max_covering_samples);
  }

  // Both bounds are clamped to n, and slice_min_length ≤ slice_max_length keeps sliceLo ≤ sliceHi,
  // so n - length below never wraps. Example: n = 8 with slice limits 5..20 gives lengths between
  // 5 and 8.
  const uint64_t sliceHi =
      _config.slice_max_length ? std::min(*_config.slice_max_length, n) : n;
  const uint64_t sliceLo = std::min(n, _config.slice_min_length);
  // Slices are drawn independently, so they may overlap each other and the covering phrases;
  // num_slices of 0 adds none.
  for (uint32_t i = 0; i < _config.num_slices; i++) {
    const uint64_t length = sliceLo + cold_start::uniformInclusive(rng, sliceHi - sliceLo);
    const uint64_t start = cold_start::uniformInclusive(rng, n - length);
    covering.push_back(slice(start, length));
  }
  return covering;
}

std::string VariableLengthColdStart::perturbPhrase(const cold_start::Phrase& phrase,
                                                   std::mt19937& rng) const {
  // Each check tests its probability against 0 before drawing, so draws are consumed only by
  // enabled steps. Enabling any probability therefore shifts every later draw for the row.
  const auto& stopwords = coldStartStopwords();
  std::string text;
  for (size_t i = 0; i < phrase.size(); i++) {
    std::string word = phrase[i];
    // The draw comes before the membership test, so with removal enabled every word consumes a
    // draw, whether it is a stopword or not.
    if (_config.stopword_removal_probability != 0 &&
        _config.stopword_removal_probability > unitDraw(rng) && stopwordSet().count(word) > 0) {
      continue;
    }
    if (_config.word_removal_probability != 0 &&
        _config.word_removal_probability > unitDraw(rng)) {
      continue;
    }
    // This draw is taken for every kept word even when perturbation is off, and the same draw
    // picks the side. With clip = 0.2, a draw of 0.05 drops the first character, 0.15 drops the
    // last, and 0.3 leaves the word unchanged.
    const float draw = unitDraw(rng);
    const float clip = _config.word_perturbation_probability;
    if (clip != 0 && clip > draw && !word.empty()) {
      if (draw < clip * 0.5F) {
        word.erase(0, 1);
      } else {
        word.pop_back();
      }
    }
    if (_config.stopword_insertion_probability != 0 &&
        _config.stopword_insertion_probability > unitDraw(rng)) {
      // An inserted stopword is placed before the current word, followed by its own space.
      text += stopwords[dataset::uniformIndex(rng, static_cast<uint32_t>(stopwords.size()))];
      text += ' ';
    }
    text += word;
    if (i + 1 < phrase.size()) {
      text += ' ';
    }
  }
  return text;
}

std::string VariableLengthColdStart::perturbCharacters(const std::string& text,
                                                       std::mt19937& rng) const {
  // Passes the config's four character-edit counts on, using the same generator as the word-level
  // steps.
  return text::perturbCharacters(text, _config.space_replacements, _config.char_deletions,
                                 _config.char_duplications, _config.keyboard_typos, rng);
}

std::vector<std::string> VariableLengthColdStart::augmentSingleRow(const std::string& strongText,
                                                                   const std::string& weakText,
                                                                   uint32_t row) const {
  // Seeding with seed + row makes a row's output depend only on its texts, its row number and the
  // seed, not on thread scheduling; unsigned addition wraps modulo 2^32. The call order below
  // fixes which draws each step consumes, so reordering the steps changes the output.
  std::mt19937 rng(_seed + row);
  const cold_start::Phrase strong = textToWords(strongText);
  const cold_start::PhraseList weak = weakPhrases(weakText, rng);
  const cold_start::PhraseList phrases = cold_start::combinePhrases(
      weak, strong, _config.strong_sample_num_words, _config.strong_to_weak_ratio, rng);

  std::vector<std::string> texts;
  for (const auto& phrase : phrases) {
    std::string text = perturbCharacters(perturbPhrase(phrase, rng), rng);
    // Phrases that end up empty after perturbation are dropped.
    if (!text.empty()) {
      texts.push_back(std::move(text));
    }
  }
  // The whole document, strong text followed by weak text, is added only when at least two texts
  // survived, and it goes through the same word and character perturbation.
  if (_config.add_whole_doc && texts.size() >= 2) {
    const cold_start::Phrase words = textToWords(strongText + " " + weakText);
    texts.push_back(perturbCharacters(perturbPhrase(words, rng), rng));
  }
  return texts;
}

}  // namespace velmora::data
