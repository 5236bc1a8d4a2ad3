#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/archive.hpp"
#include "dataset/text/text_tokenizer.hpp"

namespace cereal {
class access;
}  // namespace cereal

namespace velmora::dataset {

// WordPiece over a fixed vocabulary: basic tokenisation (NFD, accents and
// control characters dropped, CJK and punctuation split off), then greedy
// longest-match-first pieces with the continuation prefix "##". Text is
// handled as UTF-16 units (text::toUnicode). Immutable after construction.
class WordpieceTokenizer final : public TextTokenizer {
 public:
  // One token per line up to the first empty line; "[UNK]" and "[MASK]" are
  // appended when missing. File errors come from openInputFile.
  explicit WordpieceTokenizer(const std::string& vocabFilePath, bool lowercase = true);
  // "id_to_token" and "to_lower"; no token is added.
  explicit WordpieceTokenizer(const ar::Archive& archive);

  static std::shared_ptr<WordpieceTokenizer> make(const std::string& vocabFilePath,
                                                  bool lowercase = true) {
    return std::make_shared<WordpieceTokenizer>(vocabFilePath, lowercase);
  }

  // Vocabulary ids of the pieces. Throws std::invalid_argument when a piece
  // is unknown and the vocabulary has no "[UNK]".
  std::vector<uint32_t> tokenize(const std::string& text) const final;
  // decode of the one id; the text is not used.
  std::string getResponsibleWord(const std::string& text, uint32_t token) const final;
  ar::ArchivePtr toArchive() const final;
  // The pieces as UTF-8, "##" kept.
  std::vector<std::string> toStrings(const std::string& text) const final;

  // The pieces joined into text: "##" pieces attach to the previous piece,
  // others follow a space. Throws std::invalid_argument for an id outside
  // the vocabulary.
  std::string decode(const std::vector<uint32_t>& ids) const;
  std::string decodeToken(uint32_t id) const;

  // The id of one token as written (normalised, not cleaned or split), or
  // unkId() when it is not in the vocabulary.
  uint32_t id(const std::string& token) const;
  // Throw std::out_of_range when the vocabulary lacks the token.
  uint32_t unkId() const;
  uint32_t maskId() const;
  // The number of distinct tokens.
  size_t size() const { return _tokenToId.size(); }
  // The number of ids (entries of the id-to-token table; a repeated line of
  // the vocabulary file has an id of its own).
  size_t vocabSize() const { return _idToToken.size(); }
  bool lowercase() const { return _lowercase; }

  // Legacy binary form: token-to-id map (wide strings as 16-bit units, ids as
  // 8 bytes), id-to-token list, lowercase byte. Loading checks counts against
  // the bytes left and every id against the list.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  friend class cereal::access;
  WordpieceTokenizer() = default;

  std::vector<std::wstring> basicTokenize(const std::string& text) const;
  // Appends the pieces of one basic token to `pieces`.
  void splitIntoPieces(const std::wstring& token, std::vector<std::wstring>& pieces) const;
  std::vector<std::wstring> pieces(const std::string& text) const;
  void addSpecialToken(const std::wstring& token);
  void checkId(uint64_t id) const;

  std::unordered_map<std::wstring, uint64_t> _tokenToId;
  std::vector<std::wstring> _idToToken;
  bool _lowercase = true;
};

}  // namespace velmora::dataset
