#include "search/tokenizer.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "dataset/text/porter_stemmer.hpp"
#include "dataset/text/text.hpp"

namespace velmora::search {

namespace {

// Stems of recently seen words, per thread: stemming dominates tokenisation
// and documents repeat their vocabulary. Stemming is a pure function of the
// word, so the memo changes no result. The words sit in one array in the
// order they were first stemmed, found through an open-addressing table of
// their positions (at most half full), so a lookup reads two places rather
// than walking a chain of nodes; both are emptied once the memo holds
// kMaxWords words.
class StemMemo {
 public:
  const std::string& stem(const std::string& word) {
    const size_t hash = std::hash<std::string>{}(word);
    size_t cell = hash & kMask;
    for (; _cells[cell] != kEmpty; cell = (cell + 1) & kMask) {
      const Entry& entry = _entries[_cells[cell]];
      if (entry.hash == hash && entry.word == word) {
        return entry.stem;
      }
    }
    if (_entries.size() == kMaxWords) {
      _entries.clear();
      std::fill(_cells.begin(), _cells.end(), kEmpty);
      cell = hash & kMask;
    }
    std::string stemmed = text::porter_stemmer::stem(word, /*lowercase=*/false);
    _entries.push_back(Entry{hash, word, std::move(stemmed)});
    _cells[cell] = static_cast<uint32_t>(_entries.size() - 1);
    return _entries.back().stem;
  }

 private:
  static constexpr size_t kMaxWords = size_t{1} << 15;
  static constexpr size_t kMask = 2 * kMaxWords - 1;
  static constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();

  struct Entry {
    size_t hash;
    std::string word;
    std::string stem;
  };

  std::vector<uint32_t> _cells = std::vector<uint32_t>(2 * kMaxWords, kEmpty);
  std::vector<Entry> _entries;
};

const std::string& cachedStem(const std::string& word) {
  thread_local StemMemo memo;
  return memo.stem(word);
}

std::vector<std::string> words(const std::string& input, bool stem, bool lowercase) {
  std::vector<std::string> tokens = text::splitOnWhiteSpace(text::replacePunctuation(input, ' '));
  for (auto& token : tokens) {
    // Stemming a word with lowercasing on is stemming its lowercase form.
    if (lowercase) {
      token = text::lower(token);
    }
    if (stem) {
      token = cachedStem(token);
    }
  }
  return tokens;
}

}  // namespace

std::shared_ptr<Tokenizer> Tokenizer::fromArchive(const ar::Archive& archive) {
  const std::string& type = archive.getAs<std::string>("type");
  if (type == "default") {
    return DefaultTokenizer::fromArchive(archive);
  }
  if (type == "word_k_grams") {
    return WordKGrams::fromArchive(archive);
  }
  throw std::invalid_argument("Invalid tokenizer type '" + type + "'.");
}

std::vector<std::string> DefaultTokenizer::tokenize(const std::string& input) const {
  return words(input, _stem, _lowercase);
}

ar::ArchivePtr DefaultTokenizer::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("default"));
  map->set("stem", ar::Value<bool>::make(_stem));
  map->set("lowercase", ar::Value<bool>::make(_lowercase));
  return map;
}

std::shared_ptr<DefaultTokenizer> DefaultTokenizer::fromArchive(const ar::Archive& archive) {
  bool lowercase = archive.getAs<bool>("lowercase");
  bool stem = archive.getAs<bool>("stem");
  return std::make_shared<DefaultTokenizer>(stem, lowercase);
}

std::vector<std::string> WordKGrams::tokenize(const std::string& input) const {
  std::vector<std::string> tokens = words(input, _stem, _lowercase);
  std::vector<std::string> grams =
      text::wordLevelCharKGrams(tokens, _k, /*minWordLength=*/1, _softStart);
  if (!_includeWholeWords) {
    return grams;
  }
  tokens.insert(tokens.end(), std::make_move_iterator(grams.begin()),
                std::make_move_iterator(grams.end()));
  return tokens;
}

ar::ArchivePtr WordKGrams::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("word_k_grams"));
  map->set("k", ar::Value<uint64_t>::make(_k));
  map->set("soft_start", ar::Value<bool>::make(_softStart));
  map->set("include_whole_words", ar::Value<bool>::make(_includeWholeWords));
  map->set("stem", ar::Value<bool>::make(_stem));
  map->set("lowercase", ar::Value<bool>::make(_lowercase));
  return map;
}

std::shared_ptr<WordKGrams> WordKGrams::fromArchive(const ar::Archive& archive) {
  bool lowercase = archive.getAs<bool>("lowercase");
  bool stem = archive.getAs<bool>("stem");
  bool includeWholeWords = archive.getAs<bool>("include_whole_words");
  bool softStart = archive.getAs<bool>("soft_start");
  auto k = static_cast<uint32_t>(archive.getAs<uint64_t>("k"));
  return std::make_shared<WordKGrams>(k, softStart, includeWholeWords, stem, lowercase);
}

}  // namespace velmora::search
