#pragma once

// The tokenizers of the keyword indexes: a text becomes a list of token
// strings (repeats kept, in text order), which the indexes use directly as
// posting-list keys. Immutable after construction, so one object may serve
// several threads and several indexes at once.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive.hpp"

namespace velmora::search {

class Tokenizer {
 public:
  virtual std::vector<std::string> tokenize(const std::string& input) const = 0;

  // A map with the "type" tag and the settings.
  virtual ar::ArchivePtr toArchive() const = 0;

  virtual ~Tokenizer() = default;

  // Dispatches on "type": "default" or "word_k_grams".
  static std::shared_ptr<Tokenizer> fromArchive(const ar::Archive& archive);
};

using TokenizerPtr = std::shared_ptr<Tokenizer>;

// Words: punctuation becomes space, the text is split on white space, and the
// words are Porter-stemmed and/or lowercased (ASCII only).
class DefaultTokenizer final : public Tokenizer {
 public:
  explicit DefaultTokenizer(bool stem = true, bool lowercase = true)
      : _stem(stem), _lowercase(lowercase) {}

  std::vector<std::string> tokenize(const std::string& input) const final;
  ar::ArchivePtr toArchive() const final;
  static std::shared_ptr<DefaultTokenizer> fromArchive(const ar::Archive& archive);

  bool stem() const { return _stem; }
  bool lowercase() const { return _lowercase; }

 private:
  bool _stem;
  bool _lowercase;
};

// Character k-grams of the words of DefaultTokenizer (with the short prefixes
// of each word first when soft_start is set), after the words themselves when
// include_whole_words is set.
class WordKGrams final : public Tokenizer {
 public:
  explicit WordKGrams(uint32_t k = 4, bool softStart = true, bool includeWholeWords = true,
                      bool stem = true, bool lowercase = true)
      : _k(k),
        _softStart(softStart),
        _includeWholeWords(includeWholeWords),
        _stem(stem),
        _lowercase(lowercase) {}

  std::vector<std::string> tokenize(const std::string& input) const final;
  ar::ArchivePtr toArchive() const final;
  static std::shared_ptr<WordKGrams> fromArchive(const ar::Archive& archive);

  uint32_t k() const { return _k; }
  bool softStart() const { return _softStart; }
  bool includeWholeWords() const { return _includeWholeWords; }
  bool stem() const { return _stem; }
  bool lowercase() const { return _lowercase; }

 private:
  uint32_t _k;
  bool _softStart;
  bool _includeWholeWords;
  bool _stem;
  bool _lowercase;
};

}  // namespace velmora::search
