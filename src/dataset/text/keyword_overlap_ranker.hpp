#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace velmora::dataset::ranking {

struct RankedDocuments {
  std::vector<uint32_t> indices;
  std::vector<float> scores;
};

// Orders candidate documents for a query.
class QueryDocumentRanker {
 public:
  virtual RankedDocuments rank(const std::string& query,
                               const std::vector<std::string>& documents) const = 0;
  virtual ~QueryDocumentRanker() = default;
};

// Scores each document by the number of distinct character k-grams of the
// query's words that it shares; best first, equal scores in no set order.
// Immutable; rank may run concurrently.
class KeywordOverlapRanker final : public QueryDocumentRanker {
 public:
  KeywordOverlapRanker(bool lowercase = true, bool replacePunct = true, uint32_t kGramLength = 4,
                       size_t minWordLength = 5)
      : _lowercase(lowercase),
        _replacePunct(replacePunct),
        _kGramLength(kGramLength),
        _minWordLength(minWordLength) {}

  // Throws std::invalid_argument ("Invalid parameter: ...") for a
  // min_word_length of 0, or a k_gram_length of 0 once a word is long enough.
  RankedDocuments rank(const std::string& query,
                       const std::vector<std::string>& documents) const final;

  // The distinct k-grams of the text's words of at least min_word_length.
  std::unordered_set<std::string> keywords(const std::string& text) const;

 private:
  bool _lowercase;
  bool _replacePunct;
  uint32_t _kGramLength;
  size_t _minWordLength;
};

}  // namespace velmora::dataset::ranking
