/*
 * Ranks documents for a query by how many of the query's distinct character k-grams each document
 * also contains. keywords turns a text into that set: it lower-cases, blanks punctuation, splits
 * on spaces and cuts k-grams with the text helpers. rank calls keywords once for the query and
 * once per document, then sorts the documents by their counts.
 */
#include "dataset/text/keyword_overlap_ranker.hpp"

#include <algorithm>
#include <utility>

#include "dataset/text/text.hpp"

namespace velmora::dataset::ranking {

std::unordered_set<std::string> KeywordOverlapRanker::keywords(const std::string& text) const {
  std::string cleaned = _lowercase ? text::lower(text) : text;
  if (_replacePunct) {
    cleaned = text::replacePunctuation(std::move(cleaned), ' ');
  }
  const auto words = text::split(cleaned, ' ');
  const auto grams = text::wordLevelCharKGrams(words, _kGramLength, _minWordLength,
                                               /*softStart=*/false);
  return {grams.begin(), grams.end()};
}

RankedDocuments KeywordOverlapRanker::rank(const std::string& query,
                                           const std::vector<std::string>& documents) const {
  // A query with no word of at least min_word_length bytes has no keywords, so every document
  // scores 0.
  const auto queryKeywords = keywords(query);
  std::vector<std::pair<float, uint32_t>> scored;
  scored.reserve(documents.size());
  for (size_t i = 0; i < documents.size(); i++) {
    const auto documentKeywords = keywords(documents[i]);
    uint32_t shared = 0;
    for (const auto& keyword : queryKeywords) {
      shared += documentKeywords.count(keyword) > 0 ? 1 : 0;
    }
    scored.emplace_back(static_cast<float>(shared), static_cast<uint32_t>(i));
  }
  std::sort(scored.begin(), scored.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  RankedDocuments ranked;
  for (const auto& [score, index] : scored) {
    ranked.indices.push_back(index);
    ranked.scores.push_back(score);
  }
  return ranked;
}

}  // namespace velmora::dataset::ranking
