/*
 * Tests option parsing and column data types. parseTokenizer and parseContextualEncoding turn
 * option words into tokenizer and encoder objects; the data types report their JSON form and names
 * and validate their arguments; TemporalConfig exposes a view of one kind only; reserved column
 * names are checked against the regular expression they must agree with; and time granularity
 * words map to periods in seconds. Most checks go through expectThrowWithMessage, so the full
 * wording of each error message is part of what is tested.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "automl/featurization/time_granularity.hpp"
#include "automl/types/data_types.hpp"
#include "automl/types/reserved_columns.hpp"
#include "support/test_support.hpp"

namespace velmora::automl {
namespace {

using testing::expectThrowWithMessage;

// Rebuilds the exact message the parser throws, with the option embedded verbatim, so every
// refusal is checked word for word.
std::string invalidTokenizer(const std::string& option) {
  return "Created text column with invalid tokenizer '" + option +
         "', please choose one of 'words', 'words-punct', or 'char-k' (k is a number, e.g. "
         "'char-5').";
}

std::string invalidEncoding(const std::string& option) {
  return "Created text column with invalid contextual_encoding '" + option +
         "', please choose one of 'none', 'local', 'ngram-N', or 'global'.";
}

TEST(ParseTokenizerTest, AcceptedWordsGiveTheirTokenizers) {
  // k is read as a decimal number and may have several digits, as in 120.
  auto charK = std::dynamic_pointer_cast<dataset::CharKGramTokenizer>(parseTokenizer("char-4"));
  ASSERT_NE(charK, nullptr);
  EXPECT_EQ(charK->k(), 4U);
  auto large = std::dynamic_pointer_cast<dataset::CharKGramTokenizer>(parseTokenizer("char-120"));
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(large->k(), 120U);
  auto words = std::dynamic_pointer_cast<dataset::NaiveSplitTokenizer>(parseTokenizer("words"));
  ASSERT_NE(words, nullptr);
  // 'words' splits on a single space.
  EXPECT_EQ(words->delimiter(), ' ');
  EXPECT_NE(std::dynamic_pointer_cast<dataset::WordPunctTokenizer>(parseTokenizer("words-punct")),
            nullptr);
}

TEST(ParseTokenizerTest, OtherWordsAreRefused) {
  // Matching is exact: case, surrounding whitespace and a trailing newline all refuse, as do k =
  // 0, a leading zero and a missing number; the 11-digit and million-digit numbers get the same
  // refusal.
  for (const std::string& option : std::vector<std::string>{
           "char-0", "char-05", "Words", "char-", "CHAR-4", " words", "words-Punct", "",
        "char-99999999999", "char-" + std::string(1'000'000, '1'), "char-4\n"}) {
    SCOPED_TRACE(option);
    expectThrowWithMessage<std::invalid_argument>([&] { parseTokenizer(option); },
                                                  invalidTokenizer(option));
  }
}

TEST(ParseContextualEncodingTest, AcceptedWordsGiveTheirEncoders) {
  struct Case {
    std::string option;
    uint32_t n;
  };
  // 'none' and 'local' give NGramEncoder with n 1 and 2, the same as 'ngram-1' and 'ngram-2'.
  for (const Case& c : {Case{"none", 1}, Case{"ngram-1", 1}, Case{"local", 2},
                        Case{"ngram-2", 2}, Case{"ngram-7", 7}}) {
    SCOPED_TRACE(c.option);
    auto encoder = std::dynamic_pointer_cast<dataset::NGramEncoder>(
        parseContextualEncoding(c.option));
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(encoder->n(), c.n);
  }
  EXPECT_NE(std::dynamic_pointer_cast<dataset::PairGramEncoder>(parseContextualEncoding("global")),
            nullptr);
}

TEST(ParseContextualEncodingTest, ZeroAndOtherWordsAreRefused) {
  // N = 0 has its own message; other malformed N, including leading zeros and trailing letters,
  // fall to the general one.
  expectThrowWithMessage<std::invalid_argument>(
      [] { parseContextualEncoding("ngram-0"); },
      "Specified 'ngram-N' option with N = 0. Please use N > 0.");
  for (const std::string& option :
       std::vector<std::string>{"GLOBAL", "ngram-00", "ngram-007", "None", "ngram-", "",
                                "ngram-" + std::string(1'000'000, '1'), "ngram-1x"}) {
    SCOPED_TRACE(option);
    expectThrowWithMessage<std::invalid_argument>([&] { parseContextualEncoding(option); },
                                                  invalidEncoding(option));
  }
}

TEST(DataTypeTest, ToStringAndTypeNames) {
  // toString adds the delimiter only when one is given, prints 1e20 as 1e+20, and leaves out the
  // token tags.
  EXPECT_EQ(CategoricalDataType().toString(), R"({"type": "categorical"})");
  EXPECT_EQ(CategoricalDataType(std::nullopt, "str", ';').toString(),
            R"({"type": "categorical", "delimiter": ";"})");
  EXPECT_EQ(NumericalDataType({0, 25}, "xs").toString(),
            R"({"type": "numerical", "range": [0, 25], "granularity": "xs"})");
  EXPECT_EQ(NumericalDataType({-0.1, 1e20}, "huge").toString(),
            R"({"type": "numerical", "range": [-0.1, 1e+20], "granularity": "huge"})");
  EXPECT_EQ(TextDataType().toString(), R"({"type": "text"})");
  EXPECT_EQ(DateDataType().toString(), R"({"type": "date"})");
  EXPECT_EQ(SequenceDataType().toString(), R"({"type": "sequence"})");
  EXPECT_EQ(NeighborsDataType().toString(), R"({"type": "neighbors"})");
  EXPECT_EQ(NodeIDDataType().toString(), R"({"type": "node id"})");
  EXPECT_EQ(TokenTagsDataType({}, "O").toString(), R"({"type": "token tags"})");

  // typeName is spelled apart from the JSON type: 'neighbours' against 'neighbors', and
  // underscores in 'node_id' and 'token_tags'.
  EXPECT_EQ(CategoricalDataType().typeName(), "categorical");
  EXPECT_EQ(NumericalDataType().typeName(), "numerical");
  EXPECT_EQ(TextDataType().typeName(), "text");
  EXPECT_EQ(DateDataType().typeName(), "date");
  EXPECT_EQ(SequenceDataType().typeName(), "sequence");
  EXPECT_EQ(NeighborsDataType().typeName(), "neighbours");
  EXPECT_EQ(NodeIDDataType().typeName(), "node_id");
  EXPECT_EQ(TokenTagsDataType({}, "O").typeName(), "token_tags");
}

TEST(DataTypeTest, TextDefaultsAndOptions) {
  // Defaults are space-split words, unigram encoding and lowercasing on.
  TextDataType plain;
  EXPECT_NE(std::dynamic_pointer_cast<dataset::NaiveSplitTokenizer>(plain.tokenizer), nullptr);
  auto unigrams = std::dynamic_pointer_cast<dataset::NGramEncoder>(plain.contextual_encoding);
  ASSERT_NE(unigrams, nullptr);
  EXPECT_EQ(unigrams->n(), 1U);
  EXPECT_TRUE(plain.lowercase);

  TextDataType chars("char-4");
  auto charK = std::dynamic_pointer_cast<dataset::CharKGramTokenizer>(chars.tokenizer);
  ASSERT_NE(charK, nullptr);
  EXPECT_EQ(charK->k(), 4U);
  // A bad option fails when the type is created.
  EXPECT_THROW(TextDataType("words", "GLOBAL"), std::invalid_argument);
}

TEST(DataTypeTest, NumericalBinsAreReadOnlyWhenAsked) {
  struct Case {
    std::string word;
    uint32_t bins;
  };
  // Granularity names match in any case, in short and long forms: xs 10, s 75, m 300, l 1000 and
  // xl 3000 bins.
  for (const Case& c : {Case{"xs", 10}, Case{"ExtraSmall", 10}, Case{"s", 75}, Case{"small", 75},
                        Case{"m", 300}, Case{"Medium", 300}, Case{"l", 1000},
                        Case{"large", 1000}, Case{"XL", 3000}, Case{"extralarge", 3000}}) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(NumericalDataType({0, 1}, c.word).numBins(), c.bins);
  }
  // An unknown granularity is stored as given and fails only when the bins are asked for.
  NumericalDataType huge({0, 1}, "Huge");  // created fine
  expectThrowWithMessage<std::invalid_argument>(
      [&] { huge.numBins(); },
      "Invalid numerical granularity \"Huge\". Choose one of \"extrasmall\"/\"xs\", "
      "\"small\"/\"s\", \"medium\"/\"m\", \"large\"/\"l\", or \"extralarge\"/\"xl\".");
  // Without a granularity the type uses 'm'.
  EXPECT_EQ(NumericalDataType({0, 1}).granularity, "m");
}

TEST(DataTypeTest, CategoricalQueries) {
  // 'int' matches in any case and also as 'integer'; a name other than int or str fails only when
  // isInteger is called.
  for (const std::string type : {"int", "Integer", "INT"}) {
    EXPECT_TRUE(CategoricalDataType(std::nullopt, type).isInteger()) << type;
  }
  for (const std::string type : {"str", "String"}) {
    EXPECT_FALSE(CategoricalDataType(std::nullopt, type).isInteger()) << type;
  }
  expectThrowWithMessage<std::invalid_argument>(
      [] { CategoricalDataType(std::nullopt, "float").isInteger(); },
      "Invalid categorical type. Must be either 'int' or 'str'.");
  EXPECT_EQ(CategoricalDataType(7).expectNClasses(), 7U);
  // 4294967295 is the largest 32-bit unsigned value, the top of the accepted range.
  EXPECT_EQ(CategoricalDataType(4294967295ULL).expectNClasses(), 4294967295ULL);
  // Models label classes in 32 bits: larger counts are refused when the
  // type is made, not when a model is built from it.
  for (const uint64_t count : {0ULL, 4294967296ULL, 1ULL << 40}) {
    expectThrowWithMessage<std::invalid_argument>(
        [count] { CategoricalDataType{count}; },
        "Invalid value " + std::to_string(count) +
            " for n_classes of kesh.types.categorical: it accepts an integer from 1 to "
            "4294967295.");
  }
  // A categorical type made without n_classes can exist, but asking for the count throws.
  expectThrowWithMessage<std::invalid_argument>(
      [] { CategoricalDataType().expectNClasses(); },
      "For classification tasks the target categorical type must have the n_classes attribute "
      "specified. For example 'target': kesh.types.categorical(n_classes=10).");
}

TEST(DataTypeTest, SequenceAndTokenTagsChecks) {
  // max_length 0 is refused at construction; leaving it out leaves the optional empty.
  expectThrowWithMessage<std::invalid_argument>([] { SequenceDataType(std::nullopt, ' ', 0); },
                                                "Sequence max_length cannot be 0.");
  SequenceDataType plain;
  EXPECT_EQ(plain.delimiter, ' ');
  EXPECT_FALSE(plain.max_length.has_value());

  // Tags may be plain strings or learned tags, and the space check reaches the learned one too.
  data::ner::NerLearnedTag learned("TWO WORDS", "", 1, {}, {}, std::nullopt);
  expectThrowWithMessage<std::invalid_argument>(
      [&] { TokenTagsDataType({std::string("NAME"), learned}, "O"); },
      "Tags with spaces are not allowed. Found tag: 'TWO WORDS'");
  // The default tag is examined before the list.
  expectThrowWithMessage<std::invalid_argument>(
      [] { TokenTagsDataType({std::string("A B")}, "no tag"); },
      "Tags with spaces are not allowed. Found tag: 'no tag'");
  // An empty tag has no space and is accepted.
  TokenTagsDataType ok({std::string(""), std::string("EMAIL")}, "O");
  EXPECT_EQ(ok.tags.size(), 2U);
}

TEST(TemporalConfigTest, ViewsOfTheRightKindOnly) {
  // Each factory fills only its own kind's fields and sets type to 0 for categorical or 1 for
  // numerical; the other kind's fields stay zero or false.
  TemporalConfig categorical = TemporalConfig::categorical("item", 5, true, true);
  EXPECT_EQ(categorical.type, 0);
  EXPECT_EQ(categorical.history_length, 0U);
  auto view = categorical.asCategorical();
  EXPECT_EQ(view.column_name, "item");
  EXPECT_EQ(view.track_last_n, 5U);
  EXPECT_TRUE(view.column_known_during_inference);
  EXPECT_TRUE(view.use_metadata);

  TemporalConfig numerical = TemporalConfig::numerical("price", 8);
  EXPECT_EQ(numerical.type, 1);
  EXPECT_EQ(numerical.track_last_n, 0U);
  EXPECT_FALSE(numerical.use_metadata);
  EXPECT_EQ(numerical.asNumerical().history_length, 8U);

  // Asking for the view of the other kind throws instead of returning zeroed fields.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { numerical.asCategorical(); },
      "[TemporalConfig] Tried to cast non-categorical config as a categorical config.");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { categorical.asNumerical(); },
      "[TemporalConfig] Tried to cast non-numerical config as a numerical config.");
}

TEST(ReservedColumnsTest, ShapeOfReservedNames) {
  // A reserved name starts and ends with '__' and is at least four bytes, so the two pairs share
  // no underscore: '____' passes, '___' does not, and a newline inside refuses the name.
  for (const std::string name : {"__x__", "____", "__price_tokenized__", "_____"}) {
    EXPECT_TRUE(isReservedColumnName(name)) << name;
  }
  for (const std::string name : {"___", "__x_", "_x__", "a__x__", "__x__a", "__a\nb__", ""}) {
    EXPECT_FALSE(isReservedColumnName(name)) << name;
  }
  EXPECT_EQ(reservedColumnName("price", "tokenized"), "__price_tokenized__");
  EXPECT_EQ(temporalColumnName(12), "__categorical_temporal_12__");
  EXPECT_EQ(temporalColumnName(0), "__categorical_temporal_0__");
}

TEST(ReservedColumnsTest, ScanAgreesWithTheExpressionItReplaces) {
  // ECMAScript '.' does not match \n or \r, which is why those pieces are in the mix; regex_match
  // needs the whole name to match.
  const std::regex reserved("__.*__", std::regex::ECMAScript);
  const std::string pieces[] = {"_", "__", "a", "\n", "\r", "x_"};
  std::mt19937 rng(3);
  for (int n = 0; n < 20000; n++) {
    std::string name;
    // Names of up to six pieces; the fixed seed keeps the run repeatable.
    for (size_t i = rng() % 7; i > 0; i--) {
      name += pieces[rng() % std::size(pieces)];
    }
    ASSERT_EQ(isReservedColumnName(name), std::regex_match(name, reserved)) << name;
  }
  // Names far past what the standard matcher survives on an 8 MiB stack.
  EXPECT_TRUE(isReservedColumnName("__" + std::string(1'000'000, 'a') + "__"));
  EXPECT_FALSE(isReservedColumnName("__" + std::string(1'000'000, 'a')));
}

TEST(ReservedColumnsTest, OverlongNamesAreRefused) {
  const auto column = std::make_shared<DateDataType>();
  // A name of exactly kMaxColumnNameBytes is allowed.
  EXPECT_NO_THROW(checkNoReservedColumnNames({{std::string(kMaxColumnNameBytes, 'a'), column}}));
  // The length check reports the byte count: two underscores and 50000 letters make 50002, against
  // the 4096 limit.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { checkNoReservedColumnNames({{"__" + std::string(50000, 'a'), column}}); },
      "A column name in data_types is 50002 bytes long; column names are at most 4096 bytes.");
}

TEST(ReservedColumnsTest, FirstReservedNameInOrderIsReported) {
  // The check meets '__aa__' first although '__zz__' is written first, so the order comes from the
  // container, not from this list.
  ColumnDataTypes types{{"__zz__", std::make_shared<DateDataType>()},
                        {"__aa__", std::make_shared<DateDataType>()},
                        {"plain", std::make_shared<DateDataType>()}};
  expectThrowWithMessage<std::invalid_argument>(
      [&] { checkNoReservedColumnNames(types); },
      "Column name '__aa__' is a reserved column name. Input columns cannot start and end with "
      "'__'");
  // '___' is too short to be reserved.
  EXPECT_NO_THROW(checkNoReservedColumnNames({{"___", std::make_shared<DateDataType>()}}));
}

TEST(TimeGranularityTest, WordsSecondsAndTrackingPeriods) {
  struct Case {
    std::string word;
    TimeGranularity granularity;
    uint32_t seconds;
  };
  // Words match in any case and by first letter; seconds are whole days: 86400 a day, 7 and 14
  // days for the weekly periods, and 30 days (2592000) for monthly.
  for (const Case& c : {Case{"daily", TimeGranularity::Daily, 86400},
                        Case{"D", TimeGranularity::Daily, 86400},
                        Case{"Weekly", TimeGranularity::Weekly, 604800},
                        Case{"w", TimeGranularity::Weekly, 604800},
                        Case{"biweekly", TimeGranularity::Biweekly, 1209600},
                        Case{"b", TimeGranularity::Biweekly, 1209600},
                        Case{"MONTHLY", TimeGranularity::Monthly, 2592000},
                        Case{"m", TimeGranularity::Monthly, 2592000}}) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(parseTimeGranularity(c.word), c.granularity);
    EXPECT_EQ(granularitySeconds(c.granularity), c.seconds);
    // Each granularity converts to the tracking period with the same underlying number.
    EXPECT_EQ(static_cast<uint32_t>(toTrackingPeriod(c.granularity)),
              static_cast<uint32_t>(c.granularity));
  }
  expectThrowWithMessage<std::invalid_argument>(
      [] { parseTimeGranularity("Hourly"); },
      "Hourly is not a valid granularity option. The options are 'daily' / 'd', 'weekly' / 'w', "
      "'biweekly' / 'b', and 'monthly' / 'm',");
  // A granularity value made by casting 4, outside the named ones, is refused.
  expectThrowWithMessage<std::invalid_argument>(
      [] { granularitySeconds(static_cast<TimeGranularity>(4)); },
      "Invalid quanitity tracking granularity.");
}

}  // namespace
}  // namespace velmora::automl
