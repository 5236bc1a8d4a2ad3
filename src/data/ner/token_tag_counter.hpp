#pragma once

// How often each (normalized) training token carried each tag, turned into
// feature words: the share of every tag cut into bins, or " RARE_TOKEN" for
// tokens seen too seldom.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/archive.hpp"

namespace velmora::data::ner {

class TokenTagCounter {
 public:
  TokenTagCounter(uint32_t numberBins, std::unordered_map<std::string, uint32_t> tagToLabel);
  // Throws std::invalid_argument when the saved sizes disagree with each
  // other (count vectors of the wrong length, counts that do not add up).
  explicit TokenTagCounter(const ar::Archive& archive);

  ar::ArchivePtr toArchive() const;

  // Counts one pair; number-like tokens are ignored. Throws
  // std::invalid_argument "The tag <tag> is not present in the tag to label
  // map." (nothing counted). One thread at a time.
  void addTokenTag(const std::string& token, const std::string& tag);
  // The feature words of `token`, each preceded by one space. Safe to call
  // from many threads while nothing is added.
  std::string tokenFeatures(const std::string& token) const;

  uint32_t numUniqueCounters() const { return _numUniqueCounters; }
  uint32_t totalTokens() const { return _totalTokens; }

 private:
  void checkConsistency() const;

  uint32_t _numberBins;
  std::unordered_map<std::string, uint32_t> _tagToLabel;
  uint32_t _numUniqueCounters;
  std::unordered_map<std::string, std::vector<uint32_t>> _tokenTagCounts;
  std::unordered_map<std::string, uint32_t> _tokenCounts;
  uint32_t _totalTokens = 0;
};

using TokenTagCounterPtr = std::shared_ptr<TokenTagCounter>;

}  // namespace velmora::data::ner
