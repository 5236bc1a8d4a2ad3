#pragma once

#include <cstddef>
#include <string>
#include <string_view>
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

// As parseCsvLine, but the fields are views into `line` (every field is a
// substring of it, since quotes are only ever stripped from a field's ends),
// written to `fields` after clearing it. Lets a loop over many rows reuse one
// vector and allocate nothing per row.
void parseCsvLineInto(std::string_view line, char delimiter, std::vector<std::string_view>& fields);

// Throws std::invalid_argument for the four characters that cannot delimit.
void validateCsvDelimiter(char delimiter);

// `field` written so that parseCsvLine reads it back as one field: unchanged
// when it holds no delimiter, double quote, '\n' or '\r'; otherwise enclosed
// in double quotes with each inner double quote doubled (which the dialect
// reads back doubled).
std::string quoteCsvField(std::string_view field, char delimiter);

// Where a scan of CSV text stands: inside a quoted field, or outside one and
// (or not) at the start of a field, where a double quote opens a quote.
struct CsvRowScan {
  bool inQuote = false;
  bool fieldStart = true;
};

// Scans text[begin, end) from `scan`, appending the position of every
// row-ending line break (one outside quotes) to `ends`, and returns the scan
// at `end`. Reads like feeding the characters to a CsvParserState, so a
// quoted line break does not end a row: inside quotes only a double quote
// matters (it closes the quote, and a quote right after it opens one again);
// outside, only the line break, the delimiter and a double quote at a
// field's start.
//
// With `stopAt` (sorted positions), the scan stops at its first row end that
// `stopAt` also holds, since from there on it would find the same ends;
// `stopped` tells whether it did.
CsvRowScan scanCsvRows(const char* data, size_t begin, size_t end, char delimiter,
                       CsvRowScan scan, std::vector<size_t>& ends,
                       const std::vector<size_t>* stopAt, bool& stopped);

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
