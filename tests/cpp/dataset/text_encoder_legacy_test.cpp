// The text encoders inside old class-graph files: exact byte counts of the
// polymorphic shared-pointer form, hand-built fixtures read back, and the
// reader's failures on broken pointer records.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dataset/text/text_encoder.hpp"
#include "support/bytes.hpp"
#include "support/legacy_bytes.hpp"
#include "support/test_support.hpp"

namespace velmora::dataset {
namespace {

using velmora::testing::Bytes;
using velmora::testing::legacyBytes;
using velmora::testing::loadLegacyInto;
using velmora::testing::messageOf;

using EncoderPtr = std::shared_ptr<TextEncoder>;

TEST(TextEncoderLegacyFormTest, ByteCountsOfEachRecord) {
  const EncoderPtr ngram = NGramEncoder::make(3);
  const EncoderPtr pairgram = PairGramEncoder::make();

  // id with bit 31, length 30, the name, node id with bit 31, n.
  const std::string first = legacyBytes(ngram);
  EXPECT_EQ(first.size(), 50U);
  EXPECT_EQ(first, std::string(Bytes().newTypeNewNode(1, "velmora::dataset::NGramEncoder", 1).u32(3)));

  // No field bytes after the 33-byte name and the node id.
  const std::string pair = legacyBytes(pairgram);
  EXPECT_EQ(pair.size(), 49U);
  EXPECT_EQ(pair, std::string(Bytes().newTypeNewNode(1, "velmora::dataset::PairGramEncoder", 1)));

  EXPECT_EQ(legacyBytes(EncoderPtr()), std::string(4, '\0'));

  // The same object again: the two ids only.
  EXPECT_EQ(legacyBytes(ngram, ngram).size(), 58U);
  EXPECT_EQ(legacyBytes(ngram, ngram).substr(50), std::string(Bytes().u32(1).u32(1)));
}

TEST(TextEncoderLegacyFormTest, HandBuiltRecordsLoad) {
  const std::string bytes = Bytes()
                                .newTypeNewNode(1, "velmora::dataset::PairGramEncoder", 1)
                                .newTypeNewNode(2, "velmora::dataset::NGramEncoder", 2)
                                .u32(5)
                                .u32(0)            // empty
                                .u32(2)            // known type
                                .u32(2)            // the n-gram encoder read before
                                .knownTypeNewNode(2, 3)
                                .u32(1);
  EncoderPtr pair, ngram, empty, again, fresh;
  loadLegacyInto(bytes, pair, ngram, empty, again, fresh);
  EXPECT_NE(std::dynamic_pointer_cast<PairGramEncoder>(pair), nullptr);
  ASSERT_NE(std::dynamic_pointer_cast<NGramEncoder>(ngram), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<NGramEncoder>(ngram)->n(), 5U);
  EXPECT_EQ(empty, nullptr);
  EXPECT_EQ(again.get(), ngram.get());
  EXPECT_NE(fresh.get(), ngram.get());
  EXPECT_EQ(std::dynamic_pointer_cast<NGramEncoder>(fresh)->n(), 1U);
}

TEST(TextEncoderLegacyFormTest, BrokenRecordsFailCleanly) {
  EncoderPtr encoder;
  const std::string unknownNode = Bytes()
                                      .u32(0x80000000u | 1)
                                      .str("velmora::dataset::NGramEncoder")
                                      .u32(7);  // never introduced
  EXPECT_EQ(messageOf([&] { loadLegacyInto(unknownNode, encoder); }),
            "Error while trying to deserialize a smart pointer. Could not find id 7");

  const std::string notPolymorphic = Bytes().u32(0x40000000u);
  EXPECT_EQ(messageOf([&] { loadLegacyInto(notPolymorphic, encoder); }),
            "Cannot load a polymorphic type that is not default constructable and does not have "
            "a load_and_construct function");

  const std::string cut =
      Bytes().newTypeNewNode(1, "velmora::dataset::NGramEncoder", 1).u8(3);  // n cut short
  EXPECT_THROW(loadLegacyInto(cut, encoder), std::exception);
}

}  // namespace
}  // namespace velmora::dataset
