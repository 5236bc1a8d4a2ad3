/*
 * Turns text into 32-bit tokens with three hashing tokenizers, and maps a token back to the piece
 * of text it came from. fromArchive dispatches on the "type" key written by each toArchive,
 * reading "delimiter" or "k" where a tokenizer has one; wordpiece archives are handed to that
 * class's own constructor. Each getResponsibleWord re-splits the text with the same toStrings that
 * produced the tokens and hashes every piece again, so a token can only be found if both steps
 * split alike.
 */
#include "dataset/text/text_tokenizer.hpp"

#include <stdexcept>

#include "dataset/text/text.hpp"
#include "dataset/text/token_encoding.hpp"
#include "dataset/text/wordpiece_tokenizer.hpp"

namespace velmora::dataset {

namespace {

// Finds the entry of `pieces` that hashes to `token`. When two entries share
// a hash, the one further down the list is returned. Throws
// std::invalid_argument if none matches.
std::string responsiblePiece(const std::vector<std::string>& pieces, uint32_t token) {
  // The map is rebuilt on every call, which costs one hash per piece of the text.
  auto tokenToPiece = token_encoding::buildUnigramHashToWordMap(pieces);
  auto found = tokenToPiece.find(token);
  if (found == tokenToPiece.end()) {
    throw std::invalid_argument("Error in RCA.");
  }
  return found->second;
}

// Returns the generic ArchivePtr, so callers that add settings cast it back to a Map first.
ar::ArchivePtr typedMap(const char* type) {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make(type));
  return map;
}

}  // namespace

std::shared_ptr<TextTokenizer> TextTokenizer::fromArchive(const ar::Archive& archive) {
  const auto& type = archive.getAs<std::string>("type");
  if (type == "naive_split") {
    // Each key read here matches one set in the corresponding toArchive. A missing key is handled
    // by getAs or u64.
    return std::make_shared<NaiveSplitTokenizer>(archive.getAs<char>("delimiter"));
  }
  if (type == "word_punct") {
    return std::make_shared<WordPunctTokenizer>();
  }
  if (type == "char_k_gram") {
    return std::make_shared<CharKGramTokenizer>(static_cast<uint32_t>(archive.u64("k")));
  }
  if (type == "wordpiece") {
    // The wordpiece tokenizer reads its vocabulary and lowercase flag from the same archive.
    return std::make_shared<WordpieceTokenizer>(archive);
  }
  throw std::invalid_argument("Invalid tokenizer type '" + type + "'.");
}

// The fallback copies the view into a std::string and builds a whole token vector before
// appending. The overrides below hash each piece as a view instead.
void TextTokenizer::tokenizeInto(std::string_view text, std::vector<uint32_t>& tokens) const {
  const std::vector<uint32_t> own = tokenize(std::string(text));
  tokens.insert(tokens.end(), own.begin(), own.end());
}

std::vector<uint32_t> NaiveSplitTokenizer::tokenize(const std::string& text) const {
  std::vector<uint32_t> tokens;
  // tokenize is built on tokenizeInto, so both always produce the same tokens.
  tokenizeInto(text, tokens);
  return tokens;
}

void NaiveSplitTokenizer::tokenizeInto(std::string_view text,
                                       std::vector<uint32_t>& tokens) const {
  text::forEachPiece(text, _delimiter, [&](std::string_view piece) {
    // Each piece is hashed as a view, so no string is allocated per piece.
    tokens.push_back(token_encoding::hashWord(piece));
  });
}

std::string NaiveSplitTokenizer::getResponsibleWord(const std::string& text, uint32_t token) const {
  // toStrings uses text::split with the same delimiter, so its pieces should hash to the tokens
  // that forEachPiece produced.
  return responsiblePiece(toStrings(text), token);
}

ar::ArchivePtr NaiveSplitTokenizer::toArchive() const {
  auto map = typedMap("naive_split");
  // The cast is needed because typedMap returns the generic pointer type.
  std::static_pointer_cast<ar::Map>(map)->set("delimiter", ar::Value<char>::make(_delimiter));
  return map;
}

std::vector<std::string> NaiveSplitTokenizer::toStrings(const std::string& text) const {
  return text::split(text, _delimiter);
}

std::vector<uint32_t> WordPunctTokenizer::tokenize(const std::string& text) const {
  std::vector<uint32_t> tokens;
  tokenizeInto(text, tokens);
  return tokens;
}

void WordPunctTokenizer::tokenizeInto(std::string_view text, std::vector<uint32_t>& tokens) const {
  text::forEachSentenceToken(text, [&](std::string_view token) {
    tokens.push_back(token_encoding::hashWord(token));
  });
}

std::string WordPunctTokenizer::getResponsibleWord(const std::string& text, uint32_t token) const {
  // Uses tokenizeSentence, which is meant to produce the pieces that forEachSentenceToken hashes
  // in tokenizeInto.
  return responsiblePiece(toStrings(text), token);
}

ar::ArchivePtr WordPunctTokenizer::toArchive() const { return typedMap("word_punct"); }

std::vector<std::string> WordPunctTokenizer::toStrings(const std::string& text) const {
  return text::tokenizeSentence(text);
}

std::vector<uint32_t> CharKGramTokenizer::tokenize(const std::string& text) const {
  // No tokenizeInto override exists, so appending goes through the base copy path.
  return token_encoding::hashTokens(toStrings(text));
}

std::string CharKGramTokenizer::getResponsibleWord(const std::string& text, uint32_t token) const {
  return responsiblePiece(toStrings(text), token);
}

ar::ArchivePtr CharKGramTokenizer::toArchive() const {
  auto map = typedMap("char_k_gram");
  // _k is widened to 64 bits here; fromArchive narrows it back.
  std::static_pointer_cast<ar::Map>(map)->set("k", ar::Value<uint64_t>::make(_k));
  return map;
}

std::vector<std::string> CharKGramTokenizer::toStrings(const std::string& text) const {
  return text::charKGrams(text, _k);
}

}  // namespace velmora::dataset
