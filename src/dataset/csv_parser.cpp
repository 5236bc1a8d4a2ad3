#include "dataset/csv_parser.hpp"

#include <stdexcept>

namespace velmora::dataset {

namespace {

void validateDelimiter(char delimiter) {
  switch (delimiter) {
    case '\n':
      throw std::invalid_argument("Cannot use newline character as delimiter.");
    case '\r':
      throw std::invalid_argument("Cannot use return character as delimiter.");
    case '"':
      throw std::invalid_argument("Cannot use double quotes '\"' as delimiter.");
    case '\\':
      throw std::invalid_argument("Cannot use escape character '\\' as delimiter.");
    default:
      break;
  }
}

int nextState(int state, char c, char delimiter) {
  if (state < CsvParserState::NewLine || state > CsvParserState::QuoteClosed) {
    throw std::logic_error("Invalid parser state.");
  }
  // The delimiter can never be one of the special characters below, so
  // testing it first keeps the table unambiguous.
  switch (state) {
    case CsvParserState::NewLine:
    case CsvParserState::Delimiter:
    case CsvParserState::QuoteClosed:
      if (c == delimiter) return CsvParserState::Delimiter;
      if (c == '\n') return CsvParserState::NewLine;
      if (c == '"') return CsvParserState::InQuotes;
      if (c == '\\') return CsvParserState::EscapeUnquoted;
      return CsvParserState::Unquoted;
    case CsvParserState::Unquoted:
    case CsvParserState::EscapeUnquoted:
      if (c == delimiter) return CsvParserState::Delimiter;
      if (c == '\n') return CsvParserState::NewLine;
      if (c == '\\') return CsvParserState::EscapeUnquoted;
      return CsvParserState::Unquoted;
    default:  // the three quoted states
      if (c == delimiter) return CsvParserState::DelimiterInQuotes;
      if (c == '"') return CsvParserState::QuoteClosed;
      if (c == '\\') return CsvParserState::EscapeInQuotes;
      return CsvParserState::InQuotes;
  }
}

std::string withoutLineEnding(const std::string& line) {
  size_t n = line.size();
  if (n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n') {
    return line.substr(0, n - 2);
  }
  if (n >= 1 && (line[n - 1] == '\r' || line[n - 1] == '\n')) {
    return line.substr(0, n - 1);
  }
  return line;
}

}  // namespace

bool CsvParserState::isQuoted(int state) {
  return state == InQuotes || state == DelimiterInQuotes || state == EscapeInQuotes;
}

CsvParserState::CsvParserState(char delimiter) : _delimiter(delimiter) {
  validateDelimiter(delimiter);
}

void CsvParserState::transition(char c) { _state = nextState(_state, c, _delimiter); }

std::vector<std::string> parseCsvLine(const std::string& line, char delimiter) {
  validateDelimiter(delimiter);
  const std::string text = withoutLineEnding(line);
  const size_t n = text.size();

  std::vector<std::string> fields;
  int state = CsvParserState::NewLine;
  size_t fieldStart = 0;
  // The first delimiter seen inside quotes in the current field: where the
  // field is cut when its quote turns out not to enclose it.
  size_t firstQuotedDelimiter = 0;
  bool haveQuotedDelimiter = false;

  for (size_t i = 0; i < n; i++) {
    int oldState = state;
    int newState = nextState(state, text[i], delimiter);
    bool isLast = i + 1 == n;

    if (newState == CsvParserState::NewLine && !isLast) {
      throw std::invalid_argument("Found unexpected unquoted newline in: \"" + text + "\"");
    }
    if (newState == CsvParserState::DelimiterInQuotes && !haveQuotedDelimiter) {
      firstQuotedDelimiter = i;
      haveQuotedDelimiter = true;
    }

    bool fallback = false;
    if (haveQuotedDelimiter &&
        ((oldState == CsvParserState::QuoteClosed && newState == CsvParserState::Unquoted) ||
         (isLast && CsvParserState::isQuoted(newState)))) {
      // The quote did not enclose the field: read it as unquoted text cut at
      // the first delimiter inside it, and re-read what follows.
      i = firstQuotedDelimiter;
      newState = CsvParserState::Delimiter;
      fallback = true;
    }

    if (newState == CsvParserState::Delimiter) {
      if (oldState == CsvParserState::QuoteClosed && !fallback) {
        fields.push_back(text.substr(fieldStart + 1, i - fieldStart - 2));
      } else {
        fields.push_back(text.substr(fieldStart, i - fieldStart));
      }
      fieldStart = i + 1;
      haveQuotedDelimiter = false;
    }
    state = newState;
  }

  if (state == CsvParserState::QuoteClosed) {
    fields.push_back(text.substr(fieldStart + 1, n - fieldStart - 2));
  } else {
    fields.push_back(text.substr(fieldStart));
  }
  return fields;
}

}  // namespace velmora::dataset
