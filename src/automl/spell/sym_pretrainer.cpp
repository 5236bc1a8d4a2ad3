/*
 * Builds a query spell checker on top of a SymSpell dictionary and produces candidate rewrites of
 * queries. pretrain tokenizes one column of the input rows and counts each token in order of first
 * appearance. pretrainFromCounts then adds the counts through one staging area and commits it
 * once, so the dictionary must be filled before any lookup runs. correctBatch tokenizes each row
 * and gets per-word choices from wordCandidates. phraseCandidates combines those choices with a
 * beam search, and correctBatch flattens the resulting phrases into one batch indexed by
 * cumulative offsets. mergeTopK combines the ranked id lists found for a query's candidates, and
 * the lookup settings are saved beside the dictionary and checked against it on load.
 */
#include "automl/spell/sym_pretrainer.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "automl/spell/impl/saved_fields.hpp"
#include "dataset/text/text.hpp"
#include "module/parallel.hpp"

namespace velmora::automl::qvm {

namespace {

// Passed to SymSpell as its initial capacity, which only reserves room in its word map.
constexpr int32_t kInitialCapacity = 82765;
// With a threshold of 1, any word added with a positive count becomes a dictionary word at once,
// and addEntry never holds words aside.
constexpr int32_t kCountThreshold = 1;
// Level 5 gives the hash mask (0xFFFFFFFF >> 8) << 2 = 0x03FFFFFC, so delete hashes keep bits 2 to
// 25 plus the length class.
constexpr uint8_t kCompactLevel = 5;
// Reserved entry count for the staging area of one pretraining pass; the staging still grows past
// it in chunks.
constexpr int64_t kStagingCapacity = 50000;

// Takes the vector by value and sorts that copy; callers must pass a non-empty vector. For
// example, {2, 0} sorts to {0, 2} and gives (0 + 2) / 2 = 1.
float median(std::vector<float> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  if (values.size() % 2 == 1) {
    return values[middle];
  }
  return (values[middle - 1] + values[middle]) / 2.0F;
}

float sum(const std::vector<float>& scores) {
  float total = 0;
  for (float score : scores) {
    total += score;
  }
  return total;
}

// Each word followed by a space, then the last space removed.
std::string joinWords(const std::vector<std::string>& words) {
  std::string phrase;
  for (const std::string& word : words) {
    phrase += word;
    phrase += ' ';
  }
  // Drops the trailing space of the last word, so {"a", "b"} gives "a b"; no words give the empty
  // string.
  if (!phrase.empty()) {
    phrase.pop_back();
  }
  return phrase;
}

// A row without the column reads as the empty string, which tokenizes to no words.
std::string valueOf(const dataset::MapInput& row, const std::string& column) {
  const auto found = row.find(column);
  return found == row.end() ? std::string() : found->second;
}

}  // namespace

// The dictionary's own constructor validates maxEditDistance and prefixLength (for example,
// prefixLength must exceed maxEditDistance) and throws before the fields are set.
SymPreTrainer::SymPreTrainer(int32_t maxEditDistance, int32_t prefixLength,
                             bool useWordSegmentation)
    : _backend(kInitialCapacity, maxEditDistance, prefixLength, kCountThreshold, kCompactLevel),
      _maxEditDistance(maxEditDistance),
      _prefixLength(prefixLength),
      _useWordSegmentation(useWordSegmentation) {}

// Each setting is read through savedInt32, which rejects values that do not fit in an int32_t.
SymPreTrainer::SymPreTrainer(const ar::Archive& archive)
    : _backend(*archive.get("backend")),
      _maxEditDistance(spell::impl::savedInt32(archive, "max_edit_distance", "spell checker")),
      _prefixLength(spell::impl::savedInt32(archive, "prefix_length", "spell checker")),
      _useWordSegmentation(archive.getAs<bool>("use_word_segmentation")) {
  // Every lookup is bounded by maxEditDistance, which the dictionary refuses
  // above its own maximum: a mismatch would only fail later, inside lookups.
  if (_maxEditDistance != _backend.maxDictionaryEditDistance() ||
      _prefixLength != _backend.prefixLength()) {
    throw std::invalid_argument(
        "Invalid saved spell checker: maximum edit distance " + std::to_string(_maxEditDistance) +
        " and prefix length " + std::to_string(_prefixLength) +
        " differ from the dictionary's " + std::to_string(_backend.maxDictionaryEditDistance()) +
        " and " + std::to_string(_backend.prefixLength()) + ".");
  }
}

// The int32 settings are stored as uint64; the archive constructor reads them back through
// savedInt32, and the backend check rejects a mismatched pair.
ar::ArchivePtr SymPreTrainer::toArchive() const {
  auto map = ar::Map::make();
  map->set("backend", _backend.toArchive());
  map->set("max_edit_distance", ar::Value<uint64_t>::make(static_cast<uint64_t>(_maxEditDistance)));
  map->set("prefix_length", ar::Value<uint64_t>::make(static_cast<uint64_t>(_prefixLength)));
  map->set("use_word_segmentation", ar::Value<bool>::make(_useWordSegmentation));
  return map;
}

void SymPreTrainer::pretrain(const std::vector<dataset::MapInputBatch>& batches,
                             const std::string& column) {
  // Words reach the dictionary in order of first appearance, so the order of
  // equally good suggestions never depends on hash-table layout.
  std::vector<std::pair<std::string, int64_t>> counts;
  // Maps each token to its index in `counts`, so a repeated token increments its first entry
  // instead of appending a new one.
  std::unordered_map<std::string, size_t> position;
  for (const dataset::MapInputBatch& batch : batches) {
    for (const dataset::MapInput& row : batch) {
      const auto found = row.find(column);
      if (found == row.end()) {
        continue;
      }
      for (std::string& token : text::tokenizeSentence(found->second)) {
        // A count stuck at the int64 maximum stays there instead of overflowing.
        const auto [entry, inserted] = position.emplace(token, counts.size());
        if (inserted) {
          counts.emplace_back(std::move(token), 1);
        } else if (counts[entry->second].second != std::numeric_limits<int64_t>::max()) {
          counts[entry->second].second++;
        }
      }
    }
  }
  // Tokens from every batch go in one call, so a single staging area and commit covers the whole
  // pass.
  pretrainFromCounts(counts);
}

void SymPreTrainer::pretrainFromCounts(const std::vector<std::pair<std::string, int64_t>>& counts) {
  // The staging is local, and commitStaged is the only place its deletes reach the dictionary, so
  // addEntry and commitStaged must use the same object.
  spell::DeleteStaging staging(kStagingCapacity);
  for (const auto& [word, count] : counts) {
    _backend.addEntry(word, count, staging);
  }
  _backend.commitStaged(staging);
}

std::pair<std::vector<std::string>, std::vector<float>> SymPreTrainer::wordCandidates(
    const std::string& word, uint32_t topK) const {
  // Compound lookup returns one suggestion for the whole input. Single-word lookup asks for only
  // topK suggestions.
  const std::vector<spell::Suggestion> suggestions =
      _useWordSegmentation ? _backend.lookupCompound(word, _maxEditDistance)
                           : _backend.lookupFirst(word, _maxEditDistance, topK);
  std::vector<std::string> words;
  std::vector<float> scores;
  for (const spell::Suggestion& suggestion : suggestions) {
    // Caps the output at topK suggestions even in compound mode.
    if (words.size() == topK) {
      break;
    }
    words.push_back(suggestion.term);
    // Closer suggestions score higher; with maxEditDistance 2, distances 0, 1 and 2 score 2, 1 and
    // 0.
    scores.push_back(static_cast<float>(_maxEditDistance - suggestion.distance));
  }
  // The input word is always among its own choices, so every position offers at least one choice.
  // With scores {1, 0} it is added at their median, 0.5; with no suggestions it scores 1.
  if (std::find(words.begin(), words.end(), word) == words.end()) {
    const float score = scores.empty() ? 1.0F : median(scores);
    words.push_back(word);
    scores.push_back(score);
  }
  return {std::move(words), std::move(scores)};
}

std::vector<PhraseCandidate> SymPreTrainer::phraseCandidates(const std::vector<std::string>& words,
                                                             uint32_t topK, uint32_t beamWidth,
                                                             bool stopAtOriginal) const {
  // Per-position choices are computed once up front, because every beam entry at a position reuses
  // the same choices.
  const size_t n = words.size();
  // The beam starts as the original words with zero scores, and each position i then overwrites
  // only word i and score i.
  std::vector<PhraseCandidate> beam{{words, std::vector<float>(n, 0.0F)}};
  std::vector<std::pair<std::vector<std::string>, std::vector<float>>> perPosition;
  perPosition.reserve(n);
  for (const std::string& word : words) {
    perPosition.push_back(wordCandidates(word, topK));
  }
  for (size_t i = 0; i < n; i++) {
    const auto& [choices, choiceScores] = perPosition[i];
    std::vector<PhraseCandidate> newBeam;
    for (const PhraseCandidate& candidate : beam) {
      // Choices come as corrections in lookup order followed, when absent among them, by the
      // original word.
      for (size_t c = 0; c < choices.size(); c++) {
        PhraseCandidate extended = candidate;
        extended.words[i] = choices[c];
        extended.scores[i] = choiceScores[c];
        newBeam.push_back(std::move(extended));
        // With stopAtOriginal, choices ranked after the original word are not tried for this
        // candidate.
        if (stopAtOriginal && choices[c] == words[i]) {
          break;
        }
      }
    }
    std::vector<float> sums;
    sums.reserve(newBeam.size());
    std::vector<size_t> order(newBeam.size());
    for (size_t k = 0; k < newBeam.size(); k++) {
      sums.push_back(sum(newBeam[k].scores));
      order[k] = k;
    }
    // Sorts indices by total score, highest first; the stable sort keeps earlier-built candidates
    // first among equal sums.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t left, size_t right) { return sums[left] > sums[right]; });
    beam.clear();
    // Each position keeps at most beamWidth candidates. Because every position has a choice, the
    // beam never empties.
    for (size_t k = 0; k < order.size() && k < beamWidth; k++) {
      beam.push_back(std::move(newBeam[order[k]]));
    }
  }
  // The unchanged phrase is always appended last, with each word scored 1 / n; for n = 4 that is
  // 0.25 per word. With no words, the appended phrase and the single beam entry are both empty.
  beam.push_back({words, std::vector<float>(n, n == 0 ? 0.0F : 1.0F / static_cast<float>(n))});
  return beam;
}

CandidateBatch SymPreTrainer::correctBatch(const dataset::MapInputBatch& rows,
                                           const std::string& column) const {
  // One slot per row lets each parallel iteration write only its own slot, and rows are merged in
  // input order afterwards.
  std::vector<dataset::MapInputBatch> perRow(rows.size());
  parallelFor<int64_t>(0, static_cast<int64_t>(rows.size()), [&](int64_t r) {
    const auto row = static_cast<size_t>(r);
    const std::vector<std::string> words = text::tokenizeSentence(valueOf(rows[row], column));
    // With topK 1 and beam width 1, the beam keeps one combination, so each row gets that
    // combination plus the unchanged phrase.
    for (const PhraseCandidate& candidate : phraseCandidates(words, 1, 1, false)) {
      perRow[row].push_back({{column, joinWords(candidate.words)}});
    }
  });
  CandidateBatch batch;
  batch.offsets.reserve(rows.size());
  // Counting in 64 bits lets the running total pass the uint32 range and be caught before the
  // narrowing cast.
  uint64_t total = 0;
  for (dataset::MapInputBatch& candidates : perRow) {
    total += candidates.size();
    if (total > std::numeric_limits<uint32_t>::max()) {
      throw std::length_error("Too many candidate phrases in one batch: more than " +
                              std::to_string(std::numeric_limits<uint32_t>::max()) + ".");
    }
    // Offsets are cumulative ends; rows with 2, 2 and 2 candidates give offsets {2, 4, 6}.
    batch.offsets.push_back(static_cast<uint32_t>(total));
    std::move(candidates.begin(), candidates.end(), std::back_inserter(batch.rows));
  }
  return batch;
}

std::pair<std::vector<uint32_t>, std::vector<float>> SymPreTrainer::mergeTopK(
    const std::vector<std::vector<uint32_t>>& ids, const std::vector<std::vector<float>>& scores,
    uint32_t k) {
  // Lists are paired by index, so both outer vectors must have the same length, and so must each
  // pair of inner lists.
  if (ids.size() != scores.size()) {
    throw std::invalid_argument("Cannot merge " + std::to_string(ids.size()) +
                                " id lists with " + std::to_string(scores.size()) +
                                " score lists.");
  }
  std::vector<std::pair<uint32_t, float>> pairs;
  for (size_t c = 0; c < ids.size(); c++) {
    if (ids[c].size() != scores[c].size()) {
      throw std::invalid_argument("Cannot merge " + std::to_string(ids[c].size()) + " ids with " +
                                  std::to_string(scores[c].size()) + " scores in candidate " +
                                  std::to_string(c) + ".");
    }
    for (size_t j = 0; j < ids[c].size(); j++) {
      pairs.emplace_back(ids[c][j], scores[c][j]);
    }
  }
  // Stable, so equal scores keep their flattened order: candidate by candidate, then position
  // within a candidate.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& left, const auto& right) { return left.second > right.second; });
  // Candidates of one query often find the same phrase (a query that needs
  // no correction is its own candidate twice): a phrase is suggested once,
  // at its best score, and the next phrases fill its other places.
  std::pair<std::vector<uint32_t>, std::vector<float>> result;
  std::unordered_set<uint32_t> taken;
  for (const auto& [id, score] : pairs) {
    if (result.first.size() >= k) {
      break;
    }
    // Only the first, best-scored occurrence of an id is kept. For ids {{5, 7}, {5}} with scores
    // {{0.9, 0.4}, {0.8}} and k = 2, the result is ids {5, 7} with scores {0.9, 0.4}.
    if (taken.insert(id).second) {
      result.first.push_back(id);
      result.second.push_back(score);
    }
  }
  return result;
}

}  // namespace velmora::automl::qvm
