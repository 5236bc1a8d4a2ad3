#pragma once

#include <string>
#include <vector>

namespace velmora::dataset {

// The one CSV dialect of the system: a single delimiter character and double
// quotes that may enclose a field. Quotes count only at the start of a field
// (or right after a closing quote); doubled quotes are kept as they are; the
// backslash is tracked but escapes nothing.

// Splits one line into its fields (never an empty vector). One trailing
// "\r\n", '\r' or '\n' is dropped first. A quoted field that is never closed
// falls back to plain text split at its first inner delimiter. Throws
// std::invalid_argument for a refused delimiter or an unquoted newline before
// the last character.
std::vector<std::string> parseCsvLine(const std::string& line, char delimiter);

// The quote machine behind parseCsvLine, run character by character. The CSV
// data source uses it to tell whether a row continues on the next line.
class CsvParserState {
 public:
  enum State : int {
    NewLine = 1,
    Delimiter = 2,
    InQuotes = 3,
    DelimiterInQuotes = 4,
    Unquoted = 5,
    EscapeInQuotes = 6,
    EscapeUnquoted = 7,
    QuoteClosed = 8,
  };

  // Throws std::invalid_argument for '\n', '\r', '"' and '\\'.
  explicit CsvParserState(char delimiter);

  void transition(char c);
  int state() const { return _state; }

  // Whether the state lies inside a quoted field.
  static bool isQuoted(int state);

 private:
  char _delimiter;
  int _state = NewLine;
};

}  // namespace velmora::dataset
