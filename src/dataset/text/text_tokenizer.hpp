#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.hpp"

namespace velmora::dataset {

// Turns a text into 32-bit tokens (and, for explanations, a token back into
// the piece of text it came from). Immutable: one instance is shared by all
// threads of a featurisation loop.
class TextTokenizer {
 public:
  virtual std::vector<uint32_t> tokenize(const std::string& text) const = 0;
  // Appends the tokens of tokenize(text) to `tokens`. Tokenizers that can
  // hash their pieces in place do so without a string per piece.
  virtual void tokenizeInto(std::string_view text, std::vector<uint32_t>& tokens) const;
  // The piece of `text` whose token is `token`.
  virtual std::string getResponsibleWord(const std::string& text, uint32_t token) const = 0;
  // A Map with "type" and the settings.
  virtual ar::ArchivePtr toArchive() const = 0;
  // The pieces the tokens are made from, in token order.
  virtual std::vector<std::string> toStrings(const std::string& text) const = 0;
  virtual ~TextTokenizer() = default;

  // Rebuilds the tokenizer named by "type": "naive_split", "word_punct",
  // "char_k_gram" or "wordpiece"; another type throws std::invalid_argument.
  static std::shared_ptr<TextTokenizer> fromArchive(const ar::Archive& archive);

  // The base writes nothing in the legacy binary form.
  template <class Archive>
  void serialize(Archive& /*archive*/) {}
};

using TextTokenizerPtr = std::shared_ptr<TextTokenizer>;

// Hashed pieces between delimiter bytes (no empty pieces).
class NaiveSplitTokenizer final : public TextTokenizer {
 public:
  explicit NaiveSplitTokenizer(char delimiter = ' ') : _delimiter(delimiter) {}

  static std::shared_ptr<NaiveSplitTokenizer> make(char delimiter = ' ') {
    return std::make_shared<NaiveSplitTokenizer>(delimiter);
  }

  std::vector<uint32_t> tokenize(const std::string& text) const final;
  void tokenizeInto(std::string_view text, std::vector<uint32_t>& tokens) const final;
  std::string getResponsibleWord(const std::string& text, uint32_t token) const final;
  ar::ArchivePtr toArchive() const final;
  std::vector<std::string> toStrings(const std::string& text) const final;

  char delimiter() const { return _delimiter; }

  // Legacy binary form: the delimiter byte.
  template <class Archive>
  void serialize(Archive& archive);

 private:
  char _delimiter;
};

// Hashed words and single punctuation marks (text::tokenizeSentence).
class WordPunctTokenizer final : public TextTokenizer {
 public:
  WordPunctTokenizer() = default;

  static std::shared_ptr<WordPunctTokenizer> make() {
    return std::make_shared<WordPunctTokenizer>();
  }

  std::vector<uint32_t> tokenize(const std::string& text) const final;
  void tokenizeInto(std::string_view text, std::vector<uint32_t>& tokens) const final;
  std::string getResponsibleWord(const std::string& text, uint32_t token) const final;
  ar::ArchivePtr toArchive() const final;
  std::vector<std::string> toStrings(const std::string& text) const final;

  template <class Archive>
  void serialize(Archive& archive);
};

// Hashed character k-grams (over UTF-16 units). k = 0 is accepted here and
// refused by every operation but toArchive.
class CharKGramTokenizer final : public TextTokenizer {
 public:
  explicit CharKGramTokenizer(uint32_t k = 1) : _k(k) {}

  static std::shared_ptr<CharKGramTokenizer> make(uint32_t k) {
    return std::make_shared<CharKGramTokenizer>(k);
  }

  std::vector<uint32_t> tokenize(const std::string& text) const final;
  std::string getResponsibleWord(const std::string& text, uint32_t token) const final;
  ar::ArchivePtr toArchive() const final;
  std::vector<std::string> toStrings(const std::string& text) const final;

  uint32_t k() const { return _k; }

  // Legacy binary form: k as 4 bytes.
  template <class Archive>
  void serialize(Archive& archive);

 private:
  uint32_t _k;
};

}  // namespace velmora::dataset
