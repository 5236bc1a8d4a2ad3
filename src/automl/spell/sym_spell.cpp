/*
 * Implements the symmetric-delete spelling dictionary. addEntry counts words and holds those under
 * the count threshold aside. When a word becomes a dictionary word, addEntry stages every delete
 * of its prefix, keyed by deleteHash, in a DeleteStaging, and commitStaged appends the staged
 * words to the shared delete table, so a series of addEntry calls must end with commitStaged on
 * the same staging. The archive constructor reads what toArchive writes, and checkConsistency
 * rejects loaded data that breaks the rules the constructor and addEntry keep. parseWords splits
 * raw text into the byte runs that buildFromStream counts.
 */
#include "automl/spell/sym_spell.hpp"

#include <algorithm>
#include <istream>
#include <limits>
#include <stdexcept>
#include <tuple>

#include "automl/spell/impl/saved_fields.hpp"

namespace velmora::automl::spell {

namespace {

// Upper bound for saved hash keys and for the cap on the recorded longest word length.
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// The mask always leaves the top bit and the low two bits clear. Level 0 gives 0x7FFFFFFC, level 5
// gives 0x03FFFFFC and level 16 gives 0x00007FFC, so a hash OR-ed with a length class of 0 to 3
// stays non-negative as an int32.
uint32_t maskForLevel(uint32_t level) { return (0xFFFFFFFFU >> (3 + level)) << 2; }

// The counts of one word add in 64 bits and stop at the largest count.
int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  // On overflow, both inputs share the sign of `a`, so the sum clamps toward that side.
  if (__builtin_add_overflow(a, b, &sum)) {
    return a > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

// Collects every string reached by removing one byte at a time, up to maxDistance removals in
// total, from `text`.
void insertDeletes(const std::string& text, int32_t distance, int32_t maxDistance,
                   std::unordered_set<std::string>& deletes) {
  const int32_t next = distance + 1;
  if (text.size() <= 1) {
    return;
  }
  for (size_t i = 0; i < text.size(); i++) {
    std::string shorter = text.substr(0, i) + text.substr(i + 1);
    // Only newly inserted strings recurse, and recursion stops once the removal count reaches
    // maxDistance. With maxDistance 2, "abc" yields "bc", "ac" and "ab" and then their one-byte
    // deletes.
    if (deletes.insert(shorter).second && next < maxDistance) {
      insertDeletes(shorter, next, maxDistance, deletes);
    }
  }
}

// Besides the ASCII word bytes, accepts the three bytes 0xE2, 0x80 and 0x99 on their own, wherever
// they appear.
bool isWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '\'' || c == '-' || c == '[' || c == ']' || c == 0xE2 || c == 0x80 ||
         c == 0x99;
}

int32_t savedInt32(const ar::Archive& archive, const std::string& key) {
  return impl::savedInt32(archive, key, "spell checker");
}

[[noreturn]] void invalidSaved(const std::string& what) {
  throw std::invalid_argument("Invalid saved spell checker: " + what);
}

}  // namespace

// Comparing other.count against count puts the larger count first when distances are equal.
bool Suggestion::operator<(const Suggestion& other) const {
  return std::tie(distance, other.count, term) < std::tie(other.distance, count, other.term);
}

DeleteStaging::DeleteStaging(int64_t initialCapacity) {
  const int64_t capacity = initialCapacity < 0 ? 0 : initialCapacity;
  _entries.reserve(static_cast<size_t>(capacity));
  // Chunks are sized for twice the requested capacity. For 50000 that is (100000 + 4095) / 4096 =
  // 25 chunks of 4096 nodes.
  const int64_t chunks = (2 * capacity + kChunkSize - 1) / kChunkSize;
  _chunks.resize(static_cast<size_t>(chunks));
  for (auto& chunk : _chunks) {
    chunk.resize(kChunkSize);
  }
}

const DeleteStaging::Node& DeleteStaging::node(int32_t index) const {
  // The high bits select the chunk and the low 12 bits the slot; index 5000 is chunk 1, slot 904.
  return _chunks[static_cast<size_t>(index >> kChunkBits)][static_cast<size_t>(index & (kChunkSize - 1))];
}

void DeleteStaging::add(int32_t hash, std::string word) {
  // Node indices are int32, so staging stops at the int32 maximum before the counter can overflow.
  if (_nodeCount == std::numeric_limits<int32_t>::max()) {
    throw std::length_error("Too many words staged for the spell checker's delete table.");
  }
  // Adds one whole chunk when every existing slot is used.
  if (static_cast<size_t>(_nodeCount) >= _chunks.size() * kChunkSize) {
    _chunks.emplace_back(kChunkSize);
  }
  // Creates an empty entry (count 0, first -1) the first time a hash is seen.
  Entry& entry = _entries[hash];
  const int32_t index = _nodeCount++;
  Node& slot = _chunks[static_cast<size_t>(index >> kChunkBits)]
                      [static_cast<size_t>(index & (kChunkSize - 1))];
  slot.word = std::move(word);
  // Pushes the new node onto the front of the hash's list, which is why commitTo sees the newest
  // word first.
  slot.next = entry.first;
  entry.count++;
  entry.first = index;
}

void DeleteStaging::commitTo(DeleteTable& deletes) const {
  for (const auto& [hash, entry] : _entries) {
    std::vector<std::string>& list = deletes[hash];
    list.reserve(list.size() + static_cast<size_t>(entry.count));
    // Walks the chain from `first` until the -1 sentinel; the reserve above uses the entry's count
    // so each list grows once.
    for (int32_t index = entry.first; index != -1; index = node(index).next) {
      list.push_back(node(index).word);
    }
  }
}

// Fields are assigned only after every check passes.
SymSpell::SymSpell(int32_t initialCapacity, int32_t maxDictionaryEditDistance,
                   int32_t prefixLength, int32_t countThreshold, uint8_t compactLevel) {
  if (initialCapacity < 0) {
    throw std::invalid_argument("initialCapacity");
  }
  if (maxDictionaryEditDistance < 0) {
    throw std::invalid_argument("maxDictionaryEditDistance");
  }
  // The prefix must be longer than the edit distance; for example, maxDictionaryEditDistance 2
  // with prefixLength 7 passes, but 2 with 2 throws.
  if (prefixLength < 1 || prefixLength <= maxDictionaryEditDistance) {
    throw std::invalid_argument("prefixLength");
  }
  if (countThreshold < 0) {
    throw std::invalid_argument("countThreshold");
  }
  if (compactLevel > 16) {
    throw std::invalid_argument("compactLevel");
  }
  _initialCapacity = initialCapacity;
  _maxDictionaryEditDistance = maxDictionaryEditDistance;
  _prefixLength = prefixLength;
  _countThreshold = countThreshold;
  // Stores the mask, not the level; checkConsistency later accepts only masks of levels 0 to 16.
  _compactMask = maskForLevel(compactLevel);
  _words.reserve(static_cast<size_t>(initialCapacity));
}

SymSpell::SymSpell(const ar::Archive& archive) {
  _initialCapacity = savedInt32(archive, "initial_capacity");
  _maxDictionaryEditDistance = savedInt32(archive, "max_dictionary_edit_distance");
  _prefixLength = savedInt32(archive, "prefix_length");
  _countThreshold = savedInt32(archive, "count_threshold");
  // The mask is read as 64 bits and narrowed only after the range check.
  const uint64_t mask = archive.u64("compact_mask");
  if (mask > std::numeric_limits<uint32_t>::max()) {
    invalidSaved("'compact_mask' is " + std::to_string(mask) + ", above 32 bits.");
  }
  _compactMask = static_cast<uint32_t>(mask);
  _maxDictionaryWordLength = savedInt32(archive, "max_dictionary_word_length");
  _words = archive.getAs<std::unordered_map<std::string, int64_t>>("words");
  _belowThresholdWords =
      archive.getAs<std::unordered_map<std::string, int64_t>>("below_threshold_words");
  const auto& algorithm = archive.getAs<std::string>("distance_algorithm");
  if (algorithm == "DamerauOSADistance") {
    _distanceAlgorithm = DistanceAlgorithm::DamerauOSA;
  } else if (algorithm == "LevenshteinDistance") {
    _distanceAlgorithm = DistanceAlgorithm::Levenshtein;
  } else {
    throw std::invalid_argument("Invalid distance algorithm in spell checker.");
  }
  // The delete table is optional in an archive; toArchive writes it only when one exists.
  if (archive.contains("deletes")) {
    const auto& saved = archive.getAs<std::unordered_map<int64_t, std::vector<std::string>>>("deletes");
    _deletes = std::make_shared<DeleteTable>();
    _deletes->reserve(saved.size());
    for (const auto& [key, list] : saved) {
      // Saved keys are int64, and each must fit the table's int32 keys before the cast.
      if (key < std::numeric_limits<int32_t>::min() || key > kInt32Max) {
        invalidSaved("delete hash " + std::to_string(key) + " does not fit 32 bits.");
      }
      (*_deletes)[static_cast<int32_t>(key)] = list;
    }
  }
  // Runs after every field is read, so a bad archive throws and no partly loaded dictionary is
  // used.
  checkConsistency();
}

void SymSpell::checkConsistency() const {
  // The constructor's rules, so that lookups on a loaded dictionary behave as
  // on a built one.
  if (_prefixLength < 1 || _prefixLength <= _maxDictionaryEditDistance) {
    invalidSaved("prefix length " + std::to_string(_prefixLength) +
                 " must be at least 1 and above the maximum edit distance " +
                 std::to_string(_maxDictionaryEditDistance) + ".");
  }
  // Accepts only a mask equal to maskForLevel of some level from 0 to 16, trying all 17 levels.
  bool knownMask = false;
  for (uint32_t level = 0; level <= 16; level++) {
    knownMask = knownMask || _compactMask == maskForLevel(level);
  }
  if (!knownMask) {
    invalidSaved("compact mask " + std::to_string(_compactMask) +
                 " is not the mask of a compact level from 0 to 16.");
  }
  // Every dictionary word must be at most the recorded longest length, which lookups rely on as an
  // upper bound.
  for (const auto& [word, count] : _words) {
    if (count < 0) {
      invalidSaved("word '" + word + "' has the negative count " + std::to_string(count) + ".");
    }
    if (static_cast<int64_t>(word.size()) > _maxDictionaryWordLength) {
      invalidSaved("word '" + word + "' is longer than the longest word length " +
                   std::to_string(_maxDictionaryWordLength) + ".");
    }
  }
  // Words held aside must have counts in [0, countThreshold) and must not also be dictionary
  // words, as addEntry keeps them.
  for (const auto& [word, count] : _belowThresholdWords) {
    if (count < 0 || count >= _countThreshold) {
      invalidSaved("word '" + word + "' below the count threshold " +
                   std::to_string(_countThreshold) + " has the count " + std::to_string(count) +
                   ".");
    }
    if (_words.count(word) != 0) {
      invalidSaved("word '" + word + "' is both a dictionary word and below the threshold.");
    }
  }
  // Every word filed under a delete hash must be a dictionary word; addEntry only stages words it
  // has just added to `_words`.
  if (_deletes) {
    for (const auto& [hash, list] : *_deletes) {
      for (const std::string& word : list) {
        if (_words.count(word) == 0) {
          invalidSaved("the delete table files '" + word + "', which is not a dictionary word.");
        }
      }
    }
  }
}

// Every int32 setting is written as uint64 and read back with savedInt32.
ar::ArchivePtr SymSpell::toArchive() const {
  auto map = ar::Map::make();
  map->set("initial_capacity", ar::Value<uint64_t>::make(static_cast<uint64_t>(_initialCapacity)));
  map->set("max_dictionary_edit_distance",
           ar::Value<uint64_t>::make(static_cast<uint64_t>(_maxDictionaryEditDistance)));
  map->set("prefix_length", ar::Value<uint64_t>::make(static_cast<uint64_t>(_prefixLength)));
  map->set("count_threshold", ar::Value<uint64_t>::make(static_cast<uint64_t>(_countThreshold)));
  map->set("compact_mask", ar::Value<uint64_t>::make(_compactMask));
  map->set("distance_algorithm",
           ar::Value<std::string>::make(_distanceAlgorithm == DistanceAlgorithm::Levenshtein
                                            ? "LevenshteinDistance"
                                            : "DamerauOSADistance"));
  map->set("max_dictionary_word_length",
           ar::Value<uint64_t>::make(static_cast<uint64_t>(_maxDictionaryWordLength)));
  // The delete table is omitted while absent, matching the optional read in the archive
  // constructor.
  if (_deletes) {
    std::unordered_map<int64_t, std::vector<std::string>> saved;
    saved.reserve(_deletes->size());
    for (const auto& [hash, list] : *_deletes) {
      saved.emplace(static_cast<int64_t>(hash), list);
    }
    map->set("deletes",
             ar::Value<std::unordered_map<int64_t, std::vector<std::string>>>::make(std::move(saved)));
  }
  map->set("words", ar::Value<std::unordered_map<std::string, int64_t>>::make(_words));
  map->set("below_threshold_words",
           ar::Value<std::unordered_map<std::string, int64_t>>::make(_belowThresholdWords));
  return map;
}

uint32_t SymSpell::deleteHash(const std::string& text) const {
  const int64_t length = static_cast<int64_t>(text.size());
  // The length class is the byte length capped at 3, so lengths 0, 1, 2 and 3 or more give 0, 1, 2
  // and 3.
  const uint32_t lengthClass = length <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(length, 3));
  uint32_t hash = 2166136261U;
  for (char byte : text) {
    // Bytes are signed: 0x80 .. 0xFF are XOR-ed sign-extended.
    hash = (hash ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(byte)))) *
           16777619U;
  }
  // The mask leaves the low two bits clear, so the length class fills them without changing the
  // masked hash bits.
  return (hash & _compactMask) | lengthClass;
}

std::unordered_set<std::string> SymSpell::prefixDeletes(const std::string& word) const {
  std::unordered_set<std::string> deletes;
  // A word no longer than the edit bound can be deleted down to nothing, so it is also filed under
  // the empty string.
  if (static_cast<int64_t>(word.size()) <= _maxDictionaryEditDistance) {
    deletes.insert("");
  }
  // Only the first prefixLength bytes are indexed; with prefixLength 7, "spelling" is indexed as
  // "spellin".
  const std::string prefix = static_cast<int64_t>(word.size()) > _prefixLength
                                 ? word.substr(0, static_cast<size_t>(_prefixLength))
                                 : word;
  deletes.insert(prefix);
  // The prefix itself is inserted above, and this call adds its deletes at distances 1 to
  // maxDictionaryEditDistance.
  insertDeletes(prefix, 0, _maxDictionaryEditDistance, deletes);
  return deletes;
}

bool SymSpell::addEntry(const std::string& word, int64_t count, DeleteStaging& staging) {
  // Non-positive counts are ignored unless the threshold is 0, in which case they are counted as
  // 0.
  if (count <= 0) {
    if (_countThreshold > 0) {
      return false;
    }
    count = 0;
  }
  bool promoted = false;
  // With a threshold of 0 or 1, no word is ever held aside, so the held-aside map is checked only
  // above 1.
  if (_countThreshold > 1) {
    auto below = _belowThresholdWords.find(word);
    if (below != _belowThresholdWords.end()) {
      count = saturatingAdd(count, below->second);
      // With threshold 3, counts of 1 and then 1 leave the word held aside at 2; a third count of
      // 1 reaches 3 and promotes it.
      if (count < _countThreshold) {
        below->second = count;
        return false;
      }
      _belowThresholdWords.erase(below);
      promoted = true;
    }
  }
  // A promoted word skips the known-word path, since it was held aside and not yet a dictionary
  // word.
  if (!promoted) {
    auto known = _words.find(word);
    if (known != _words.end()) {
      // A known word only gains count; its deletes were staged when it first became a dictionary
      // word, so the call returns false.
      known->second = saturatingAdd(count, known->second);
      return false;
    }
    if (count < _countThreshold) {
      _belowThresholdWords.emplace(word, count);
      return false;
    }
  }
  _words.emplace(word, count);
  // The recorded longest length only grows and is capped at the int32 maximum.
  if (static_cast<int64_t>(word.size()) > _maxDictionaryWordLength) {
    _maxDictionaryWordLength =
        static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(word.size()), kInt32Max));
  }
  // One staged node per distinct delete, each filed under that delete's hash.
  for (const std::string& deleted : prefixDeletes(word)) {
    staging.add(static_cast<int32_t>(deleteHash(deleted)), word);
  }
  return true;
}

void SymSpell::commitStaged(const DeleteStaging& staging) {
  // The table is created on first commit and sized by the number of distinct hashes staged.
  if (!_deletes) {
    _deletes = std::make_shared<DeleteTable>();
    _deletes->reserve(staging.distinctHashes());
  }
  staging.commitTo(*_deletes);
}

bool SymSpell::buildFromStream(std::istream& stream) {
  // Every word from the stream goes through one staging area and one commit.
  DeleteStaging staging(16384);
  std::string line;
  while (std::getline(stream, line)) {
    for (const std::string& word : parseWords(line)) {
      addEntry(word, 1, staging);
    }
  }
  commitStaged(staging);
  // commitStaged always leaves a table, so the dereference holds even for an empty stream.
  return !_deletes->empty();
}

// Scans bytes, skips non-word bytes and takes each maximal run of word bytes as one word.
std::vector<std::string> SymSpell::parseWords(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    if (!isWordByte(static_cast<unsigned char>(text[i]))) {
      i++;
      continue;
    }
    const size_t start = i;
    while (i < text.size() && isWordByte(static_cast<unsigned char>(text[i]))) {
      i++;
    }
    // Copies the run [start, i) out of the text.
    words.emplace_back(text, start, i - start);
  }
  return words;
}

}  // namespace velmora::automl::spell
