/*
 * Exercises the text tokenizers and encoders: the hashing tokenizers (naive split,
 * word/punctuation, character k-grams), the n-gram and pair-gram encoders, and the vocabulary-file
 * WordpieceTokenizer. Each kind is checked for its tokens and strings and for how
 * getResponsibleWord or explain trace a hash back. Both persisted forms are checked too: the
 * archive map read back through TextTokenizer::fromArchive or TextEncoder::fromArchive, and the
 * legacy polymorphic bytes compared against testing::Bytes. Wordpiece tests write their vocabulary
 * to a TempFile, one token per line, and take ids from line order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "dataset/text/text_encoder.hpp"
#include "dataset/text/text_tokenizer.hpp"
#include "dataset/text/token_encoding.hpp"
#include "dataset/text/wordpiece_tokenizer.hpp"
#include "hashing/murmur_hash.hpp"
#include "support/bytes.hpp"
#include "support/legacy_bytes.hpp"
#include "support/test_support.hpp"

namespace velmora::dataset {
namespace {

using Strings = std::vector<std::string>;
using Ids = std::vector<uint32_t>;
using velmora::testing::legacyBytes;
using velmora::testing::loadLegacy;
using velmora::testing::loadLegacyInto;
using velmora::testing::messageOf;
using velmora::testing::roundTrip;
using velmora::testing::TempFile;

uint32_t murmur(const std::string& word) {
  return hashing::murmurHash3(word.data(), static_cast<uint32_t>(word.size()), 341);
}

TEST(TextTokenizerTest, NaiveSplitHashesThePieces) {
  NaiveSplitTokenizer tokenizer(',');
  // Empty pieces between repeated delimiters are dropped, so ",,a,b" yields only a and b.
  EXPECT_EQ(tokenizer.tokenize(",,a,b"), (Ids{murmur("a"), murmur("b")}));
  EXPECT_EQ(tokenizer.toStrings(",,a,b"), (Strings{"a", "b"}));
  EXPECT_EQ(tokenizer.getResponsibleWord("a,b", murmur("b")), "b");
  // A hash that no piece of the text produces makes the lookup throw.
  EXPECT_EQ(messageOf([&] { tokenizer.getResponsibleWord("a,b", murmur("c")); }), "Error in RCA.");
}

TEST(TextTokenizerTest, WordPunctAndCharKGrams) {
  WordPunctTokenizer words;
  EXPECT_EQ(words.toStrings("Hello, world!"), (Strings{"Hello", ",", "world", "!"}));
  EXPECT_EQ(words.tokenize("Hi!"), (Ids{murmur("Hi"), murmur("!")}));

  CharKGramTokenizer grams(3);
  // Grams count UTF-8 characters, not bytes: the two-byte é stays whole inside each
  // three-character gram.
  EXPECT_EQ(grams.toStrings("h\xC3\xA9llo"), (Strings{"h\xC3\xA9l", "\xC3\xA9ll", "llo"}));
  EXPECT_EQ(grams.tokenize("abcd"), (Ids{murmur("abc"), murmur("bcd")}));
  EXPECT_EQ(grams.getResponsibleWord("abcd", murmur("bcd")), "bcd");

  // A k of 0 is accepted at construction and stored in the archive; only tokenize refuses it.
  CharKGramTokenizer zero(0);
  EXPECT_EQ(messageOf([&] { zero.tokenize("abc"); }),
            "Invalid parameter: k for Char-k grams must be greater than 0.");
  EXPECT_EQ(zero.toArchive()->u64("k"), 0U);
}

TEST(TextTokenizerTest, ArchiveFactoryRebuildsEveryKind) {
  // The factory picks the class from the archive's stored type name, and the round trip must keep
  // the delimiter and k.
  auto naive = TextTokenizer::fromArchive(*roundTrip(NaiveSplitTokenizer('|').toArchive()));
  ASSERT_NE(std::dynamic_pointer_cast<NaiveSplitTokenizer>(naive), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<NaiveSplitTokenizer>(naive)->delimiter(), '|');

  auto kgram = TextTokenizer::fromArchive(*roundTrip(CharKGramTokenizer(4).toArchive()));
  EXPECT_EQ(std::dynamic_pointer_cast<CharKGramTokenizer>(kgram)->k(), 4U);
  EXPECT_NE(std::dynamic_pointer_cast<WordPunctTokenizer>(
                TextTokenizer::fromArchive(*WordPunctTokenizer().toArchive())),
            nullptr);

  // The tokenizer factory and the encoder factory each refuse the other's type names.
  EXPECT_EQ(messageOf([] { TextTokenizer::fromArchive(*PairGramEncoder().toArchive()); }),
            "Invalid tokenizer type 'pairgram'.");
  EXPECT_EQ(messageOf([] { TextEncoder::fromArchive(*WordPunctTokenizer().toArchive()); }),
            "Invalid encoder type 'word_punct'.");
  auto ngram = TextEncoder::fromArchive(*roundTrip(NGramEncoder(3).toArchive()));
  EXPECT_EQ(std::dynamic_pointer_cast<NGramEncoder>(ngram)->n(), 3U);
  EXPECT_NE(std::dynamic_pointer_cast<PairGramEncoder>(
                TextEncoder::fromArchive(*PairGramEncoder().toArchive())),
            nullptr);
}

TEST(TextEncoderTest, EncodeAndExplain) {
  NGramEncoder unigrams(1);
  EXPECT_EQ(unigrams.encode({4, 9, 14}), (Ids{4, 9, 14}));
  EXPECT_EQ(unigrams.explain({3, 9, 14}, 4, 5), 9U);
  EXPECT_EQ(messageOf([&] { unigrams.explain({4}, 3, 5); }), "Error in RCA");
  NGramEncoder trigrams(3);
  // Two tokens are too few for a trigram, so only the unigrams come back.
  EXPECT_EQ(trigrams.encode({1, 2}), (Ids{1, 2}));
  EXPECT_EQ(messageOf([&] { trigrams.explain({1}, 0, 1); }),
            "Explanations are not supported for this type of encoding.");
  PairGramEncoder pairs;
  EXPECT_EQ(pairs.encode({5}).size(), 1U);
  // This message ends with a space, unlike the n-gram one, and the test pins the exact text.
  EXPECT_EQ(messageOf([&] { pairs.explain({1}, 0, 1); }),
            "Explanations are not supported for this type of encoding. ");
}

TEST(TextEncoderTest, LegacyPolymorphicFormSharesObjects) {
  auto encoder = std::make_shared<NGramEncoder>(3);
  // The same object is written twice through two shared_ptr copies, so the second write only
  // refers back to the first.
  const std::string bytes = legacyBytes(std::shared_ptr<TextEncoder>(encoder),
                                        std::shared_ptr<TextEncoder>(encoder));
  const std::string expected = testing::Bytes()
                                   .newTypeNewNode(1, "velmora::dataset::NGramEncoder", 1)
                                   .u32(3)
                                   .u32(1)  // the known type
                                   .u32(1);  // the object read before
  EXPECT_EQ(bytes, expected);

  std::shared_ptr<TextEncoder> a, b;
  // Loading restores the sharing: both pointers end up on one object.
  loadLegacyInto(bytes, a, b);
  ASSERT_NE(std::dynamic_pointer_cast<NGramEncoder>(a), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<NGramEncoder>(a)->n(), 3U);
  EXPECT_EQ(a.get(), b.get());

  std::shared_ptr<TextEncoder> pair = std::make_shared<PairGramEncoder>();
  // An empty pointer is written as a single zero after the first node.
  std::shared_ptr<TextEncoder> empty;
  EXPECT_EQ(legacyBytes(pair, empty),
            std::string(testing::Bytes()
                            .newTypeNewNode(1, "velmora::dataset::PairGramEncoder", 1)
                            .u32(0)));
}

TEST(TextTokenizerTest, LegacyPolymorphicFormsRoundTrip) {
  std::vector<std::shared_ptr<TextTokenizer>> tokenizers = {
      std::make_shared<NaiveSplitTokenizer>(';'), std::make_shared<WordPunctTokenizer>(),
      std::make_shared<CharKGramTokenizer>(5)};
  const std::string bytes = legacyBytes(tokenizers[0], tokenizers[1], tokenizers[2]);
  // The naive split tokenizer stores its delimiter byte right after the ids.
  const std::string naiveStart = testing::Bytes()
                                     .newTypeNewNode(1, "velmora::dataset::NaiveSplitTokenizer", 1)
                                     .u8(';');
  EXPECT_EQ(bytes.substr(0, naiveStart.size()), naiveStart);

  std::shared_ptr<TextTokenizer> naive, punct, kgram;
  loadLegacyInto(bytes, naive, punct, kgram);
  EXPECT_EQ(std::dynamic_pointer_cast<NaiveSplitTokenizer>(naive)->delimiter(), ';');
  EXPECT_NE(std::dynamic_pointer_cast<WordPunctTokenizer>(punct), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<CharKGramTokenizer>(kgram)->k(), 5U);
}

// The vocabulary of the examples: un ##aff ##able ! is.
class WordpieceTest : public ::testing::Test {
 protected:
  TempFile _file{"un\n##aff\n##able\n!\nis\n"};
};

TEST_F(WordpieceTest, TokenizesAndDecodes) {
  WordpieceTokenizer tokenizer(_file.path(), true);
  // The five vocabulary lines take ids 0 to 4; [UNK] gets 5 and the mask token 6, so the size is
  // 7.
  EXPECT_EQ(tokenizer.unkId(), 5U);
  EXPECT_EQ(tokenizer.maskId(), 6U);
  EXPECT_EQ(tokenizer.size(), 7U);
  EXPECT_EQ(tokenizer.tokenize("unaffable! is"), (Ids{0, 1, 2, 3, 4}));
  // With lowercasing on, capitals are folded before matching.
  EXPECT_EQ(tokenizer.tokenize("UnAffable"), (Ids{0, 1, 2}));
  EXPECT_EQ(tokenizer.toStrings("unaffable"), (Strings{"un", "##aff", "##able"}));
  // Pieces starting with ## are joined to the piece before them; other tokens are separated by a
  // space.
  EXPECT_EQ(tokenizer.decode({0, 1, 2, 3, 4}), "unaffable ! is");
  EXPECT_EQ(tokenizer.decode({}), "");
  // A leading ## piece loses its prefix when there is nothing before it to attach to.
  EXPECT_EQ(tokenizer.decode({1, 4}), "aff is");
  EXPECT_EQ(tokenizer.decodeToken(1), "##aff");
  // The text argument plays no part here; the id alone picks the token.
  EXPECT_EQ(tokenizer.getResponsibleWord("ignored", 4), "is");
  EXPECT_EQ(messageOf([&] { tokenizer.decode({7}); }), "Attempting to decode invalid token: 7.");
  EXPECT_EQ(tokenizer.id("is"), 4U);
  // An unknown word maps to the [UNK] id rather than throwing.
  EXPECT_EQ(tokenizer.id("zebra"), 5U);
}

TEST_F(WordpieceTest, UnknownWordsLongWordsAndCleaning) {
  WordpieceTokenizer tokenizer(_file.path(), true);
  // Once a word cannot be fully covered, the pieces matched so far are discarded and the whole
  // word becomes one [UNK].
  EXPECT_EQ(tokenizer.tokenize("unx"), (Ids{5}));  // pieces found so far are dropped
  EXPECT_EQ(tokenizer.tokenize(std::string(201, 'u')), (Ids{5}));
  // Whitespace and control characters are removed entirely, leaving no tokens.
  EXPECT_EQ(tokenizer.tokenize(" \t\x01\n"), Ids{});
  EXPECT_EQ(tokenizer.tokenize("\xC3\xBAn is"), (Ids{0, 4}));  // the accent goes: ún -> un
}

TEST(WordpieceTokenizerTest, BasicTokenisation) {
  TempFile file("caf\n##e\ncafe\nCafe\n\xe4\xb8\xad\n\xe6\x96\x87\n");
  WordpieceTokenizer cased(file.path(), false);
  // Accents are stripped even without lowercasing, so Café becomes Cafe and matches a vocabulary
  // line.
  EXPECT_EQ(cased.toStrings("Caf\xC3\xA9"), (Strings{"Cafe"}));  // accent removed, case kept
  // The two CJK characters come out as one token each, even with no space between them.
  EXPECT_EQ(cased.toStrings("\xe4\xb8\xad\xe6\x96\x87"), (Strings{"\xe4\xb8\xad", "\xe6\x96\x87"}));
  WordpieceTokenizer lower(file.path(), true);
  // "!" is not in this vocabulary, so it comes out as the [UNK] string.
  EXPECT_EQ(lower.toStrings("CAF\xC3\x89!"), (Strings{"cafe", "[UNK]"}));
}

TEST(WordpieceTokenizerTest, VocabularyFileRules) {
  TempFile withUnk("a\n[UNK]\n b \n\nlost\n");
  WordpieceTokenizer tokenizer(withUnk.path(), true);
  // A [UNK] line in the file keeps the id of its own line instead of an appended one.
  EXPECT_EQ(tokenizer.unkId(), 1U);  // its own line
  EXPECT_EQ(tokenizer.id("b"), 2U);  // trimmed
  EXPECT_EQ(tokenizer.id("lost"), 1U);  // after the empty line: not read
  EXPECT_EQ(tokenizer.maskId(), 3U);

  TempFile empty("");
  // An empty file still yields the two special tokens, with ids 0 and 1.
  WordpieceTokenizer bare(empty.path(), true);
  EXPECT_EQ(bare.unkId(), 0U);
  EXPECT_EQ(bare.maskId(), 1U);

  TempFile spaces("a\n   \nb\n");
  // A line of spaces is trimmed to the empty token and does not end the read, unlike a truly empty
  // line.
  EXPECT_EQ(WordpieceTokenizer(spaces.path(), true).id(""), 1U);  // a line of spaces: empty token
}

TEST(WordpieceTokenizerTest, RepeatedLinesDoNotGiveSpecialTokensTakenIds) {
  TempFile file("a\nb\na\nc\n");
  // A repeated line takes the id of its later line, so a is 2, not 0. Special ids start after the
  // line count, so [UNK] is 4 and the mask token 5.
  WordpieceTokenizer tokenizer(file.path(), true);
  // Four lines, three distinct tokens: "[UNK]" must not take id 3 ("c").
  EXPECT_EQ(tokenizer.id("c"), 3U);
  EXPECT_EQ(tokenizer.unkId(), 4U);
  EXPECT_EQ(tokenizer.maskId(), 5U);
  EXPECT_EQ(tokenizer.decodeToken(tokenizer.unkId()), "[UNK]");
  EXPECT_EQ(tokenizer.decodeToken(3), "c");
  EXPECT_EQ(tokenizer.id("a"), 2U);
}

TEST_F(WordpieceTest, ArchiveRoundTripAndMissingUnknownToken) {
  WordpieceTokenizer tokenizer(_file.path(), false);
  // lowercase false must survive the round trip along with the vocabulary.
  auto rebuilt = TextTokenizer::fromArchive(*roundTrip(tokenizer.toArchive()));
  auto wordpiece = std::dynamic_pointer_cast<WordpieceTokenizer>(rebuilt);
  ASSERT_NE(wordpiece, nullptr);
  EXPECT_FALSE(wordpiece->lowercase());
  EXPECT_EQ(wordpiece->tokenize("unaffable! is"), (Ids{0, 1, 2, 3, 4}));
  EXPECT_EQ(wordpiece->unkId(), 5U);

  auto archive = ar::Map::make();
  archive->set("id_to_token", ar::Value<std::vector<std::wstring>>::make({L"un", L"##aff"}));
  archive->set("to_lower", ar::Value<bool>::make(true));
  // An archive holding only id_to_token and to_lower builds a tokenizer with no special tokens.
  WordpieceTokenizer bare(*archive);
  EXPECT_EQ(bare.tokenize("unaff"), (Ids{0, 1}));
  // With no [UNK] to fall back to, an uncovered word throws.
  EXPECT_THROW(bare.tokenize("zzz"), std::invalid_argument);
  EXPECT_EQ(messageOf([&] { bare.unkId(); }), "invalid unordered_map<K, T> key");
  EXPECT_THROW(bare.maskId(), std::out_of_range);
}

TEST(WordpieceTokenizerTest, LegacyFormBuiltByHand) {
  // One entry "\xe9" (a 16-bit unit) with id 0, the same list, lowercase off.
  const std::string body = testing::Bytes()
                               .u64(1).u64(1).u16(0xE9).u64(0)
                               .u64(1).u64(1).u16(0xE9)
                               .u8(0);
  const std::string bytes = testing::Bytes()
                                .newTypeNewNode(1, "velmora::dataset::WordpieceTokenizer", 1)
                                .append(body);
  // The bytes are loaded through a shared_ptr of the base type, so the stored type name picks the
  // class.
  auto loaded = loadLegacy<std::shared_ptr<TextTokenizer>>(bytes);
  auto wordpiece = std::dynamic_pointer_cast<WordpieceTokenizer>(loaded);
  ASSERT_NE(wordpiece, nullptr);
  // The 16-bit unit 0xE9 comes back as its UTF-8 bytes.
  EXPECT_EQ(wordpiece->decodeToken(0), "\xC3\xA9");
  EXPECT_FALSE(wordpiece->lowercase());

  // Saving the loaded tokenizer must reproduce the hand-built bytes exactly.
  EXPECT_EQ(legacyBytes(loaded), bytes);

  // An id that does not name its token in the list is refused.
  const std::string corrupt = testing::Bytes()
                                  .newTypeNewNode(1, "velmora::dataset::WordpieceTokenizer", 1)
                                  .u64(1).u64(1).u16(0x61).u64(3)
                                  .u64(1).u64(1).u16(0x61)
                                  .u8(1);
  // Entry id 3 with a list holding one token fails the consistency check.
  EXPECT_THROW(loadLegacy<std::shared_ptr<TextTokenizer>>(corrupt), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::dataset
