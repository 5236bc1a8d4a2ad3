/*
 * Builds cold-start training text. Each row's strong columns are joined into one text and its weak
 * columns into another. The weak text is cut into phrases and the strong text becomes one phrase;
 * the phrases are sampled and combined, and each non-empty result becomes its own output row that
 * carries the row's other columns. TextAugmentationBase handles the column work and calls
 * augmentSingleRow per row, while ColdStartTextAugmentation supplies the phrase rules from a
 * config that its constructor validates. Randomness comes from an mt19937 seeded per row, so the
 * output repeats for a given seed and input.
 */
#include "data/transformations/cold_start.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "data/transformations/sequences.hpp"
#include "dataset/text/text.hpp"
#include "dataset/uniform_index.hpp"
#include "module/parallel.hpp"

namespace velmora::data {

namespace cold_start {

TextAugmentationBase::TextAugmentationBase(std::vector<std::string> strongColumns,
                                           std::vector<std::string> weakColumns,
                                           std::string outputColumn, uint32_t seed)
    : _strongColumns(std::move(strongColumns)),
      _weakColumns(std::move(weakColumns)),
      _outputColumn(std::move(outputColumn)),
      _seed(seed) {}

ColumnMap TextAugmentationBase::apply(ColumnMap columns, State& state) const {
  // Strong columns join with a space, but weak ones join with ". ", so every weak column ends a
  // sentence for the punctuation split in weakPhrases. The fixed names "strong_text" and
  // "weak_text" are dropped again below.
  columns = StringConcat(_strongColumns, "strong_text", " ").apply(std::move(columns), state);
  columns = StringConcat(_weakColumns, "weak_text", ". ").apply(std::move(columns), state);
  const auto strong = columns.getValueColumn<std::string>("strong_text");
  const auto weak = columns.getValueColumn<std::string>("weak_text");
  const size_t numRows = strong->numRows();

  // Each row keeps its own texts; they are joined in row order afterwards,
  // so the output order does not depend on the schedule.
  std::vector<std::vector<std::string>> rowTexts(numRows);
  parallelFor<size_t>(0, numRows, [&](size_t row) {
    rowTexts[row] =
        augmentSingleRow(strong->value(row), weak->value(row), static_cast<uint32_t>(row));
  });

  std::vector<std::string> texts;
  std::vector<size_t> sourceRows;
  for (size_t row = 0; row < numRows; row++) {
    for (auto& text : rowTexts[row]) {
      // phrasesToTexts adds a space after every word, so only an empty phrase yields an empty
      // text, and it is skipped here.
      if (!text.empty()) {
        texts.push_back(std::move(text));
        // sourceRows[i] is the input row of texts[i]; a row that yields three texts appears three
        // times.
        sourceRows.push_back(row);
      }
    }
  }

  columns.dropColumn("strong_text");
  columns.dropColumn("weak_text");
  // The source columns are removed so that only the other columns travel with the texts.
  // containsColumn guards against a name that is already gone, e.g. one listed in both groups.
  for (const auto* names : {&_strongColumns, &_weakColumns}) {
    for (const auto& name : *names) {
      if (columns.containsColumn(name)) {
        columns.dropColumn(name);
      }
    }
  }

  // Indexing by sourceRows lines the remaining columns up with texts, one copy of a row's values
  // for each text made from it.
  ColumnMap result = columns.permute(sourceRows);
  auto textColumn = ValueColumn<std::string>::make(std::move(texts));
  if (result.columns().empty()) {
    // Nothing else to carry: the texts alone set the row count.
    return ColumnMap({{_outputColumn, std::move(textColumn)}});
  }
  // Otherwise the texts join the reindexed columns, whose row count is texts.size().
  result.setColumn(_outputColumn, std::move(textColumn));
  return result;
}

ar::ArchivePtr TextAugmentationBase::toArchive() const {
  // This always throws, so any pipeline holding this step cannot be saved through toArchive or
  // serialize.
  throw std::invalid_argument("Cannot convert cold start transformation to archive.");
}

// Returns a value in [0, k], both ends included.
uint64_t uniformInclusive(std::mt19937& rng, uint64_t k) {
  // Below the uint32 maximum, k + 1 still fits in 32 bits; e.g. k 9 draws from 0..9.
  if (k < std::numeric_limits<uint32_t>::max()) {
    return dataset::uniformIndex(rng, static_cast<uint32_t>(k + 1));
  }
  // Wider ranges: two draws make one 64-bit value, redrawn above the largest
  // multiple of the range size.
  auto draw64 = [&rng] { return (static_cast<uint64_t>(rng()) << 32) | rng(); };
  // Here k + 1 would wrap to 0, and every 64-bit value is already in range.
  if (k == std::numeric_limits<uint64_t>::max()) {
    return draw64();
  }
  const uint64_t size = k + 1;
  // e.g. size 2^33: max % size is 2^33 - 1, so limit is 2^64 - 2^33, a multiple of size, and
  // redrawing at or above it keeps every remainder equally frequent.
  const uint64_t limit = std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % size;
  uint64_t value = draw64();
  while (value >= limit) {
    value = draw64();
  }
  return value % size;
}

PhraseList sampleFromPhrases(const PhraseList& phrases, uint32_t numWords, uint32_t reps,
                             std::mt19937& rng) {
  // With 0 repetitions the loop below would drop every phrase longer than numWords.
  if (reps == 0) {
    throw std::invalid_argument("Invalid number of sampling repetitions: must be greater than 0.");
  }
  PhraseList samples;
  for (const auto& phrase : phrases) {
    // A phrase no longer than numWords is kept whole and only once, not reps times.
    if (numWords >= phrase.size()) {
      samples.push_back(phrase);
      continue;
    }
    for (uint32_t rep = 0; rep < reps; rep++) {
      std::vector<size_t> positions(phrase.size());
      std::iota(positions.begin(), positions.end(), size_t{0});
      // Shuffling the positions and then sorting the first numWords picks distinct words in their
      // original order; e.g. a shuffle starting 4, 0 with numWords 2 keeps words 0 and 4.
      shuffleInPlace(positions, rng);
      std::sort(positions.begin(), positions.begin() + numWords);
      Phrase sample;
      sample.reserve(numWords);
      for (uint32_t i = 0; i < numWords; i++) {
        sample.push_back(phrase[positions[i]]);
      }
      samples.push_back(std::move(sample));
    }
  }
  return samples;
}

PhraseList combineStrongWithWeak(const PhraseList& weak, const Phrase& strong,
                                 std::optional<uint32_t> sampleSize, std::mt19937& rng) {
  if (weak.empty()) {
    // With no weak phrases, the unsampled strong phrase is the row's only output.
    return {strong};
  }
  PhraseList samples;
  if (sampleSize) {
    // Asks for one strong sample per weak phrase. If strong has no more than sampleSize words,
    // sampleFromPhrases returns it once, and the remaining weak phrases fall back to the whole
    // strong phrase.
    samples = sampleFromPhrases({strong}, *sampleSize, static_cast<uint32_t>(weak.size()), rng);
  }
  PhraseList phrases;
  phrases.reserve(weak.size());
  for (size_t i = 0; i < weak.size(); i++) {
    Phrase phrase = i < samples.size() ? samples[i] : strong;
    // Each output is the strong words followed by one weak phrase; e.g. strong [a b] with weak
    // [[c], [d e]] gives [a b c] and [a b d e].
    phrase.insert(phrase.end(), weak[i].begin(), weak[i].end());
    phrases.push_back(std::move(phrase));
  }
  return phrases;
}

PhraseList combineStrongWeakByRatio(const PhraseList& weak, const Phrase& strong,
                                    std::optional<uint32_t> sampleSize, uint32_t ratio,
                                    std::mt19937& rng) {
  if (weak.empty()) {
    return {strong};
  }
  // e.g. 3 weak phrases with ratio 2 ask for 6 strong samples.
  const uint32_t reps = static_cast<uint32_t>(weak.size()) * ratio;
  // value() needs a sample size here; the constructor rejects a ratio without
  // strong_sample_num_words.
  PhraseList samples = sampleFromPhrases({strong}, sampleSize.value(), reps, rng);
  // The output is every weak phrase alone, then the strong samples, then the full strong phrase
  // once.
  PhraseList phrases = weak;
  phrases.insert(phrases.end(), std::make_move_iterator(samples.begin()),
                 std::make_move_iterator(samples.end()));
  phrases.push_back(strong);
  return phrases;
}

PhraseList combinePhrases(const PhraseList& weak, const Phrase& strong,
                          std::optional<uint32_t> sampleSize, std::optional<uint32_t> ratio,
                          std::mt19937& rng) {
  // A ratio selects separate strong samples; without one, strong prefixes each weak phrase.
  if (ratio) {
    return combineStrongWeakByRatio(weak, strong, sampleSize, *ratio, rng);
  }
  return combineStrongWithWeak(weak, strong, sampleSize, rng);
}

std::vector<std::string> phrasesToTexts(const PhraseList& phrases) {
  std::vector<std::string> texts;
  texts.reserve(phrases.size());
  for (const auto& phrase : phrases) {
    std::string text;
    for (const auto& word : phrase) {
      // Every word is followed by one space, so [a b] gives "a b ".
      text += word;
      text += ' ';
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

Phrase strongWords(const std::string& text) {
  // Punctuation becomes spaces and the ends are stripped before tokenizing, so the strong text
  // stays a single phrase whatever punctuation it holds.
  return text::tokenizeSentence(
      text::strip(text::replacePunctuation(text, ' '), text::kWhitespace));
}

}  // namespace cold_start

namespace {

void checkLength(const std::optional<uint32_t>& value, const char* name) {
  // Unset values are accepted; only a value that is set to 0 is rejected.
  if (value && *value == 0) {
    throw std::invalid_argument(std::string("Invalid length parameter: ") + name +
                                " must be greater than 0.");
  }
}

}  // namespace

ColdStartTextAugmentation::ColdStartTextAugmentation(std::vector<std::string> strongColumns,
                                                     std::vector<std::string> weakColumns,
                                                     std::string outputColumn,
                                                     const ColdStartTextAugmentationConfig& config,
                                                     uint32_t seed)
    : TextAugmentationBase(std::move(strongColumns), std::move(weakColumns),
                           std::move(outputColumn), seed),
      _config(config) {
  checkLength(_config.weak_min_len, "weak_min_len");
  checkLength(_config.weak_max_len, "weak_max_len");
  checkLength(_config.weak_chunk_len, "weak_chunk_len");
  checkLength(_config.weak_sample_num_words, "weak_sample_num_words");
  checkLength(_config.strong_max_len, "strong_max_len");
  checkLength(_config.strong_sample_num_words, "strong_sample_num_words");
  checkLength(_config.strong_to_weak_ratio, "strong_to_weak_ratio");
  // weak_sample_reps is checked even when weak sampling is off.
  if (_config.weak_sample_reps == 0) {
    throw std::invalid_argument("Invalid parameter: weak_sample_reps must be greater than 0.");
  }
  if (_config.weak_sample_reps > 1000) {
    throw std::invalid_argument(
        "Invalid parameter: weak_sample_reps should be smaller than 1000");
  }
  // e.g. weak_min_len 5 with weak_max_len 3 is rejected.
  if (_config.weak_min_len && _config.weak_max_len &&
      *_config.weak_min_len > *_config.weak_max_len) {
    throw std::invalid_argument(
        "Invalid length parameter: weak_min_len must not be greater than weak_max_len.");
  }
  // e.g. strong_max_len 5 allows strong_sample_num_words of at most 4.
  if (_config.strong_sample_num_words && _config.strong_max_len &&
      *_config.strong_sample_num_words >= *_config.strong_max_len) {
    throw std::invalid_argument(
        "Invalid parameter: strong_sample_num_words must be less than strong_max_len.");
  }
  // Strong samples of their own need a sample size: without one every row
  // with a weak phrase would fail.
  if (_config.strong_to_weak_ratio && !_config.strong_sample_num_words) {
    throw std::invalid_argument(
        "Invalid parameter: strong_to_weak_ratio requires strong_sample_num_words.");
  }
}

cold_start::PhraseList ColdStartTextAugmentation::weakPhrases(const std::string& weakText,
                                                              std::mt19937& rng) const {
  // natural, chunk and output are shared with processSegment, so a short natural phrase carries
  // over into the next segment.
  cold_start::PhraseList output;
  cold_start::Phrase natural;
  cold_start::Phrase chunk;

  // natural is cut at weak_max_len words or at a segment end once it holds weak_min_len words.
  // chunk ignores segment ends and cuts every weak_chunk_len words, so the same words can appear
  // in both kinds of phrase.
  auto processSegment = [&](std::string_view segment) {
    const std::string cleaned =
        text::strip(text::replacePunctuation(std::string(segment), ' '), text::kWhitespace);
    if (cleaned.empty()) {
      return;
    }
    for (auto& word : text::splitOnWhiteSpace(cleaned)) {
      natural.push_back(word);
      // e.g. weak_max_len 3 with words a b c d: [a b c] is emitted at c, and d starts the next
      // phrase.
      if (_config.weak_max_len && natural.size() >= *_config.weak_max_len) {
        output.push_back(std::move(natural));
        natural.clear();
      }
      if (_config.weak_chunk_len) {
        // natural has already taken a copy, so moving word into chunk is its last use.
        chunk.push_back(std::move(word));
        if (chunk.size() >= *_config.weak_chunk_len) {
          output.push_back(std::move(chunk));
          chunk.clear();
        }
      }
    }
    if (_config.weak_min_len && natural.size() < *_config.weak_min_len) {
      return;  // too short: continues into the next segment
    }
    // This can push an empty phrase, e.g. right after weak_max_len emitted every word of the
    // segment; its text is empty, and the base's apply drops it.
    output.push_back(std::move(natural));
    natural.clear();
  };

  // Segments end before each punctuation character; every segment after the
  // first starts with the character that ended the one before.
  const std::string_view text(weakText);
  // e.g. "ab. cd" gives the segments "ab" and ". cd"; the leading '.' is then replaced by a space
  // and stripped.
  size_t start = 0;
  size_t scan = 0;
  while (scan < text.size()) {
    while (scan < text.size() && !text::isPunct(text[scan])) {
      scan++;
    }
    processSegment(text.substr(start, scan - start));
    start = scan;
    if (scan < text.size()) {
      scan++;
    }
  }
  // Leftover words are emitted even when they are fewer than weak_min_len, and so is a partial
  // chunk.
  if (!natural.empty()) {
    output.push_back(std::move(natural));
  }
  if (!chunk.empty()) {
    output.push_back(std::move(chunk));
  }

  // Sampling covers every phrase built above, natural and chunk alike, with weak_sample_reps
  // samples of each phrase longer than weak_sample_num_words.
  if (_config.weak_sample_num_words) {
    output = cold_start::sampleFromPhrases(output, *_config.weak_sample_num_words,
                                           _config.weak_sample_reps, rng);
  }
  return output;
}

std::vector<std::string> ColdStartTextAugmentation::augmentSingleRow(const std::string& strongText,
                                                                     const std::string& weakText,
                                                                     uint32_t row) const {
  // One generator serves weak sampling first and strong sampling after it, so changing the weak
  // settings also changes the strong samples.
  std::mt19937 rng(_seed + row);
  cold_start::Phrase strong = cold_start::strongWords(strongText);
  // Truncation keeps the first strong_max_len words and happens before any sampling.
  if (_config.strong_max_len && *_config.strong_max_len < strong.size()) {
    strong.resize(*_config.strong_max_len);
  }
  const cold_start::PhraseList weak = weakPhrases(weakText, rng);
  return cold_start::phrasesToTexts(cold_start::combinePhrases(
      weak, strong, _config.strong_sample_num_words, _config.strong_to_weak_ratio, rng));
}

std::vector<std::string> ColdStartTextAugmentation::augmentMapInput(
    const std::unordered_map<std::string, std::string>& document) const {
  std::string strongText;
  for (const auto& name : _strongColumns) {
    auto found = document.find(name);
    if (found == document.end()) {
      throw std::invalid_argument("Strong column not found in the provided document.");
    }
    // Each value is followed by its separator, the last one included, e.g. "x" and "y" give "x y
    // ".
    strongText += found->second + " ";
  }
  std::string weakText;
  for (const auto& name : _weakColumns) {
    auto found = document.find(name);
    if (found == document.end()) {
      throw std::invalid_argument("Weak column not found in the provided document.");
    }
    weakText += found->second + ". ";
  }
  // _seed is passed as the row number, so the generator starts at _seed + _seed; unlike apply,
  // empty texts are not filtered out here.
  return augmentSingleRow(strongText, weakText, _seed);
}

}  // namespace velmora::data
