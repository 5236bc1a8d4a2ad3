/*
 * Splits text into WordPiece vocabulary ids in two stages: basicTokenize normalises, cleans,
 * optionally lowercases and separates words and punctuation, and splitIntoPieces then breaks each
 * word greedily into the longest vocabulary entries. The two maps _idToToken and _tokenToId hold
 * the vocabulary. It is loaded either from a file with one token per line, where the id is the
 * line index, or from the archive written by toArchive. "[UNK]" and "[MASK]" are appended when a
 * file lacks them. decode and getResponsibleWord turn ids back into text by gluing "##"
 * continuation pieces onto the piece before them.
 */
#include "dataset/text/wordpiece_tokenizer.hpp"

#include <utf8proc.h>

#include <stdexcept>

#include "dataset/text/text.hpp"
#include "dataset/text/unicode.hpp"
#include "module/files.hpp"

namespace velmora::dataset {

namespace {

const std::wstring kUnknownToken = L"[UNK]";
const std::wstring kMaskToken = L"[MASK]";
const std::wstring kContinuationPrefix = L"##";
// Words longer than this, counted in 16-bit units, become a single unknown token without being
// searched.
constexpr size_t kMaxWordLength = 200;
const std::wstring kWideWhitespace = L" \t\n\r\v\f";

bool isWideWhitespace(wchar_t unit) { return kWideWhitespace.find(unit) != std::wstring::npos; }

utf8proc_category_t categoryOf(wchar_t unit) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(unit));
}

bool isPunctuation(wchar_t unit) {
  // Every printable ASCII character that is not a letter or a digit counts as punctuation,
  // including symbols such as '$' or '^' whose Unicode category is not a punctuation category.
  if ((unit >= 33 && unit <= 47) || (unit >= 58 && unit <= 64) || (unit >= 91 && unit <= 96) ||
      (unit >= 123 && unit <= 126)) {
    return true;
  }
  switch (categoryOf(unit)) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

bool isCjk(wchar_t unit) {
  // The units are 16-bit, so only ranges in the basic plane can match. The halves of a surrogate
  // pair are never treated as CJK.
  return (unit >= 0x4E00 && unit <= 0x9FFF) || (unit >= 0x3400 && unit <= 0x4DBF) ||
         (unit >= 0xF900 && unit <= 0xFAFF);
}

wchar_t lowerUnit(wchar_t unit) {
  utf8proc_int32_t lowered = utf8proc_tolower(static_cast<utf8proc_int32_t>(unit));
  // A unit stays a unit: a mapping out of the basic plane is not applied.
  return lowered > 0xFFFF ? unit : static_cast<wchar_t>(lowered);
}

// Drops control characters, accents split off by NFD and replacement
// characters; turns every kind of blank into a space; isolates CJK units.
std::wstring clean(const std::wstring& units) {
  std::wstring out;
  out.reserve(units.size());
  for (wchar_t unit : units) {
    if (unit == 0 || unit == 0xFFFD) {
      continue;
    }
    // These are checked before the category test because tab, newline and carriage return are
    // control characters and would otherwise be dropped, merging the words on either side.
    if (unit == L'\t' || unit == L'\n' || unit == L'\r' || unit == L' ') {
      out.push_back(L' ');
      continue;
    }
    auto category = categoryOf(unit);
    if (category == UTF8PROC_CATEGORY_CC || category == UTF8PROC_CATEGORY_CF ||
        category == UTF8PROC_CATEGORY_MN) {
      continue;
    }
    if (category == UTF8PROC_CATEGORY_ZS) {
      out.push_back(L' ');
      continue;
    }
    // Padding with spaces makes each CJK unit its own word in basicTokenize.
    if (isCjk(unit)) {
      out.push_back(L' ');
      out.push_back(unit);
      out.push_back(L' ');
      continue;
    }
    out.push_back(unit);
  }
  return out;
}

std::wstring stripWide(const std::wstring& text) {
  size_t first = text.find_first_not_of(kWideWhitespace);
  if (first == std::wstring::npos) {
    return L"";
  }
  size_t last = text.find_last_not_of(kWideWhitespace);
  return text.substr(first, last - first + 1);
}

}  // namespace

// Reading stops at the first empty line, so anything after it is ignored.
WordpieceTokenizer::WordpieceTokenizer(const std::string& vocabFilePath, bool lowercase)
    : _lowercase(lowercase) {
  auto file = openInputFile(vocabFilePath, std::ios::in);
  std::string line;
  uint64_t lineIndex = 0;
  while (std::getline(file, line)) {
    std::wstring token = text::toUnicode(line);
    if (token.empty()) {
      break;
    }
    token = stripWide(token);
    // A line that appears twice keeps the id of its last occurrence in the map, while both
    // positions stay in _idToToken.
    _tokenToId[token] = lineIndex++;
    _idToToken.push_back(std::move(token));
  }
  // [UNK] is added before [MASK], so when the file has neither, they take the next two positions
  // in that order.
  addSpecialToken(kUnknownToken);
  addSpecialToken(kMaskToken);
}

void WordpieceTokenizer::addSpecialToken(const std::wstring& token) {
  if (_tokenToId.count(token)) {
    return;
  }
  // The token's id is the position it is appended at. (The number of distinct
  // tokens would collide with an existing id when the file repeats a line.)
  _tokenToId[token] = _idToToken.size();
  _idToToken.push_back(token);
}

WordpieceTokenizer::WordpieceTokenizer(const ar::Archive& archive)
    : _idToToken(archive.getAs<std::vector<std::wstring>>("id_to_token")),
      _lowercase(archive.getAs<bool>("to_lower")) {
  // As with the file, a token stored twice maps to its later position.
  for (uint64_t id = 0; id < _idToToken.size(); id++) {
    _tokenToId[_idToToken[id]] = id;
  }
}

std::vector<std::wstring> WordpieceTokenizer::basicTokenize(const std::string& text) const {
  // text::normalize runs on the UTF-8 text before it is decoded, so clean sees the normalised
  // units.
  std::wstring cleaned = clean(text::toUnicode(text::normalize(text)));

  std::vector<std::wstring> tokens;
  size_t i = 0;
  while (i < cleaned.size()) {
    while (i < cleaned.size() && isWideWhitespace(cleaned[i])) i++;
    size_t start = i;
    while (i < cleaned.size() && !isWideWhitespace(cleaned[i])) i++;
    if (i == start) {
      continue;
    }
    std::wstring word = cleaned.substr(start, i - start);
    if (_lowercase) {
      // Lowercasing happens before the punctuation split, so it also applies to a word that is
      // only punctuation.
      for (auto& unit : word) unit = lowerUnit(unit);
    }
    std::wstring run;
    for (wchar_t unit : word) {
      if (isPunctuation(unit)) {
        if (!run.empty()) {
          tokens.push_back(std::move(run));
          // A moved-from string has an unspecified value, so it is cleared before it is reused.
          run.clear();
        }
        // Example: "Hello," with lowercasing gives "hello" and then ",".
        tokens.emplace_back(1, unit);
      } else {
        run.push_back(unit);
      }
    }
    if (!run.empty()) {
      tokens.push_back(std::move(run));
    }
  }
  return tokens;
}

void WordpieceTokenizer::splitIntoPieces(const std::wstring& token,
                                         std::vector<std::wstring>& pieces) const {
  if (token.size() > kMaxWordLength) {
    pieces.push_back(kUnknownToken);
    return;
  }
  // The pieces are collected separately so that a word that fails part way contributes only [UNK]
  // and none of its earlier pieces.
  std::vector<std::wstring> found;
  size_t start = 0;
  while (start < token.size()) {
    // The longest candidate first, shortened one unit at a time.
    const size_t prefixLength = start > 0 ? kContinuationPrefix.size() : 0;
    std::wstring candidate = start > 0 ? kContinuationPrefix : std::wstring();
    candidate.append(token, start, std::wstring::npos);
    // Shortening stops at the bare "##" prefix, so a continuation candidate is never reduced to
    // "##" alone.
    while (candidate.size() > prefixLength && !_tokenToId.count(candidate)) {
      candidate.pop_back();
    }
    // No prefix of the remainder is in the vocabulary, so the whole word becomes [UNK].
    if (candidate.size() == prefixLength) {
      pieces.push_back(kUnknownToken);
      return;
    }
    // Example: with "un", "##aff" and "##able" in the vocabulary, "unaffable" matches "un" and
    // moves start to 2, then matches "##aff" and moves it to 5, then matches "##able" and finishes
    // at 9.
    start += candidate.size() - prefixLength;
    found.push_back(std::move(candidate));
  }
  pieces.insert(pieces.end(), std::make_move_iterator(found.begin()),
                std::make_move_iterator(found.end()));
}

std::vector<std::wstring> WordpieceTokenizer::pieces(const std::string& text) const {
  std::vector<std::wstring> result;
  for (const auto& token : basicTokenize(text)) {
    splitIntoPieces(token, result);
  }
  return result;
}

std::vector<uint32_t> WordpieceTokenizer::tokenize(const std::string& text) const {
  auto wordPieces = pieces(text);
  std::vector<uint32_t> ids;
  ids.reserve(wordPieces.size());
  for (const auto& piece : wordPieces) {
    auto found = _tokenToId.find(piece);
    if (found == _tokenToId.end()) {
      // Only "[UNK]" can be missing: every other piece was found in the map.
      throw std::invalid_argument(
          "The WordPiece vocabulary has no '[UNK]' token to stand for an unknown piece of '" +
          text + "'.");
    }
    // Ids are stored as 64-bit values and narrowed to 32 bits here.
    ids.push_back(static_cast<uint32_t>(found->second));
  }
  return ids;
}

std::string WordpieceTokenizer::getResponsibleWord(const std::string& /*text*/,
                                                   uint32_t token) const {
  // The text is not used. The answer depends only on the vocabulary entry for token, and an
  // out-of-range id throws from checkId.
  return decode({token});
}

std::vector<std::string> WordpieceTokenizer::toStrings(const std::string& text) const {
  auto wordPieces = pieces(text);
  std::vector<std::string> strings;
  strings.reserve(wordPieces.size());
  for (const auto& piece : wordPieces) {
    strings.push_back(text::fromUnicode(piece));
  }
  return strings;
}

void WordpieceTokenizer::checkId(uint64_t id) const {
  if (id >= _idToToken.size()) {
    throw std::invalid_argument("Attempting to decode invalid token: " + std::to_string(id) + ".");
  }
}

std::string WordpieceTokenizer::decode(const std::vector<uint32_t>& ids) const {
  std::string text;
  bool first = true;
  for (uint32_t id : ids) {
    checkId(id);
    std::string piece = text::fromUnicode(_idToToken[id]);
    // A "##" piece is glued onto the text so far without a space. Example: "un", "##aff",
    // "##able", "!" decode to "unaffable !". A leading "##" piece loses its prefix and gets no
    // space before it.
    if (piece.size() >= 2 && piece.compare(0, 2, "##") == 0) {
      text += piece.substr(2);
    } else {
      if (!first) {
        text += ' ';
      }
      text += piece;
    }
    first = false;
  }
  return text;
}

std::string WordpieceTokenizer::decodeToken(uint32_t id) const {
  checkId(id);
  return text::fromUnicode(_idToToken[id]);
}

uint32_t WordpieceTokenizer::id(const std::string& token) const {
  // The token is normalised the same way basicTokenize normalises its input, but it is neither
  // cleaned nor lowercased before the lookup.
  auto found = _tokenToId.find(text::toUnicode(text::normalize(token)));
  if (found == _tokenToId.end()) {
    // unkId throws std::out_of_range when the vocabulary has no "[UNK]".
    return unkId();
  }
  return static_cast<uint32_t>(found->second);
}

namespace {

uint32_t specialId(const std::unordered_map<std::wstring, uint64_t>& tokenToId,
                   const std::wstring& token) {
  auto found = tokenToId.find(token);
  if (found == tokenToId.end()) {
    // The message mirrors the one unordered_map::at uses when a key is missing.
    throw std::out_of_range("invalid unordered_map<K, T> key");
  }
  return static_cast<uint32_t>(found->second);
}

}  // namespace

uint32_t WordpieceTokenizer::unkId() const { return specialId(_tokenToId, kUnknownToken); }

uint32_t WordpieceTokenizer::maskId() const { return specialId(_tokenToId, kMaskToken); }

ar::ArchivePtr WordpieceTokenizer::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("wordpiece"));
  // These two keys are read back by the archive constructor, and "type" routes
  // TextTokenizer::fromArchive to that constructor.
  map->set("id_to_token", ar::Value<std::vector<std::wstring>>::make(_idToToken));
  map->set("to_lower", ar::Value<bool>::make(_lowercase));
  return map;
}

}  // namespace velmora::dataset
