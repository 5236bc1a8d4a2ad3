/*
 * Counts how often each training token carried each tag and turns those counts into binned feature
 * words. addTokenTag skips number-like tokens and otherwise updates three counters: one per token,
 * the token's per-label vector, and a grand total. tokenFeatures reads them back as per-label
 * shares. toArchive widens the integers to 64 bits; the archive constructor narrows them back to
 * 32 bits and then runs checkConsistency, because later indexing relies on the vector sizes and
 * sums agreeing.
 */
#include "data/ner/token_tag_counter.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "data/ner/token_text.hpp"

namespace velmora::data::ner {

namespace {

// The single-precision value of 1e-6, widened.
constexpr double kRareShare = static_cast<double>(1e-6F);

// The counter count is the largest label plus one, so labels index the vectors directly. For
// example, labels {0, 2} give 3 counters, with slot 1 unused. UINT32_MAX is rejected because
// adding one would wrap to 0, and an empty map still yields 1.
uint32_t countersFor(const std::unordered_map<std::string, uint32_t>& tagToLabel) {
  uint32_t largest = 0;
  for (const auto& [tag, label] : tagToLabel) {
    if (label == UINT32_MAX) {
      throw std::invalid_argument("Invalid label " + std::to_string(label) + " of the tag " + tag +
                                  ": labels must be below " + std::to_string(UINT32_MAX) + ".");
    }
    largest = std::max(largest, label);
  }
  return tagToLabel.empty() ? 1 : largest + 1;
}

// Each saved label is narrowed with a plain cast, so a value above 32 bits keeps only its low 32
// bits.
std::unordered_map<std::string, uint32_t> truncatedLabels(
    const std::unordered_map<std::string, uint64_t>& saved) {
  std::unordered_map<std::string, uint32_t> labels;
  for (const auto& [tag, label] : saved) {
    labels.emplace(tag, static_cast<uint32_t>(label));
  }
  return labels;
}

}  // namespace

TokenTagCounter::TokenTagCounter(uint32_t numberBins,
                                 std::unordered_map<std::string, uint32_t> tagToLabel)
    : _numberBins(numberBins),
      _tagToLabel(std::move(tagToLabel)),
      _numUniqueCounters(countersFor(_tagToLabel)) {}

// Every scalar is read as 64 bits and cast down. The tag counts are filled in the body, and all of
// it is validated at the end.
TokenTagCounter::TokenTagCounter(const ar::Archive& archive)
    : _numberBins(static_cast<uint32_t>(archive.getAs<uint64_t>("number_bins"))),
      _tagToLabel(truncatedLabels(
          archive.getAs<std::unordered_map<std::string, uint64_t>>("tag_to_label"))),
      _numUniqueCounters(static_cast<uint32_t>(archive.getAs<uint64_t>("num_unique_counters"))),
      _tokenCounts(archive.getAs<std::unordered_map<std::string, uint32_t>>("token_counts")),
      _totalTokens(static_cast<uint32_t>(archive.getAs<uint64_t>("total_tokens"))) {
  // Saved count vectors are 64-bit and are narrowed element by element to match the in-memory
  // counters.
  for (const auto& [token, saved] : archive.getAs<std::unordered_map<std::string, std::vector<uint64_t>>>(
           "token_tag_counts")) {
    std::vector<uint32_t> counts(saved.size());
    std::transform(saved.begin(), saved.end(), counts.begin(),
                   [](uint64_t count) { return static_cast<uint32_t>(count); });
    _tokenTagCounts.emplace(token, std::move(counts));
  }
  // This must run after every field is loaded; a mismatch throws std::invalid_argument before the
  // object exists.
  checkConsistency();
}

void TokenTagCounter::checkConsistency() const {
  // Features read every label of a count vector and counting writes at a
  // tag's label: the sizes index arrays, so they must agree.
  const uint32_t expected = countersFor(_tagToLabel);
  if (_numUniqueCounters != expected) {
    throw std::invalid_argument("Invalid saved token tag counter: num_unique_counters is " +
                                std::to_string(_numUniqueCounters) + " but its tag map needs " +
                                std::to_string(expected) + ".");
  }
  if (_tokenTagCounts.size() != _tokenCounts.size()) {
    throw std::invalid_argument("Invalid saved token tag counter: " +
                                std::to_string(_tokenTagCounts.size()) +
                                " tokens have tag counts but " +
                                std::to_string(_tokenCounts.size()) + " have token counts.");
  }
  uint32_t total = 0;  // counts wrap at 2^32 like the counters themselves
  for (const auto& [token, counts] : _tokenTagCounts) {
    // tokenFeatures reads and addTokenTag writes at every label index, so each vector must be
    // exactly _numUniqueCounters long.
    if (counts.size() != _numUniqueCounters) {
      throw std::invalid_argument("Invalid saved token tag counter: the token '" + token +
                                  "' has " + std::to_string(counts.size()) +
                                  " tag counts, expected " +
                                  std::to_string(_numUniqueCounters) + ".");
    }
    const auto found = _tokenCounts.find(token);
    uint32_t sum = 0;
    for (uint32_t count : counts) {
      sum += count;
    }
    // Equal map sizes plus every tag-count token being found here means both maps have the same
    // keys.
    if (found == _tokenCounts.end() || found->second != sum) {
      throw std::invalid_argument("Invalid saved token tag counter: the tag counts of the token '" +
                                  token + "' do not add up to its token count.");
    }
    total += sum;
  }
  if (total != _totalTokens) {
    throw std::invalid_argument("Invalid saved token tag counter: total_tokens is " +
                                std::to_string(_totalTokens) + " but the tokens add up to " +
                                std::to_string(total) + ".");
  }
}

ar::ArchivePtr TokenTagCounter::toArchive() const {
  auto map = ar::Map::make();
  map->set("number_bins", ar::Value<uint64_t>::make(_numberBins));
  // Labels are widened to 64 bits for the archive; truncatedLabels reverses this on load.
  std::unordered_map<std::string, uint64_t> labels(_tagToLabel.begin(), _tagToLabel.end());
  map->set("tag_to_label", ar::Value<std::unordered_map<std::string, uint64_t>>::make(labels));
  map->set("num_unique_counters", ar::Value<uint64_t>::make(_numUniqueCounters));
  std::unordered_map<std::string, std::vector<uint64_t>> counts;
  for (const auto& [token, perLabel] : _tokenTagCounts) {
    counts.emplace(token, std::vector<uint64_t>(perLabel.begin(), perLabel.end()));
  }
  map->set("token_tag_counts",
           ar::Value<std::unordered_map<std::string, std::vector<uint64_t>>>::make(counts));
  // Token counts are stored as 32-bit values directly, and the archive constructor reads them with
  // the same type.
  map->set("token_counts", ar::Value<std::unordered_map<std::string, uint32_t>>::make(_tokenCounts));
  map->set("total_tokens", ar::Value<uint64_t>::make(_totalTokens));
  return map;
}

void TokenTagCounter::addTokenTag(const std::string& token, const std::string& tag) {
  // This check comes before the tag lookup, so a number-like token with an unknown tag is silently
  // skipped rather than throwing.
  if (isNumberLike(token)) {
    return;
  }
  const auto label = _tagToLabel.find(tag);
  // The lookup happens before any counter changes, so a throw leaves every count untouched.
  if (label == _tagToLabel.end()) {
    throw std::invalid_argument("The tag " + tag + " is not present in the tag to label map.");
  }
  _tokenCounts[token] += 1;
  _totalTokens += 1;
  auto& counts = _tokenTagCounts[token];
  // operator[] created an empty vector for a new token; it is sized to one zeroed slot per label
  // before the increment.
  if (counts.empty()) {
    counts.assign(_numUniqueCounters, 0);
  }
  counts[label->second] += 1;
}

std::string TokenTagCounter::tokenFeatures(const std::string& token) const {
  const auto found = _tokenCounts.find(token);
  // Unknown tokens and tokens whose share of all counts falls below kRareShare are rare. For
  // example, out of 2,000,000 tokens, one occurrence (5e-7) is rare, while two (1e-6) are not,
  // because the widened single-precision threshold is slightly under 1e-6.
  if (found == _tokenCounts.end() ||
      static_cast<double>(found->second) / static_cast<double>(_totalTokens) < kRareShare) {
    return " RARE_TOKEN";
  }
  const uint32_t count = found->second;
  const auto& perLabel = _tokenTagCounts.at(token);
  std::string features;
  for (uint32_t label = 0; label < _numUniqueCounters; label++) {
    // The bin is the truncated product of the bin count and the share, so a share of exactly 1
    // reaches numberBins itself. For example, 10 bins, label 2 and a share of 0.35 give bin 3 and
    // the word "ratio_label_23".
    const float share = static_cast<float>(perLabel[label]) / static_cast<float>(count);
    const auto bin = static_cast<uint64_t>(static_cast<float>(_numberBins) * share);
    features += " ratio_label_" + std::to_string(uint64_t{_numberBins} * label + bin);
  }
  return features;
}

}  // namespace velmora::data::ner
