#include "dataset/csv_parser.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace velmora::dataset {

void validateCsvDelimiter(char delimiter) {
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

std::string quoteCsvField(std::string_view field, char delimiter) {
  const char special[] = {delimiter, '"', '\n', '\r'};
  if (field.find_first_of(std::string_view(special, sizeof(special))) == std::string_view::npos) {
    return std::string(field);
  }
  std::string quoted = "\"";
  for (char c : field) {
    quoted += c;
    if (c == '"') {
      quoted += '"';
    }
  }
  quoted += '"';
  return quoted;
}

namespace {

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

std::string_view withoutLineEnding(std::string_view line) {
  size_t n = line.size();
  if (n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n') {
    return line.substr(0, n - 2);
  }
  if (n >= 1 && (line[n - 1] == '\r' || line[n - 1] == '\n')) {
    return line.substr(0, n - 1);
  }
  return line;
}

[[noreturn]] void throwUnquotedNewline(std::string_view text) {
  throw std::invalid_argument("Found unexpected unquoted newline in: \"" + std::string(text) +
                              "\"");
}

// A line without any double quote never enters a quoted state, and the
// backslash changes nothing outside quotes: its fields are the pieces
// between delimiters.
void splitWithoutQuotes(std::string_view text, char delimiter,
                        std::vector<std::string_view>& fields) {
  const size_t n = text.size();
  if (n > 1 && std::memchr(text.data(), '\n', n - 1) != nullptr) {
    throwUnquotedNewline(text);
  }
  size_t start = 0;
  while (true) {
    // find, not memchr: an empty view may hold a null pointer, which the C
    // function does not take even for zero bytes.
    const size_t end = text.find(delimiter, start);
    if (end == std::string_view::npos) {
      fields.push_back(text.substr(start));
      return;
    }
    fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

bool CsvParserState::isQuoted(int state) {
  return state == InQuotes || state == DelimiterInQuotes || state == EscapeInQuotes;
}

CsvParserState::CsvParserState(char delimiter) : _delimiter(delimiter) {
  validateCsvDelimiter(delimiter);
}

void CsvParserState::transition(char c) { _state = nextState(_state, c, _delimiter); }

std::vector<std::string> parseCsvLine(const std::string& line, char delimiter) {
  std::vector<std::string_view> views;
  parseCsvLineInto(line, delimiter, views);
  return std::vector<std::string>(views.begin(), views.end());
}

void parseCsvLineInto(std::string_view line, char delimiter,
                      std::vector<std::string_view>& fields) {
  validateCsvDelimiter(delimiter);
  fields.clear();
  const std::string_view text = withoutLineEnding(line);
  const size_t n = text.size();
  if (text.find('"') == std::string_view::npos) {
    splitWithoutQuotes(text, delimiter, fields);
    return;
  }

  int state = CsvParserState::NewLine;
  size_t fieldStart = 0;
  // Position of the earliest delimiter met while inside quotes in this
  // field. If the quote later proves not to wrap the whole field, the field
  // ends there instead.
  size_t firstQuotedDelimiter = 0;
  bool haveQuotedDelimiter = false;

  for (size_t i = 0; i < n; i++) {
    int oldState = state;
    int newState = nextState(state, text[i], delimiter);
    bool isLast = i + 1 == n;

    if (newState == CsvParserState::NewLine && !isLast) {
      throwUnquotedNewline(text);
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
}

CsvRowScan scanCsvRows(const char* data, size_t begin, size_t end, char delimiter,
                       CsvRowScan scan, std::vector<size_t>& ends,
                       const std::vector<size_t>* stopAt, bool& stopped) {
  // Jumps from one double quote to the next: between them, outside quotes,
  // every line break ends a row. Whether a quote opens a quoted field
  // follows from the character before it (a delimiter, a row-ending line
  // break, or the quote that just closed) or, at `begin`, from `scan`.
  stopped = false;
  const bool fieldStartAtBegin = scan.fieldStart;
  size_t lastClose = std::string_view::npos;
  const auto atFieldStart = [&](size_t position) {
    if (position == begin) {
      return fieldStartAtBegin;
    }
    const char before = data[position - 1];
    return before == delimiter || before == '\n' || position - 1 == lastClose;
  };

  size_t i = begin;
  bool inQuote = scan.inQuote;
  while (i < end) {
    if (inQuote) {
      const void* close = std::memchr(data + i, '"', end - i);
      if (close == nullptr) {
        return CsvRowScan{true, false};
      }
      lastClose = static_cast<const char*>(close) - data;
      i = lastClose + 1;
      inQuote = false;
      continue;
    }
    const void* quote = std::memchr(data + i, '"', end - i);
    const size_t next = quote == nullptr ? end : static_cast<const char*>(quote) - data;
    while (const void* lineBreak = std::memchr(data + i, '\n', next - i)) {
      const size_t position = static_cast<const char*>(lineBreak) - data;
      ends.push_back(position);
      i = position + 1;
      if (stopAt != nullptr && std::binary_search(stopAt->begin(), stopAt->end(), position)) {
        stopped = true;
        return CsvRowScan{false, true};
      }
    }
    if (next == end) {
      break;
    }
    inQuote = atFieldStart(next);
    i = next + 1;
  }
  if (inQuote) {
    return CsvRowScan{true, false};
  }
  return CsvRowScan{false, atFieldStart(end)};
}

}  // namespace velmora::dataset
