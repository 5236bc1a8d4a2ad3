#pragma once

// Spelling dictionary in the symmetric-delete style. Indexing precomputes,
// for each word, the variants with up to maxDictionaryEditDistance bytes
// removed from its prefix (the first prefixLength bytes) and files the word
// under their hashes; a lookup then needs only its own input's deletes
// instead of trying edits against every word. Strings are bytes: lengths and distances count bytes.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/archive.hpp"
#include "automl/spell/edit_distance.hpp"

namespace velmora::automl::spell {

// One lookup result; count is 0 for an unknown input returned as is.
struct Suggestion {
  std::string term;
  int32_t distance = 0;
  int64_t count = 0;

  // Smaller distance, then larger count, then byte-wise smaller term first.
  bool operator<(const Suggestion& other) const;
  bool operator==(const Suggestion& other) const = default;
};

// Best: one suggestion, the closest with the highest count. Closest: every
// suggestion at the smallest distance found. All: every one within the bound.
enum class LookupMode : int32_t { Best = 0, Closest = 1, All = 2 };

using DeleteTable = std::unordered_map<int32_t, std::vector<std::string>>;

// Collects the deletes of new words so that each hash's list in the delete
// table is rebuilt once per build step. Lives for one build step.
class DeleteStaging {
 public:
  explicit DeleteStaging(int64_t initialCapacity);

  void add(int32_t hash, std::string word);

  // Appends every staged word to its hash's list, newest first.
  void commitTo(DeleteTable& deletes) const;

  size_t distinctHashes() const { return _entries.size(); }

 private:
  static constexpr int32_t kChunkBits = 12;
  static constexpr int32_t kChunkSize = 1 << kChunkBits;

  struct Entry {
    int32_t count = 0;
    int32_t first = -1;
  };
  struct Node {
    std::string word;
    int32_t next = -1;
  };

  const Node& node(int32_t index) const;

  std::unordered_map<int32_t, Entry> _entries;
  std::vector<std::vector<Node>> _chunks;
  int32_t _nodeCount = 0;
};

class SymSpell {
 public:
  // Throws std::invalid_argument naming the first bad parameter, tested in
  // this order: "initialCapacity" (< 0), "maxDictionaryEditDistance" (< 0),
  // "prefixLength" (< 1 or <= maxDictionaryEditDistance), "countThreshold"
  // (< 0), "compactLevel" (> 16).
  SymSpell(int32_t initialCapacity, int32_t maxDictionaryEditDistance, int32_t prefixLength,
           int32_t countThreshold, uint8_t compactLevel);

  // Reads the map written by toArchive and checks it against the rules the
  // constructor and addEntry keep.
  explicit SymSpell(const ar::Archive& archive);
  ar::ArchivePtr toArchive() const;

  uint32_t deleteHash(const std::string& text) const;

  // The (possibly cut) word and every string 1 .. maxDictionaryEditDistance
  // single-byte deletions away from its first prefixLength bytes; the empty
  // string too for words no longer than maxDictionaryEditDistance.
  std::unordered_set<std::string> prefixDeletes(const std::string& word) const;

  // Counts the word; true exactly when this call made it a dictionary word,
  // whose deletes then wait in `staging` until commitStaged. Counts add in
  // 64 bits and saturate.
  bool addEntry(const std::string& word, int64_t count, DeleteStaging& staging);

  // Moves the staged deletes into the delete table, created when absent.
  void commitStaged(const DeleteStaging& staging);

  // Adds every word of every line with count 1; true when the delete table
  // is not empty afterwards.
  bool buildFromStream(std::istream& stream);

  // The maximal runs of ASCII letters, digits, '_', '\'', '-', '[', ']' and
  // the bytes of U+2019, in order. No case folding.
  static std::vector<std::string> parseWords(const std::string& text);

  // The dictionary words within maxEditDistance of `input`, sorted (see
  // Suggestion). Throws std::invalid_argument "maxEditDistance" when the bound
  // is negative or above maxDictionaryEditDistance. With includeUnknown, an
  // empty result becomes {input, maxEditDistance + 1, 0}. Safe to call from
  // many threads while no words are added.
  std::vector<Suggestion> lookup(const std::string& input, LookupMode mode,
                                 int32_t maxEditDistance, bool includeUnknown = false) const;

  // The first `count` suggestions of lookup(input, All, maxEditDistance),
  // found without keeping the others: words that cannot be among them are
  // measured against a tighter bound. Same errors as lookup.
  std::vector<Suggestion> lookupFirst(const std::string& input, int32_t maxEditDistance,
                                      size_t count) const;

  // Multi-word correction: besides fixing single words it may merge two
  // words or split one when the dictionary prefers that. Returns a single
  // suggestion with the whole corrected text, its distance from the input
  // and an estimated count.
  std::vector<Suggestion> lookupCompound(const std::string& input,
                                         int32_t editDistanceMax) const;

  // Whether the delete's bytes appear in order within the suggestion's first
  // prefixLength bytes.
  bool deleteFitsSuggestionPrefix(const std::string& deleteText, int64_t deleteLength,
                                  const std::string& suggestion, int64_t suggestionLength) const;

  int32_t initialCapacity() const { return _initialCapacity; }
  int32_t maxDictionaryEditDistance() const { return _maxDictionaryEditDistance; }
  int32_t prefixLength() const { return _prefixLength; }
  int32_t countThreshold() const { return _countThreshold; }
  uint32_t compactMask() const { return _compactMask; }
  DistanceAlgorithm distanceAlgorithm() const { return _distanceAlgorithm; }
  int32_t maxDictionaryWordLength() const { return _maxDictionaryWordLength; }
  const std::shared_ptr<DeleteTable>& deletes() const { return _deletes; }
  const std::unordered_map<std::string, int64_t>& words() const { return _words; }
  const std::unordered_map<std::string, int64_t>& belowThresholdWords() const {
    return _belowThresholdWords;
  }

 private:
  struct LookupScratch;
  static LookupScratch& lookupScratch();

  void checkConsistency() const;
  // lookup in `mode`; in mode All only the first `keep` suggestions.
  std::vector<Suggestion> search(const std::string& input, LookupMode mode,
                                 int32_t maxEditDistance, size_t keep) const;

  int32_t _initialCapacity = 0;
  int32_t _maxDictionaryEditDistance = 0;
  int32_t _prefixLength = 0;
  int32_t _countThreshold = 0;
  uint32_t _compactMask = 0;
  DistanceAlgorithm _distanceAlgorithm = DistanceAlgorithm::DamerauOSA;
  int32_t _maxDictionaryWordLength = 0;
  std::shared_ptr<DeleteTable> _deletes;
  std::unordered_map<std::string, int64_t> _words;
  std::unordered_map<std::string, int64_t> _belowThresholdWords;
};

}  // namespace velmora::automl::spell
