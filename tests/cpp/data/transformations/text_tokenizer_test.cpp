// The text tokenizer and text compatibility transformations.

#include "data/transformations/text_tokenizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "../data_test_helpers.hpp"
#include "data/transformations/pipeline.hpp"
#include "data/transformations/text_compat.hpp"
#include "dataset/text/text_encoder.hpp"
#include "feature_test_helpers.hpp"
#include "hashing/murmur_hash.hpp"
#include "support/test_support.hpp"
#include "support/threads.hpp"

namespace velmora::data {
namespace {

using testing::IdTokenizer;
using testing::rowsOf;
using testing::stringMap;
using testing::withKey;
using velmora::testing::messageOf;
using velmora::testing::Threads;

using Rows = std::vector<std::vector<uint32_t>>;
using Weights = std::vector<std::vector<float>>;

// Builds a unigram tokenizer from text column "t" into id column "i", with an optional count
// column. As the tests show, the test IdTokenizer turns each token such as "12" into that number
// as its id, and the id is reduced modulo dim.
std::shared_ptr<TextTokenizer> idTokenizer(std::optional<std::string> values, uint64_t dim,
                                           bool lowercase = false) {
  return std::make_shared<TextTokenizer>("t", "i", std::move(values),
                                         std::make_shared<IdTokenizer>(),
                                         dataset::NGramEncoder::make(1), lowercase, dim);
}

TEST(TextTokenizerTransformationTest, IndicesAndCounts) {
  const ColumnMap input = stringMap("t", {"5 3 5", "", "12 7"});

  // With a values column, repeated ids are merged and listed in ascending order with their counts,
  // so "5 3 5" gives ids {3, 5} with weights {1, 2}. An empty text gives an empty row.
  ColumnMap counted = idTokenizer("v", 1000)->applyStateless(input);
  EXPECT_EQ(rowsOf<uint32_t>(counted, "i"), (Rows{{3, 5}, {}, {7, 12}}));
  EXPECT_EQ(rowsOf<float>(counted, "v"), (Weights{{1.0F, 2.0F}, {}, {1.0F, 1.0F}}));
  // Only the index column carries a dimension, and it equals dim.
  EXPECT_EQ(counted.getColumn("i")->dim(), 1000U);
  EXPECT_FALSE(counted.getColumn("v")->dim());
  EXPECT_TRUE(counted.containsColumn("t"));

  // Without a values column the encoder's order and repeats stay; dim 10
  // reduces 12 to 2.
  ColumnMap plain = idTokenizer(std::nullopt, 10)->applyStateless(input);
  EXPECT_EQ(rowsOf<uint32_t>(plain, "i"), (Rows{{5, 3, 5}, {}, {2, 7}}));
  EXPECT_FALSE(plain.containsColumn("v"));

  // The largest dim leaves every smaller id as it is.
  ColumnMap widest = idTokenizer(std::nullopt, 4294967295ULL)
                         ->applyStateless(stringMap("t", {"4294967294 4294967295"}));
  // 4294967294 % 4294967295 leaves the id unchanged, while 4294967295 % 4294967295 gives 0.
  EXPECT_EQ(rowsOf<uint32_t>(widest, "i"), (Rows{{4294967294U, 0}}));

  // Writing over the input column replaces the texts.
  TextTokenizer inPlace("t", "t", std::nullopt, std::make_shared<IdTokenizer>(),
                        dataset::NGramEncoder::make(1), false, 100);
  // Under dim 100 every id here is already smaller, so the rows show the raw ids.
  EXPECT_EQ(rowsOf<uint32_t>(inPlace.applyStateless(input), "t"), (Rows{{5, 3, 5}, {}, {12, 7}}));
}

TEST(TextTokenizerTransformationTest, LowercasesBytesOfAToZOnly) {
  // Both tokenizers are the same except for lowercasing. With the widest dim, equal outputs mean
  // the lowercased text hashed exactly like the hand-lowered one.
  TextTokenizer tokenizer("t", "i", std::nullopt, dataset::NaiveSplitTokenizer::make(' '),
                          dataset::NGramEncoder::make(1), true, 4294967295ULL);
  TextTokenizer asIs("t", "i", std::nullopt, dataset::NaiveSplitTokenizer::make(' '),
                     dataset::NGramEncoder::make(1), false, 4294967295ULL);
  // "Ä" is two bytes that no A-to-Z rule touches.
  EXPECT_EQ(rowsOf<uint32_t>(tokenizer.applyStateless(stringMap("t", {"HeLLo 9!\xC3\x84"})), "i"),
            rowsOf<uint32_t>(asIs.applyStateless(stringMap("t", {"hello 9!\xC3\x84"})), "i"));
}

TEST(TextTokenizerTransformationTest, ExplainsTheLowercasedWord) {
  const uint64_t dim = 100000;
  TextTokenizer tokenizer("t", "i", "v", dataset::NaiveSplitTokenizer::make(' '),
                          dataset::NGramEncoder::make(1), true, dim);
  const ColumnMap input = stringMap("t", {"Hello World"});
  ExplanationMap explanations(input);
  State state;
  // The explanation map is built from the raw text, while the features come from lowercased words.
  tokenizer.buildExplanationMap(input, state, explanations);

  const std::string hello = "hello";
  // A unigram feature is the MurmurHash3 of the word's bytes, using the word seed, reduced modulo
  // dim.
  const uint32_t feature =
      hashing::murmurHash3(hello.data(), 5, token_encoding::kWordHashSeed) % dim;
  EXPECT_EQ(explanations.explain("i", feature), "word 'hello' from column 't'");
  const auto rows = rowsOf<uint32_t>(tokenizer.applyStateless(input), "i");
  ASSERT_EQ(rows[0].size(), 2U);
  // Every index that apply produces for the row must have an explanation.
  for (uint32_t index : rows[0]) {
    EXPECT_NO_THROW(explanations.explain("i", index));
  }

  // Only unigram encoders can name the token behind a feature.
  TextTokenizer pairs("t", "i", std::nullopt, dataset::NaiveSplitTokenizer::make(' '),
                      dataset::PairGramEncoder::make(), false, dim);
  // The expected message ends with a space.
  EXPECT_EQ(messageOf([&] { pairs.buildExplanationMap(input, state, explanations); }),
            "Explanations are not supported for this type of encoding. ");
}

TEST(TextTokenizerTransformationTest, ArchiveForm) {
  auto withValues =
      std::make_shared<TextTokenizer>("t", "i", "v", dataset::CharKGramTokenizer::make(3),
                                      dataset::NGramEncoder::make(2), true, 77);
  // The archive names the type and the values column, nests the encoder, and stores dim.
  auto archive = withValues->toArchive();
  EXPECT_EQ(archive->getAs<std::string>("type"), "text_tokenizer");
  EXPECT_EQ(archive->getAs<std::string>("output_values"), "v");
  EXPECT_EQ(archive->get("encoder")->getAs<std::string>("type"), "ngram");
  EXPECT_EQ(archive->getAs<uint64_t>("dim"), 77U);
  // Loading the archive and serializing again gives the same bytes as the original.
  EXPECT_EQ(Transformation::fromArchive(*archive)->serialize(), withValues->serialize());

  // Without "output_values" only the indices are written, and the key stays
  // absent when saved again.
  auto noValues = withKey(archive, "output_values", nullptr);
  // Loading works without a values column, and the result writes no such key back out.
  auto loaded = Transformation::fromArchive(*noValues);
  EXPECT_FALSE(loaded->toArchive()->contains("output_values"));
  EXPECT_FALSE(loaded->applyStateless(stringMap("t", {"abcd"})).containsColumn("v"));

  auto bigram = ar::Map::make();
  bigram->set("type", ar::Value<std::string>::make("bigram"));
  // Only known encoder types load. The message quotes the unknown type.
  EXPECT_EQ(messageOf([&] { Transformation::fromArchive(*withKey(archive, "encoder", bigram)); }),
            "Invalid encoder type 'bigram'.");
}

TEST(TextTokenizerTransformationTest, RefusesDimensionsThatCannotDivide) {
  // Both 0 and 2^32 fall outside the 1 to 4294967295 range an id modulus can use.
  for (uint64_t dim : {uint64_t{0}, uint64_t{1} << 32}) {
    const std::string message = "Invalid dim " + std::to_string(dim) +
                                " for TextTokenizer: it must be between 1 and 4294967295.";
    // The constructor and the archive loader report the same message.
    EXPECT_EQ(messageOf([&] { idTokenizer(std::nullopt, dim); }), message);
    auto archive =
        withKey(idTokenizer(std::nullopt, 5)->toArchive(), "dim", ar::Value<uint64_t>::make(dim));
    // The test tokenizer has no archive form: use a real one.
    archive = withKey(archive, "tokenizer", dataset::WordPunctTokenizer::make()->toArchive());
    EXPECT_EQ(messageOf([&] { Transformation::fromArchive(*archive); }), message);
  }
  EXPECT_EQ(messageOf([&] {
              // A null tokenizer is refused at construction, before any text is read.
              TextTokenizer("t", "i", std::nullopt, nullptr, dataset::NGramEncoder::make(1), false,
                            5);
            }),
            "TextTokenizer needs a tokenizer and an encoder.");
}

TEST(TextTokenizerTransformationTest, RowFailureReachesTheCaller) {
  // Enough rows for every thread to have some, one of them failing.
  std::vector<std::string> texts(2000, "1 2 3");
  // This row is far enough in that it lands on a later thread when rows are split.
  texts[1234] = "fail";
  for (auto values : {std::optional<std::string>("v"), std::optional<std::string>()}) {
    ColumnMap input = stringMap("t", texts);
    // The assignment never happens because the call throws, so input keeps only its text column.
    EXPECT_EQ(messageOf([&] { input = idTokenizer(values, 10)->applyStateless(input); }),
              "IdTokenizer cannot read 'fail'.");
    // Checked both with and without a values column, since each takes a different route through
    // the row loop.
    EXPECT_FALSE(input.containsColumn("i"));
  }
}

// --- text compatibility ------------------------------------------------------

std::shared_ptr<TextCompat> idCompat(uint64_t encodingDim, uint64_t hashRange) {
  // Tokens are first reduced into a block of encodingDim ids, then each distinct block id is
  // re-hashed into hashRange, with counts written to "v".
  return std::make_shared<TextCompat>("t", "i", "v", std::make_shared<IdTokenizer>(),
                                      dataset::NGramEncoder::make(1), false, encodingDim,
                                      hashRange);
}

TEST(TextCompatTest, RehashesBlockIndicesIntoTheRange) {
  ColumnMap out = idCompat(100, 1000)->applyStateless(stringMap("t", {"7 7 3", "0", "", "107"}));
  // Block indices 3 and 7 ascending; 0 re-hashes to 0x9E3779BA = 2654435770;
  // 107 is block index 7 of a block of dimension 100.
  EXPECT_EQ(rowsOf<uint32_t>(out, "i"), (Rows{{961, 220}, {770}, {}, {220}}));
  EXPECT_EQ(rowsOf<float>(out, "v"), (Weights{{1.0F, 2.0F}, {1.0F}, {}, {1.0F}}));
  EXPECT_EQ(out.getColumn("i")->dim(), 1000U);
  EXPECT_FALSE(out.getColumn("v")->dim());

  // Range 1: one zero per distinct block index, not merged again.
  ColumnMap single = idCompat(100, 1)->applyStateless(stringMap("t", {"4 9 4"}));
  // Block ids 4 and 9 both land on 0, yet they stay two entries with counts 2 and 1.
  EXPECT_EQ(rowsOf<uint32_t>(single, "i"), (Rows{{0, 0}}));
  EXPECT_EQ(rowsOf<float>(single, "v"), (Weights{{2.0F, 1.0F}}));
}

TEST(TextCompatTest, ArchiveAndExplanation) {
  TextCompat compat("t", "i", "v", dataset::NaiveSplitTokenizer::make(','),
                    dataset::PairGramEncoder::make(), true, 1 << 20, 5000);
  auto archive = compat.toArchive();
  EXPECT_EQ(archive->getAs<std::string>("type"), "text_compat");
  EXPECT_EQ(archive->getAs<uint64_t>("encoding_dim"), 1U << 20);
  EXPECT_EQ(archive->getAs<uint64_t>("hash_range"), 5000U);
  auto loaded = Transformation::fromArchive(*archive);
  // The loaded copy must produce the same outputs as the original, including lowercased and
  // comma-split pairgram texts.
  testing::expectSameOutputs(compat, *loaded, stringMap("t", {"A,b,a", "x"}));

  auto pipeline = Pipeline::make({loaded});
  const ColumnMap input = stringMap("t", {"a"});
  ExplanationMap explanations(input);
  State state;
  // TextCompat refuses explanations even inside a pipeline.
  EXPECT_EQ(messageOf([&] { pipeline->buildExplanationMap(input, state, explanations); }),
            "RCA is not supported for this transformation.");

  // Each bad value is checked twice: loaded from the archive, and passed to the constructor.
  for (const auto& [key, value, message] :
       std::vector<std::tuple<std::string, uint64_t, std::string>>{
           {"encoding_dim", 0,
            "Invalid encoding dim 0 for TextCompat: it must be between 1 and 4294967295."},
           {"encoding_dim", 1ULL << 32,
            "Invalid encoding dim 4294967296 for TextCompat: it must be between 1 and "
            "4294967295."},
           {"hash_range", 0, "Invalid hash range 0 for TextCompat: it must be at least 1."}}) {
    EXPECT_EQ(
        messageOf([&] {
          Transformation::fromArchive(*withKey(archive, key, ar::Value<uint64_t>::make(value)));
        }),
        message);
    // The other setting is held at the valid value 10, so only the named key can cause the error.
    EXPECT_EQ(messageOf([&] { key == "hash_range" ? idCompat(10, value) : idCompat(value, 10); }),
              message);
  }
}

TEST(TextCompatTest, RowFailureReachesTheCaller) {
  std::vector<std::string> texts(2000, "4");
  // A failure on an early row must still stop the whole call.
  texts[7] = "fail";
  ColumnMap input = stringMap("t", texts);
  EXPECT_EQ(messageOf([&] { input = idCompat(10, 10)->applyStateless(input); }),
            "IdTokenizer cannot read 'fail'.");
  // Neither output column is added when a row fails.
  EXPECT_FALSE(input.containsColumn("i"));
  EXPECT_FALSE(input.containsColumn("v"));
}

// The row loop hashes pieces in place and reuses its buffers from row to row;
// every row must still get what the tokenizer's pieces give one text at a
// time: lowercase (bytes A-Z only), hash each piece of toStrings, encode,
// reduce. Texts of uneven length follow each other, so a buffer left over
// from a longer row would show.
TEST(TextTokenizerTransformationTest, RowsMatchThePiecesOfEachTextOnAnyThreadCount) {
  // A fixed seed gives the same texts on every run.
  std::mt19937 rng(19);
  const std::string bytes = "abcXYZ09 ,.![\t\xC3\xA9\x80\xC5\xFF";
  // Hand-picked edge cases come first: an empty text, a lone separator, punctuation, a double
  // space and brackets.
  std::vector<std::string> texts = {"", " ", "Hello, World!", "a  b", "[x]"};
  for (int i = 0; i < 3000; i++) {
    // Lengths range from 0 to 39, so long and short rows follow each other.
    std::string text(rng() % 40, ' ');
    for (char& c : text) {
      c = bytes[rng() % bytes.size()];
    }
    texts.push_back(text);
  }
  const ColumnMap input = stringMap("t", texts);

  const std::vector<std::pair<std::string, dataset::TextTokenizerPtr>> tokenizers = {
      {"naive_split ' '", std::make_shared<dataset::NaiveSplitTokenizer>(' ')},
      {"naive_split ','", std::make_shared<dataset::NaiveSplitTokenizer>(',')},
      {"word_punct", std::make_shared<dataset::WordPunctTokenizer>()},
      {"char_k_gram 3", std::make_shared<dataset::CharKGramTokenizer>(3)},
  };
  const std::vector<std::pair<std::string, dataset::TextEncoderPtr>> encoders = {
      {"unigrams", dataset::NGramEncoder::make(1)},
      {"bigrams", dataset::NGramEncoder::make(2)},
      {"pairgrams", std::make_shared<dataset::PairGramEncoder>()},
  };
  for (const auto& [tokenizerName, tokenizer] : tokenizers) {
    for (const auto& [encoderName, encoder] : encoders) {
      for (bool lowercase : {false, true}) {
        // A prime dim well below 2^32 makes the modulo step change most hashes.
        const uint32_t dim = 100003;
        Rows expected;
        for (const std::string& text : texts) {
          std::string lowered = text;
          for (char& c : lowered) {
            // Only A to Z bytes are lowered, leaving every other byte, including bytes above 0x7F,
            // as it is.
            c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
          }
          std::vector<uint32_t> ids = encoder->encode(
              token_encoding::hashTokens(tokenizer->toStrings(lowercase ? lowered : text)));
          for (uint32_t& id : ids) {
            // The reference is built one text at a time from the tokenizer's own pieces, for
            // comparison with the transformation's row loop.
            id %= dim;
          }
          expected.push_back(ids);
        }
        // Each combination runs on one thread and on eight, so the results may not depend on how
        // rows are split among threads.
        for (int threads : {1, 8}) {
          SCOPED_TRACE(tokenizerName + ", " + encoderName + (lowercase ? ", lowercase" : "") +
                       ", threads " + std::to_string(threads));
          Threads scoped(threads);
          TextTokenizer plain("t", "i", std::nullopt, tokenizer, encoder, lowercase, dim);
          EXPECT_EQ(rowsOf<uint32_t>(plain.applyStateless(input), "i"), expected);

          // The counted form merges and sorts ids, so it is checked separately from the plain
          // form.
          TextTokenizer counted("t", "i", "v", tokenizer, encoder, lowercase, dim);
          const ColumnMap output = counted.applyStateless(input);
          const Rows indices = rowsOf<uint32_t>(output, "i");
          const Weights weights = rowsOf<float>(output, "v");
          ASSERT_EQ(indices.size(), expected.size());
          for (size_t row = 0; row < expected.size(); row++) {
            std::vector<uint32_t> expanded;
            // Each index is repeated as many times as its count says, rebuilding the multiset of
            // ids. This works because the counts are whole numbers stored as floats.
            for (size_t k = 0; k < indices[row].size(); k++) {
              expanded.insert(expanded.end(), static_cast<size_t>(weights[row][k]),
                              indices[row][k]);
            }
            // Sorting the reference matches the ascending order of the counted indices.
            std::vector<uint32_t> sorted = expected[row];
            std::sort(sorted.begin(), sorted.end());
            ASSERT_EQ(expanded, sorted) << "row " << row;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmora::data
