/*
 * Tests parseCsvLine and CsvParserState. The cases cover splitting on a delimiter, which quotes
 * are removed and which kept, how a line ending is dropped, how a quote that never closes makes
 * the line split at every delimiter, and which delimiters are refused. The state machine is then
 * driven one character at a time through its quoted states.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/csv_parser.hpp"

namespace velmora::dataset {
namespace {

struct CsvCase {
  std::string line;
  std::vector<std::string> fields;
};

TEST(CsvParserTest, SplitsLinesWithComma) {
  // Quotes are removed only when they wrap a whole field, so "abc" gives abc but "a"b keeps its
  // quotes. Inner doubled quotes stay doubled. An unclosed quote splits the line at each delimiter
  // with the quote left in the first field. Only one trailing line break is dropped, so "a\n\n"
  // keeps "a\n".
  const std::vector<CsvCase> cases = {
      {"", {""}},
      {"a,,b", {"a", "", "b"}},
      {",", {"", ""}},
      {"a,", {"a", ""}},
      {"\"a,b\",c", {"a,b", "c"}},
      {"\"abc\"", {"abc"}},
      {"\"\"", {""}},
      {"\"a\"\"b\"", {"a\"\"b"}},
      {"\"a\"b", {"\"a\"b"}},
      {"\"ab\"c,d", {"\"ab\"c", "d"}},
      {"x\"y\",z", {"x\"y\"", "z"}},
      {"\"a\" ,b", {"\"a\" ", "b"}},
      {"\"a,b", {"\"a", "b"}},
      {"\"a,b,c", {"\"a", "b", "c"}},
      {"\"a,", {"\"a", ""}},
      {"\"a,b\"c,d", {"\"a", "b\"c", "d"}},
      {"\"a,b\"\\x,y", {"\"a,b\"\\x", "y"}},
      {"a\\,b", {"a\\", "b"}},
      {"\"a\\\"b\",c", {"\"a\\\"b\"", "c"}},
      {"a,b\r\n", {"a", "b"}},
      {"a,b\r", {"a", "b"}},
      {"a,b\n", {"a", "b"}},
      {"a\n\n", {"a\n"}},
      {"\"a\nb\",c", {"a\nb", "c"}},
      {"\"abc", {"\"abc"}},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(parseCsvLine(testCase.line, ','), testCase.fields) << "line: " << testCase.line;
  }
}

TEST(CsvParserTest, EmptyViewWithoutStorageIsOneEmptyField) {
  std::vector<std::string_view> fields;
  // A default string_view has no storage, yet it gives one empty field just like "".
  parseCsvLineInto(std::string_view(), ',', fields);
  EXPECT_EQ(fields, (std::vector<std::string_view>{""}));
}

TEST(CsvParserTest, AcceptsOrdinaryDelimiters) {
  EXPECT_EQ(parseCsvLine("a b", ' '), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parseCsvLine("a\t\"b\tc\"", '\t'), (std::vector<std::string>{"a", "b\tc"}));
  // A trailing delimiter yields an empty last field, with any delimiter.
  EXPECT_EQ(parseCsvLine("a|b|", '|'), (std::vector<std::string>{"a", "b", ""}));
}

TEST(CsvParserTest, RefusesSpecialDelimitersInBothEntryPoints) {
  const std::vector<std::pair<char, std::string>> cases = {
      {'\n', "Cannot use newline character as delimiter."},
      {'\r', "Cannot use return character as delimiter."},
      {'"', "Cannot use double quotes '\"' as delimiter."},
      {'\\', "Cannot use escape character '\\' as delimiter."},
  };
  // Both entry points must refuse each delimiter with the same exact message, and FAIL catches a
  // call that returns instead of throwing.
  for (const auto& [delimiter, message] : cases) {
    try {
      parseCsvLine("a", delimiter);
      FAIL() << "expected an error";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
    try {
      CsvParserState state(delimiter);
      FAIL() << "expected an error";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
}

TEST(CsvParserTest, RefusesUnquotedNewlineBeforeTheEnd) {
  try {
    // The line break inside the unquoted line is refused. The message shows the line without its
    // trailing "\r\n".
    parseCsvLine("a\nb,c\r\n", ',');
    FAIL() << "expected an error";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), "Found unexpected unquoted newline in: \"a\nb,c\"");
  }
}

TEST(CsvParserTest, StateTracksQuotesAcrossCharacters) {
  CsvParserState state(',');
  EXPECT_EQ(state.state(), CsvParserState::NewLine);
  // After "1,\"x" the parser sits inside a quoted field.
  for (char c : std::string("1,\"x")) state.transition(c);
  EXPECT_TRUE(CsvParserState::isQuoted(state.state()));
  state.transition(',');
  EXPECT_EQ(state.state(), CsvParserState::DelimiterInQuotes);
  state.transition('\\');
  EXPECT_EQ(state.state(), CsvParserState::EscapeInQuotes);
  // A quote right after a backslash still closes the quoted section.
  state.transition('"');
  EXPECT_EQ(state.state(), CsvParserState::QuoteClosed);
  state.transition('"');  // a doubled quote re-opens the quoted section
  EXPECT_EQ(state.state(), CsvParserState::InQuotes);
}

}  // namespace
}  // namespace velmora::dataset
