/*
 * Tests that archive trees written by the serializer have exact, fixed byte layouts, and that they
 * read back to equal trees, with shared nodes kept shared. Expected streams are built by hand with
 * the Bytes helper and compared with what toBytes writes. fromBytes and deserialize read them
 * back. Damaged input is also checked: cut streams, huge counts, bad references, deep nesting and
 * non-seekable streams must all fail with a thrown error and a stated message, never by allocating
 * or recursing without bound. Trees may also sit inside a caller's own cereal archive, and the
 * stream after them must be left untouched.
 */
#include "archive/serialize.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cereal/types/string.hpp>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "archive/cereal_archives.hpp"
#include "support/bytes.hpp"
#include "support/test_support.hpp"

namespace velmora::ar {
namespace {

using testing::Bytes;
using ::testing::HasSubstr;
using testing::fromBytes;
using testing::messageOf;
using testing::toBytes;

// The 8 scramble bytes, as the scramble of eight zero bytes.
std::string scrambleKey() { return scrambleString(std::string(8, '\0')); }

// --- Exact bytes -----------------------------------------------------------

TEST(ArchiveBytesTest, EmptyMapRootIsFortyBytes) {
  // The 40 bytes are the 32-byte header and the 8-byte zero entry count. The header is a 4-byte
  // type word, an 8-byte name length, the 16 bytes of "velmora::ar::Map" and a 4-byte node word.
  const std::string expected =
      Bytes().newTypeNewNode(1, "velmora::ar::Map", 1).u64(0).bytes();
  ASSERT_EQ(expected.size(), 40U);
  EXPECT_EQ(toBytes(Map::make()), expected);
}

TEST(ArchiveBytesTest, ListWithOneBool) {
  // The list's child count comes before the child. The child brings in a second type (number 2)
  // and a second node (number 2), and its bool is written as a single byte.
  const std::string expected = Bytes()
                                   .newTypeNewNode(1, "velmora::ar::List", 1)
                                   .u64(1)
                                   .newTypeNewNode(2, "velmora::ar::Value<bool>", 2)
                                   .u8(1)
                                   .bytes();
  EXPECT_EQ(toBytes(List::make({Value<bool>::make(true)})), expected);
}

TEST(ArchiveBytesTest, SecondLeafOfKnownTypeWritesOnlyItsNumber) {
  // Once type 2 has been named, the second bool leaf skips the name. It gives only the type number
  // and a fresh node number, 3.
  const std::string expected = Bytes()
                                   .newTypeNewNode(1, "velmora::ar::List", 1)
                                   .u64(2)
                                   .newTypeNewNode(2, "velmora::ar::Value<bool>", 2)
                                   .u8(1)
                                   .knownTypeNewNode(2, 3)
                                   .u8(0)
                                   .bytes();
  EXPECT_EQ(toBytes(List::make({Value<bool>::make(true), Value<bool>::make(false)})), expected);
}

TEST(ArchiveBytesTest, SharedNodeIsWrittenOnceAndReadBackShared) {
  // The same pointer is placed twice, so the second use must come out as a back-reference and not
  // as a second copy.
  const ArchivePtr leaf = Value<uint64_t>::make(99);
  const std::string expected = Bytes()
                                   .newTypeNewNode(1, "velmora::ar::List", 1)
                                   .u64(2)
                                   .newTypeNewNode(2, "velmora::ar::Value<uint64_t>", 2)
                                   .u64(99)
                                   .u32(2)  // known type
                                   .u32(2)  // known node: no data follows
                                   .bytes();
  EXPECT_EQ(toBytes(List::make({leaf, leaf})), expected);

  auto map = Map::make();
  map->set("first", leaf);
  map->set("second", leaf);
  const std::string bytes = toBytes(map);
  // Traced: 40 for the map header with its count, then 8+5 for "first" and 8+6 for "second". The
  // first leaf costs 4+8+28+4 for a new type (the 28-character name) and node, plus its 8-byte
  // value. The second use costs only 8 bytes: the type word and the node word.
  EXPECT_EQ(bytes.size(), 40 + 2 * 8 + 5 + 6 + (4 + 8 + 28 + 4 + 8) + 8);
  const ArchivePtr loaded = fromBytes(bytes);
  // Reading must give one object for both keys, not two equal copies.
  EXPECT_EQ(loaded->get("first").get(), loaded->get("second").get());
  EXPECT_EQ(loaded->u64("first"), 99U);
}

TEST(ArchiveBytesTest, NullChildIsFourZeroBytes) {
  // A null child takes only a 4-byte zero word, with no type name or data after it.
  const std::string expected =
      Bytes().newTypeNewNode(1, "velmora::ar::List", 1).u64(1).u32(0).bytes();
  EXPECT_EQ(toBytes(List::make({nullptr})), expected);
  const ArchivePtr loaded = fromBytes(expected);
  // The null child still counts toward the size; only at() refuses it.
  ASSERT_EQ(loaded->list().size(), 1U);
  // Kept as read; the accessors refuse it.
  EXPECT_EQ(messageOf([&] { loaded->list().at(0); }), "Archive List holds a null node at position 0.");
}

TEST(ArchiveBytesTest, EmptyKeyHasNoBytes) {
  auto map = Map::make();
  // An empty key is allowed. It is written as a zero length with nothing after it.
  map->set("", Value<uint64_t>::make(7));
  const std::string expected = Bytes()
                                   .newTypeNewNode(1, "velmora::ar::Map", 1)
                                   .u64(1)
                                   .u64(0)  // key length, no key bytes
                                   .newTypeNewNode(2, "velmora::ar::Value<uint64_t>", 2)
                                   .u64(7)
                                   .bytes();
  EXPECT_EQ(toBytes(map), expected);
  EXPECT_EQ(fromBytes(expected)->u64(""), 7U);
}

TEST(ArchiveBytesTest, KeysAreScrambledByTheConstant) {
  const std::string key = "input_column";  // longer than 8, so the key repeats
  auto map = Map::make();
  map->set(key, nullptr);
  const std::string bytes = toBytes(map);
  // The prefix ends with the key length, 12, which is written in plain form. Only the key bytes
  // that follow are scrambled.
  const std::string prefix = Bytes().newTypeNewNode(1, "velmora::ar::Map", 1).u64(1).u64(12);
  // The 4 extra bytes are the null value's zero word.
  ASSERT_EQ(bytes.size(), prefix.size() + key.size() + 4);
  EXPECT_EQ(bytes.substr(0, prefix.size()), prefix);

  const std::string constant = scrambleKey();
  EXPECT_NE(constant, std::string(8, '\0'));
  const std::string stored = bytes.substr(prefix.size(), key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    // Each stored byte is the key byte XOR the constant byte at i mod 8. With a 12-byte key, bytes
    // 8 to 11 reuse constant bytes 0 to 3.
    EXPECT_EQ(static_cast<char>(stored[i] ^ key[i]), constant[i % 8]) << "byte " << i;
  }
  // Since XOR undoes itself, scrambling the stored bytes again gives back the key.
  EXPECT_EQ(scrambleString(stored), key);
  EXPECT_TRUE(fromBytes(bytes)->contains(key));
}

TEST(ArchiveBytesTest, OnlyStringValuesAreScrambled) {
  // Only a plain string leaf is scrambled. The text must not show up anywhere in its bytes.
  const std::string text = "plain text";
  const std::string scrambled = toBytes(Value<std::string>::make(text));
  EXPECT_EQ(scrambled.find(text), std::string::npos);
  EXPECT_EQ(scrambled,
            Bytes()
                .newTypeNewNode(1, "velmora::ar::Value<std::string>", 1)
                .str(scrambleString(text))
                .bytes());

  // Strings inside vectors, sets and map keys are written unscrambled, so the text can be found in
  // their bytes.
  const std::string plain = toBytes(Value<std::vector<std::string>>::make({text}));
  EXPECT_EQ(plain, Bytes()
                       .newTypeNewNode(1, "velmora::ar::Value<std::vector<std::string>>", 1)
                       .u64(1)
                       .str(text)
                       .bytes());

  const std::string inSet = toBytes(Value<std::unordered_set<std::string>>::make({text}));
  EXPECT_NE(inSet.find(text), std::string::npos);
  const std::string asMapKey =
      toBytes(Value<std::unordered_map<std::string, uint32_t>>::make({{text, 1}}));
  EXPECT_NE(asMapKey.find(text), std::string::npos);
}

// The count comes first, then each float as 4 bytes.
TEST(ArchiveBytesTest, ParameterReferenceWritesCountAndFloats) {
  std::vector<float> weights{1.5F, -2.0F, 0.25F};
  const std::string expected = Bytes()
                                   .newTypeNewNode(1, "velmora::ar::ParameterReference", 1)
                                   .u64(3)
                                   .f32(1.5F)
                                   .f32(-2.0F)
                                   .f32(0.25F)
                                   .bytes();
  EXPECT_EQ(toBytes(ParameterReference::make(weights, nullptr)), expected);

  // Same data as a float-vector leaf; only the name differs.
  EXPECT_EQ(toBytes(Value<std::vector<float>>::make(weights)),
            Bytes()
                .newTypeNewNode(1, "velmora::ar::Value<std::vector<float>>", 1)
                .u64(3)
                .f32(1.5F)
                .f32(-2.0F)
                .f32(0.25F)
                .bytes());

  auto map = Map::make();
  map->set("weights", ParameterReference::make(weights, nullptr));
  // After loading, the reference holds its values as read and not as a saveable parameter. Writing
  // it again must throw invalid_argument.
  const ArchivePtr loaded = fromBytes(toBytes(map));
  std::ostringstream again;
  try {
    serialize(loaded, again);
    FAIL() << "a loaded parameter reference must not be written";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "ParameterReference must be in saveable state to save.");
  }
}

TEST(ArchiveBytesTest, NullRoot) {
  // Writing a null root gives only a zero word.
  EXPECT_EQ(toBytes(nullptr), std::string(4, '\0'));
  // A named type with node number 0 is a null pointer as well.
  for (const std::string& bytes :
       {std::string(4, '\0'), Bytes().u32(0x80000001).str("velmora::ar::Map").u32(0).bytes()}) {
    EXPECT_EQ(messageOf([&] { fromBytes(bytes); }), "Deserialization resulted in null archive.");
  }
}

TEST(ArchiveBytesTest, WideStringsAreSixteenBitUnits) {
  // A length of 3 counts 16-bit units, not bytes. Each character in this range fits in one unit.
  const std::wstring text = {L'a', static_cast<wchar_t>(0x00E9), static_cast<wchar_t>(0x4E2D)};
  const std::string expected = Bytes()
                                   .newTypeNewNode(1, "velmora::ar::Value<std::vector<std::wstring>>", 1)
                                   .u64(1)
                                   .u64(3)
                                   .u16(0x0061)
                                   .u16(0x00E9)
                                   .u16(0x4E2D)
                                   .bytes();
  EXPECT_EQ(toBytes(Value<std::vector<std::wstring>>::make({text})), expected);
  EXPECT_EQ(fromBytes(expected)->as<std::vector<std::wstring>>(), std::vector<std::wstring>{text});
}

TEST(ArchiveBytesTest, WideCharactersBeyondSixteenBits) {
  // Only checked where wchar_t has 32 bits, since only there can a single wchar_t hold a code
  // point above 0xFFFF.
  if constexpr (sizeof(wchar_t) == 4) {
    // A code point above U+FFFF goes out as its surrogate pair and comes back
    // as the two units, the project's form of wide text.
    const std::wstring text = {static_cast<wchar_t>(0x1F600)};
    const ArchivePtr loaded =
        fromBytes(toBytes(Value<std::vector<std::wstring>>::make({text})));
    // 0x1F600 is split as a UTF-16 surrogate pair, high 0xD83D and low 0xDE00. Reading does not
    // join the pair back into one unit.
    const std::wstring expected = {static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
    EXPECT_EQ(loaded->as<std::vector<std::wstring>>(), std::vector<std::wstring>{expected});

    // 0x110000 is past the last Unicode code point, so it cannot be encoded and writing throws.
    const std::wstring invalid = {static_cast<wchar_t>(0x110000)};
    EXPECT_THROW(toBytes(Value<std::vector<std::wstring>>::make({invalid})),
                 std::invalid_argument);
  }
}

TEST(ArchiveBytesTest, RepeatedKeyOnReadingKeepsTheFirst) {
  // Keys are stored scrambled, so the hand-built stream scrambles "k" before writing it.
  const std::string key = scrambleString("k");
  const std::string bytes = Bytes()
                                .newTypeNewNode(1, "velmora::ar::Map", 1)
                                .u64(2)
                                .str(key)
                                .newTypeNewNode(2, "velmora::ar::Value<uint64_t>", 2)
                                .u64(1)
                                .str(key)
                                .knownTypeNewNode(2, 3)
                                .u64(2)
                                .bytes();
  const ArchivePtr loaded = fromBytes(bytes);
  // The second entry, with value 2 under the same key, is read and then dropped.
  EXPECT_EQ(loaded->map().size(), 1U);
  EXPECT_EQ(loaded->u64("k"), 1U);
}

TEST(ArchiveBytesTest, BareBaseNode) {
  // A base Archive node is written with a bare node word and no type name.
  const std::string expected = Bytes().u32(0x40000000).u32(0x80000001).bytes();
  EXPECT_EQ(toBytes(std::make_shared<Archive>()), expected);
  EXPECT_EQ(fromBytes(expected)->type(), "Unknown");
}

// The tree can sit inside a caller's own binary archive after other values;
// its bytes are those of ar::serialize.
TEST(ArchiveBytesTest, TreeEmbeddedInAnotherArchive) {
  auto map = Map::make();
  map->set("type", Value<std::string>::make("fc"));
  std::ostringstream output;
  {
    // The archive is in its own scope so its destructor has run before output.str() is taken.
    cereal::BinaryOutputArchive archive(output);
    archive(std::string("0.1.0"));
    archive(ArchivePtr(map));
  }
  const std::string bytes = output.str();
  // The first 13 bytes are the version string: an 8-byte length and the 5 characters of "0.1.0".
  EXPECT_EQ(bytes.substr(8 + 5), toBytes(map));

  std::istringstream input(bytes + "TAIL");
  // Reading must stop at the end of the tree and take no more bytes, so "TAIL" is still in the
  // stream after it.
  serialization::BoundedBinaryInputArchive archive(input);
  std::string version;
  ArchivePtr root;
  archive(version, root);
  EXPECT_EQ(version, "0.1.0");
  EXPECT_EQ(root->getAs<std::string>("type"), "fc");
  std::string rest;
  input >> rest;
  EXPECT_EQ(rest, "TAIL");
}

// Trees written one after another into one archive, each freed as soon as it
// was written (as a saver that builds a tree per object does): the next
// tree's nodes may land where the last one's were, and must still be written
// as new nodes. A node the caller keeps and puts in a later tree is written
// once and read back shared.
TEST(ArchiveBytesTest, TreesFreedAfterWritingDoNotTurnIntoReferences) {
  auto tree = [](uint64_t number) {
    auto map = Map::make();
    map->set("n", Value<uint64_t>::make(number));
    return map;
  };
  const ArchivePtr kept = Value<std::string>::make("kept");
  std::ostringstream output;
  {
    cereal::BinaryOutputArchive archive(output);
    for (uint64_t number = 0; number < 3; number++) {
      archive(ArchivePtr(tree(number)));
    }
    auto withKept = tree(3);
    withKept->set("kept", kept);
    archive(ArchivePtr(withKept));
    // withKept is freed before kept is written again. The kept node must still come out as a
    // reference to the node written inside tree 3.
    withKept.reset();
    archive(kept);
    archive(ArchivePtr(tree(4)));
  }

  const std::string key = scrambleString("n");
  Bytes expected;
  // Tree 0 introduces type 1 (Map) and type 2 (Value<uint64_t>), using nodes 1 and 2.
  expected.newTypeNewNode(1, "velmora::ar::Map", 1)
      .u64(1)
      .str(key)
      .newTypeNewNode(2, "velmora::ar::Value<uint64_t>", 2)
      .u64(0);
  for (uint32_t number = 1; number < 3; number++) {
    // Each later tree takes two fresh node numbers: tree 1 uses 3 and 4, tree 2 uses 5 and 6. It
    // names both types by number only, even if the freed nodes shared addresses.
    expected.knownTypeNewNode(1, 2 * number + 1).u64(1).str(key).knownTypeNewNode(2, 2 * number + 2);
    expected.u64(number);
  }
  // Only the first three trees are checked byte for byte. The rest are checked by reading them
  // back.
  EXPECT_EQ(output.str().substr(0, expected.bytes().size()), expected.bytes());

  std::istringstream input(output.str());
  serialization::BoundedBinaryInputArchive archive(input);
  for (uint64_t number = 0; number < 4; number++) {
    ArchivePtr root;
    archive(root);
    ASSERT_NE(root, nullptr) << number;
    EXPECT_EQ(root->type(), "Map") << number;
    EXPECT_EQ(root->u64("n"), number);
    if (number == 3) {
      EXPECT_EQ(root->getAs<std::string>("kept"), "kept");
      ArchivePtr again;
      archive(again);
      // The separately written kept node reads back as the same pointer as the one inside tree 3.
      EXPECT_EQ(again, root->get("kept"));
    }
  }
  ArchivePtr last;
  archive(last);
  EXPECT_EQ(last->u64("n"), 4U);
  // All five trees and the kept node used up the stream exactly.
  EXPECT_EQ(input.peek(), std::char_traits<char>::eof());
}

// --- Every value type ------------------------------------------------------

template <class T>
void expectRoundTrip(const T& value, const std::string& innerName) {
  SCOPED_TRACE(innerName);
  // The in-memory type name uses brackets, while the name on disk uses angle brackets with the
  // full namespace.
  EXPECT_EQ(std::string(Value<T>::typeName), "Value[" + innerName + "]");
  auto map = Map::make();
  map->set("value", Value<T>::make(value));
  // A default-built value, empty or zero, must also survive the round trip.
  map->set("empty", Value<T>::make(T{}));
  const std::string bytes = toBytes(map);
  EXPECT_NE(bytes.find("velmora::ar::Value<" + innerName + ">"), std::string::npos);
  const ArchivePtr loaded = fromBytes(bytes);
  EXPECT_EQ(loaded->getAs<T>("value"), value);
  EXPECT_EQ(loaded->getAs<T>("empty"), T{});
  EXPECT_EQ(loaded->get("value")->type(), "Value[" + innerName + "]");
}

TEST(ArchiveRoundTripTest, EveryValueType) {
  using std::string;
  using std::unordered_map;
  using std::unordered_set;
  using std::vector;
  expectRoundTrip<char>('\xff', "char");
  expectRoundTrip<float>(-0.125F, "float");
  // The size is given so the embedded zero byte is kept, which checks that strings are read by
  // length.
  expectRoundTrip<string>(string("with\0zero", 9), "std::string");
  expectRoundTrip<unordered_map<string, uint32_t>>({{"a", 1}, {"", 4294967295U}},
                                                   "std::unordered_map<std::string, uint32_t>");
  expectRoundTrip<unordered_map<string, vector<uint64_t>>>(
      {{"a", {1, 2}}, {"b", {}}}, "std::unordered_map<std::string, std::vector<uint64_t>>");
  expectRoundTrip<unordered_map<string, int64_t>>({{"neg", -5}, {"max", INT64_MAX}},
                                                  "std::unordered_map<std::string, int64_t>");
  expectRoundTrip<unordered_map<string, uint64_t>>({{"x", UINT64_MAX}},
                                                   "std::unordered_map<std::string, uint64_t>");
  expectRoundTrip<unordered_map<int64_t, vector<string>>>(
      {{-1, {"a", "b"}}, {7, {}}}, "std::unordered_map<int64_t, std::vector<std::string>>");
  expectRoundTrip<unordered_map<uint64_t, vector<float>>>(
      {{3, {1.5F}}, {4, {}}}, "std::unordered_map<uint64_t, std::vector<float>>");
  expectRoundTrip<unordered_map<uint64_t, vector<uint64_t>>>(
      {{3, {1, 2, 3}}}, "std::unordered_map<uint64_t, std::vector<uint64_t>>");
  expectRoundTrip<unordered_map<uint64_t, uint64_t>>({{1, 2}, {3, 4}},
                                                     "std::unordered_map<uint64_t, uint64_t>");
  expectRoundTrip<unordered_set<char>>({'a', '\0', 'z'}, "std::unordered_set<char>");
  expectRoundTrip<unordered_set<uint32_t>>({1, 2, 4294967295U}, "std::unordered_set<uint32_t>");
  expectRoundTrip<unordered_set<string>>({"x", "", "yy"}, "std::unordered_set<std::string>");
  expectRoundTrip<vector<uint32_t>>({0, 1, 4294967295U}, "std::vector<uint32_t>");
  expectRoundTrip<vector<float>>({1.0F, -0.0F, 3.5e30F}, "std::vector<float>");
  expectRoundTrip<vector<string>>({"a", "", "ccc"}, "std::vector<std::string>");
  expectRoundTrip<vector<std::wstring>>({L"wide", L""}, "std::vector<std::wstring>");
  expectRoundTrip<vector<vector<uint32_t>>>({{1, 2}, {}, {3}},
                                            "std::vector<std::vector<uint32_t>>");
  expectRoundTrip<vector<vector<float>>>({{1.0F}, {}}, "std::vector<std::vector<float>>");
  expectRoundTrip<vector<int64_t>>({INT64_MIN, 0, 1}, "std::vector<int64_t>");
  expectRoundTrip<vector<uint64_t>>({UINT64_MAX, 0}, "std::vector<uint64_t>");
  expectRoundTrip<int64_t>(INT64_MIN, "int64_t");
  expectRoundTrip<uint64_t>(UINT64_MAX, "uint64_t");
  expectRoundTrip<bool>(true, "bool");
}

TEST(ArchiveRoundTripTest, NestedTree) {
  std::vector<float> weights{1, 2, 3, 4};
  auto inner = Map::make();
  inner->set("dim", Value<uint64_t>::make(4));
  inner->set("weights", ParameterReference::make(weights, nullptr));
  auto ops = List::make({inner, Map::make(), nullptr});
  auto root = Map::make();
  root->set("ops", ops);
  root->set("name", Value<std::string>::make("model"));

  const ArchivePtr loaded = fromBytes(toBytes(root));
  EXPECT_EQ(loaded->getAs<std::string>("name"), "model");
  const List& list = loaded->get("ops")->list();
  ASSERT_EQ(list.size(), 3U);
  EXPECT_EQ(list.at(0)->u64("dim"), 4U);
  EXPECT_EQ(list.at(0)->get("weights")->param().moveLoadedParameter(), weights);
  EXPECT_EQ(list.at(1)->map().size(), 0U);
  EXPECT_EQ(list.size(), 3U);  // the null child is kept, and refused when reached
  EXPECT_EQ(messageOf([&] { list.at(2); }), "Archive List holds a null node at position 2.");
}

// --- Damaged and hostile bytes ---------------------------------------------

// A valid archive with every node kind, a shared node and strings.
std::string multiNodeArchive() {
  // The vector is static, so it lives on after the function returns.
  static std::vector<float> weights{1, 2, 3};
  auto root = Map::make();
  // The value is put under "a" and also first in list "b", so one node is shared between the two.
  const ArchivePtr shared = Value<std::vector<std::string>>::make({"ab", "cde"});
  root->set("a", shared);
  root->set("b", List::make({shared, Value<std::string>::make("text"), nullptr}));
  root->set("p", ParameterReference::make(weights, nullptr));
  root->set("m", Value<std::unordered_map<uint64_t, std::vector<float>>>::make({{1, {2.0F}}}));
  return toBytes(root);
}

TEST(ArchiveHostileInputTest, EveryTruncationFailsCleanly) {
  const std::string bytes = multiNodeArchive();
  ASSERT_NO_THROW(fromBytes(bytes));
  // Every shorter prefix is tried, including the empty one. Each must throw a runtime_error rather
  // than crash or return a tree.
  for (size_t length = 0; length < bytes.size(); ++length) {
    SCOPED_TRACE(length);
    EXPECT_THROW(fromBytes(bytes.substr(0, length)), std::runtime_error);
  }
}

TEST(ArchiveHostileInputTest, HugeCountsFailBeforeAllocating) {
  // 2^60 is a count that no test stream can back up.
  const uint64_t huge = uint64_t{1} << 60;
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"map entry count",
       Bytes().newTypeNewNode(1, "velmora::ar::Map", 1).u64(huge).bytes()},
      {"map key length",
       Bytes().newTypeNewNode(1, "velmora::ar::Map", 1).u64(1).u64(huge).bytes()},
      {"list child count",
       Bytes().newTypeNewNode(1, "velmora::ar::List", 1).u64(huge).bytes()},
      {"type name length", Bytes().u32(0x80000001).u64(huge).bytes()},
      {"parameter count",
       Bytes().newTypeNewNode(1, "velmora::ar::ParameterReference", 1).u64(huge).f32(1).bytes()},
      {"string value length",
       Bytes().newTypeNewNode(1, "velmora::ar::Value<std::string>", 1).u64(huge).bytes()},
      {"float vector count",
       Bytes().newTypeNewNode(1, "velmora::ar::Value<std::vector<float>>", 1).u64(huge).bytes()},
      {"inner vector count",
       Bytes()
           .newTypeNewNode(1, "velmora::ar::Value<std::vector<std::vector<uint32_t>>>", 1)
           .u64(1)
           .u64(huge)
           .bytes()},
      {"wide string length",
       Bytes()
           .newTypeNewNode(1, "velmora::ar::Value<std::vector<std::wstring>>", 1)
           .u64(1)
           .u64(huge)
           .bytes()},
      {"set count",
       Bytes().newTypeNewNode(1, "velmora::ar::Value<std::unordered_set<uint32_t>>", 1)
           .u64(huge)
           .bytes()},
      {"map value count",
       Bytes()
           .newTypeNewNode(1, "velmora::ar::Value<std::unordered_map<uint64_t, uint64_t>>", 1)
           .u64(huge)
           .bytes()},
      {"count whose byte size overflows",
       Bytes()
           .newTypeNewNode(1, "velmora::ar::Value<std::vector<uint64_t>>", 1)
           .u64(std::numeric_limits<uint64_t>::max() / 4)
           .bytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      fromBytes(c.bytes);
      FAIL() << "expected a size error";
    } catch (const cereal::Exception& error) {
      // Each case must be refused by comparing the claimed size with the bytes left, before any
      // allocation.
      EXPECT_THAT(error.what(), HasSubstr("Serialized data claims"));
      EXPECT_THAT(error.what(), HasSubstr("bytes remain in the stream"));
    }
  }
}

TEST(ArchiveHostileInputTest, SizeMessageNamesCountAndRemainingBytes) {
  // Three floats are claimed, but only two follow.
  const std::string bytes = Bytes()
                                .newTypeNewNode(1, "velmora::ar::Value<std::vector<float>>", 1)
                                .u64(3)
                                .f32(1)
                                .f32(2)
                                .bytes();
  // 3 elements times 4 bytes needs 12 bytes, and only 8 remain.
  EXPECT_EQ(messageOf([&] { fromBytes(bytes); }),
            "Serialized data claims 3 elements of at least 4 bytes each, but only 8 bytes "
            "remain in the stream.");
}

TEST(ArchiveHostileInputTest, StructuralErrors) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  // Each stream is laid out to trip one check. The expected message is matched as a substring of
  // cereal's error.
  const std::vector<Case> cases = {
      {"unknown type name", Bytes().newTypeNewNode(1, "velmora::ar::Nope", 1).bytes(),
       "Trying to load an unregistered polymorphic type (velmora::ar::Nope)"},
      {"type number never introduced",
       Bytes().newTypeNewNode(1, "velmora::ar::List", 1).u64(1).u32(7).u32(0x80000002).bytes(),
       "Could not find type id 7"},
      {"node number never introduced",
       Bytes()
           .newTypeNewNode(1, "velmora::ar::List", 1)
           .u64(1)
           .u32(0x80000002)
           .str("velmora::ar::Value<bool>")
           .u32(5)
           .bytes(),
       "Could not find id 5"},
      {"node read again as another type",
       Bytes()
           .newTypeNewNode(1, "velmora::ar::List", 1)
           .u64(2)
           .newTypeNewNode(2, "velmora::ar::Map", 2)
           .u64(0)
           .u32(0x80000003)
           .str("velmora::ar::Value<std::string>")
           .u32(2)
           .bytes(),
       "as a different type"},
      {"bare node word naming a map",
       Bytes()
           .newTypeNewNode(1, "velmora::ar::List", 1)
           .u64(2)
           .newTypeNewNode(2, "velmora::ar::Map", 2)
           .u64(0)
           .u32(0x40000000)
           .u32(2)
           .bytes(),
       "as a different type"},
      {"list containing itself",
       Bytes().newTypeNewNode(1, "velmora::ar::List", 1).u64(1).u32(1).u32(1).bytes(),
       "Archive refers back to a node that encloses it."},
      {"map containing its parent",
       Bytes()
           .newTypeNewNode(1, "velmora::ar::List", 1)
           .u64(1)
           .newTypeNewNode(2, "velmora::ar::Map", 2)
           .u64(1)
           .str("k")
           .u32(1)
           .u32(1)
           .bytes(),
       "Archive refers back to a node that encloses it."},
      {"bool byte other than 0 or 1",
       Bytes().newTypeNewNode(1, "velmora::ar::Value<bool>", 1).u8(2).bytes(),
       "Invalid bool byte 2 in archive."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      fromBytes(c.bytes);
      FAIL() << "expected an error";
    } catch (const cereal::Exception& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.message));
    }
  }
}

std::string nestedLists(size_t depth) {
  // nestedLists(3) gives List#1 holding List#2 holding List#3, and the innermost list has a count
  // of 0. From level 2 on, each level adds a count of 1 and a List child with node number equal to
  // its level.
  Bytes bytes;
  bytes.newTypeNewNode(1, "velmora::ar::List", 1);
  for (size_t level = 2; level <= depth; ++level) {
    bytes.u64(1).knownTypeNewNode(1, static_cast<uint32_t>(level));
  }
  bytes.u64(0);
  return bytes.bytes();
}

TEST(ArchiveHostileInputTest, DeepNestingIsCapped) {
  // Exactly the depth limit is accepted.
  const ArchivePtr deep = fromBytes(nestedLists(serialization::kMaxNestingDepth));
  EXPECT_EQ(deep->list().size(), 1U);

  EXPECT_EQ(messageOf([] { fromBytes(nestedLists(serialization::kMaxNestingDepth + 1)); }),
            "Serialized data nests deeper than the limit of 512 levels.");
  // A very deep stream gets the same message, so depth is refused before it can use up the stack.
  EXPECT_EQ(messageOf([] { fromBytes(nestedLists(100000)); }),
            "Serialized data nests deeper than the limit of 512 levels.");
}

// A stream that cannot seek and hands out its bytes in small pieces.
class NonSeekableBuffer : public std::streambuf {
 public:
  // The string is owned by the buffer, so the get pointers set into it stay valid while the buffer
  // lives.
  explicit NonSeekableBuffer(std::string bytes) : _bytes(std::move(bytes)) {}

 protected:
  // There is no seekoff override, so the default one fails and tellg reports -1.
  int_type underflow() override {
    if (_position >= _bytes.size()) {
      return traits_type::eof();
    }
    // At most 7 bytes per refill, so 8-byte counts and 4-byte words are split across pieces.
    const size_t piece = std::min<size_t>(7, _bytes.size() - _position);
    char* begin = _bytes.data() + _position;
    setg(begin, begin, begin + piece);
    _position += piece;
    // The first byte of the new piece is returned without moving past it, as underflow requires.
    return traits_type::to_int_type(*begin);
  }

 private:
  std::string _bytes;
  size_t _position = 0;
};

TEST(ArchiveNonSeekableStreamTest, ReadsValidArchiveAndLeavesTheRest) {
  const std::string bytes = multiNodeArchive();
  NonSeekableBuffer buffer(bytes + "TAIL");
  std::istream stream(&buffer);
  ASSERT_EQ(stream.tellg(), std::streampos(-1));
  const ArchivePtr loaded = deserialize(stream);
  EXPECT_EQ(loaded->getAs<std::vector<std::string>>("a"),
            (std::vector<std::string>{"ab", "cde"}));
  // Back-references must still work when the stream cannot be rewound.
  EXPECT_EQ(loaded->get("a").get(), loaded->get("b")->list().at(0).get());
  std::string rest;
  // Any state flag left from the reads is cleared so the extraction of the tail can go ahead.
  stream.clear();
  stream >> rest;
  EXPECT_EQ(rest, "TAIL");
}

TEST(ArchiveNonSeekableStreamTest, HostileCountFailsCleanly) {
  const std::string bytes = Bytes()
                                .newTypeNewNode(1, "velmora::ar::Value<std::vector<float>>", 1)
                                .u64(uint64_t{1} << 60)
                                .f32(1)
                                .bytes();
  NonSeekableBuffer buffer(bytes);
  std::istream stream(&buffer);
  // Without seeking, the reader cannot know how many bytes are left. It reports the 4 bytes of the
  // single float it read before the stream ended. 2^60 is printed as 1152921504606846976.
  EXPECT_EQ(messageOf([&] { deserialize(stream); }),
            "Serialized data claims 1152921504606846976 elements of at least 4 bytes each, but "
            "the stream ended after 4 more bytes.");
}

TEST(ArchiveNonSeekableStreamTest, TruncatedArchiveFailsCleanly) {
  const std::string bytes = multiNodeArchive();
  // Steps of 3 keep the run short, while still cutting at many different points within the 7-byte
  // pieces.
  for (size_t length = 0; length < bytes.size(); length += 3) {
    SCOPED_TRACE(length);
    NonSeekableBuffer buffer(bytes.substr(0, length));
    std::istream stream(&buffer);
    EXPECT_THROW(deserialize(stream), std::runtime_error);
  }
}

}  // namespace
}  // namespace velmora::ar
