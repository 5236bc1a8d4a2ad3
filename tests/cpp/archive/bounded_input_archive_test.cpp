/*
 * Tests the bounded cereal input archives. They read ordinary cereal binary and portable binary
 * data, but check each claimed element count against the bytes that remain, cap pointer nesting at
 * kMaxNestingDepth, and refuse a back reference to an object that was read as another type. Chain,
 * Other and PairOfPointers are class graphs linked by shared pointers. makeChain builds such
 * graphs, while the legacyBytes, loadLegacy and Bytes helpers write, read and hand-build byte
 * streams. A seekable stream reports its remaining byte count up front. A non-seekable stream
 * reports none, and large values are then read in chunks.
 */
#include "archive/bounded_input_archive.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cereal/types/string.hpp>
#include <cereal/types/unordered_map.hpp>
#include <cereal/types/vector.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "archive/cereal_archives.hpp"
#include "support/bytes.hpp"
#include "support/legacy_bytes.hpp"
#include "support/test_support.hpp"

namespace velmora::serialization {
namespace {

using ::testing::HasSubstr;
using testing::Bytes;
using testing::legacyBytes;
using testing::loadLegacy;
using testing::messageOf;

// An old-style class graph: each node owns the next through a shared pointer.
struct Chain {
  uint32_t value = 0;
  std::shared_ptr<Chain> next;

  template <class Archive>
  void serialize(Archive& archive) {
    archive(value, next);
  }
};

struct Other {
  std::string text;

  template <class Archive>
  void serialize(Archive& archive) {
    archive(text);
  }
};

struct PairOfPointers {
  std::shared_ptr<Chain> chain;
  std::shared_ptr<Other> other;

  template <class Archive>
  void serialize(Archive& archive) {
    archive(chain, other);
  }
};

// Builds the chain back to front, so the head holds length - 1 and the tail holds 0. With length 3
// the values run 2, 1, 0.
std::shared_ptr<Chain> makeChain(size_t length) {
  std::shared_ptr<Chain> head;
  for (size_t i = 0; i < length; ++i) {
    auto node = std::make_shared<Chain>();
    node->value = static_cast<uint32_t>(i);
    node->next = head;
    head = node;
  }
  return head;
}

TEST(BoundedBinaryInputArchiveTest, ReadsWhatCerealWrites) {
  const std::vector<uint64_t> numbers{1, 2, UINT64_MAX};
  const std::unordered_map<std::string, std::vector<float>> table{{"a", {1.0F}}, {"", {}}};
  std::ostringstream output;
  {
    cereal::BinaryOutputArchive archive(output);
    archive(std::string("text"), numbers, table, makeChain(3));
  }
  std::istringstream input(output.str());
  BoundedBinaryInputArchive archive(input);
  // The stream is seekable, so the archive knows the exact byte count in advance: here it is the
  // whole written output.
  ASSERT_EQ(archive.bytesRemaining(), output.str().size());
  std::string text;
  std::vector<uint64_t> numbersRead;
  std::unordered_map<std::string, std::vector<float>> tableRead;
  std::shared_ptr<Chain> chain;
  archive(text, numbersRead, tableRead, chain);
  EXPECT_EQ(text, "text");
  EXPECT_EQ(numbersRead, numbers);
  EXPECT_EQ(tableRead, table);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(chain->value, 2U);
  EXPECT_EQ(chain->next->next->value, 0U);
  // No bytes are left over, so the bounded archive consumed exactly what cereal wrote.
  EXPECT_EQ(archive.bytesRemaining(), 0U);
}

TEST(BoundedBinaryInputArchiveTest, SizeTagsAreCheckedAgainstRemainingBytes) {
  // 2^60 is 1152921504606846976, far more elements than the 3 bytes after the size tag could hold
  // even at one byte each.
  const uint64_t huge = uint64_t{1} << 60;
  EXPECT_EQ(messageOf([&] { loadLegacy<std::string>(Bytes().u64(huge).append("abc")); }),
            "Serialized data claims 1152921504606846976 elements of at least 1 byte each, but "
            "only 3 bytes remain in the stream.");
  EXPECT_THAT(messageOf([&] { loadLegacy<std::vector<uint32_t>>(Bytes().u64(huge)); }),
              HasSubstr("claims 1152921504606846976 elements"));
  EXPECT_THAT(messageOf([&] { loadLegacy<std::vector<std::string>>(Bytes().u64(huge)); }),
              HasSubstr("claims 1152921504606846976 elements"));
  EXPECT_THAT(
      messageOf([&] {
        // The map's count is refused even though 8 more bytes follow the tag, because 8 bytes
        // cannot hold 2^60 elements.
        loadLegacy<std::unordered_map<std::string, uint32_t>>(Bytes().u64(huge).u64(1));
      }),
      HasSubstr("claims 1152921504606846976 elements"));
  // The check is exact, not loose: a claim of 4 one-byte elements already fails when only 3 bytes
  // remain.
  EXPECT_THAT(messageOf([&] { loadLegacy<std::string>(Bytes().u64(4).append("abc")); }),
              HasSubstr("claims 4 elements"));
}

TEST(BoundedBinaryInputArchiveTest, ExactElementCheck) {
  std::istringstream stream(std::string(12, '\0'));
  BoundedBinaryInputArchive archive(stream);
  // 12 bytes hold exactly 3 elements of 4 bytes each. A claim of zero elements passes at any
  // element size.
  EXPECT_NO_THROW(archive.requireElements(3, 4));
  EXPECT_NO_THROW(archive.requireElements(0, 1000));
  EXPECT_EQ(messageOf([&] { archive.requireElements(4, 4); }),
            "Serialized data claims 4 elements of at least 4 bytes each, but only 12 bytes "
            "remain in the stream.");
  // The product UINT64_MAX * 16 does not fit in 64 bits, and the claim is still refused with a
  // cereal exception.
  EXPECT_THROW(archive.requireElements(UINT64_MAX, 16), cereal::Exception);
}

TEST(BoundedBinaryInputArchiveTest, TruncatedStreamFailsWithReadError) {
  const std::string bytes = legacyBytes(makeChain(4));
  // Every proper prefix of a valid stream, including the empty one, must end in a cereal exception
  // rather than a partially read chain.
  for (size_t length = 0; length < bytes.size(); ++length) {
    SCOPED_TRACE(length);
    EXPECT_THROW(loadLegacy<std::shared_ptr<Chain>>(bytes.substr(0, length)), cereal::Exception);
  }
  EXPECT_THAT(messageOf([&] { loadLegacy<uint64_t>("abc"); }),
              HasSubstr("Failed to read 8 bytes from input stream! Read 3"));
}

TEST(BoundedBinaryInputArchiveTest, PointerNestingIsCapped) {
  // A chain of kMaxNestingDepth nodes still loads.
  EXPECT_NO_THROW(loadLegacy<std::shared_ptr<Chain>>(legacyBytes(makeChain(kMaxNestingDepth))));

  // Built by hand: writing a chain this long would recurse as deep itself.
  Bytes deep;
  const uint32_t length = 100000;
  for (uint32_t id = 1; id <= length; ++id) {
    deep.u32(0x80000000u | id).u32(id);  // pointer id, then the value
  }
  // In cereal's pointer encoding, an id of 0 stands for a null pointer, so this final zero ends
  // the chain.
  deep.u32(0);
  // The depth cap of 512 levels stops the load long before all 100000 nodes are read.
  EXPECT_EQ(messageOf([&] { loadLegacy<std::shared_ptr<Chain>>(deep); }),
            "Serialized data nests deeper than the limit of 512 levels.");
}

TEST(BoundedBinaryInputArchiveTest, ExplicitNestingGuard) {
  std::istringstream stream("");
  BoundedBinaryInputArchive archive(stream);
  std::vector<std::unique_ptr<NestingGuard>> guards;
  for (size_t i = 0; i < kMaxNestingDepth; ++i) {
    guards.push_back(std::make_unique<NestingGuard>(archive.reader(), nullptr));
  }
  // Each live guard adds one level to the reader's depth. Creating a guard beyond kMaxNestingDepth
  // throws, and destroying a guard frees its level again.
  EXPECT_THROW(NestingGuard(archive.reader(), nullptr), cereal::Exception);
  guards.pop_back();
  EXPECT_NO_THROW(NestingGuard(archive.reader(), nullptr));
  // The temporary guard on the line above has already been destroyed, so the depth is back to
  // kMaxNestingDepth - 1.
  EXPECT_EQ(archive.reader().depth(), kMaxNestingDepth - 1);
}

TEST(BoundedBinaryInputArchiveTest, BackReferenceMustKeepItsType) {
  // chain: new pointer 1 (value 5, null next); other: reference to pointer 1.
  const std::string bytes = Bytes().u32(0x80000001).u32(5).u32(0).u32(1).bytes();
  EXPECT_THAT(messageOf([&] { loadLegacy<PairOfPointers>(bytes); }),
              HasSubstr("refers to object 1 as a different type"));

  PairOfPointers valid;
  valid.chain = makeChain(1);
  valid.other = std::make_shared<Other>(Other{"x"});
  // A well-formed pair whose two pointers have distinct types still loads normally.
  const auto read = loadLegacy<PairOfPointers>(legacyBytes(valid));
  EXPECT_EQ(read.other->text, "x");
}

// A stream that cannot seek.
class NonSeekableBuffer : public std::streambuf {
 public:
  // The buffer only sets the get area and overrides no seek function. Seeking therefore fails, and
  // the archive cannot learn how many bytes remain.
  explicit NonSeekableBuffer(std::string bytes) : _bytes(std::move(bytes)) {
    setg(_bytes.data(), _bytes.data(), _bytes.data() + _bytes.size());
  }

 private:
  std::string _bytes;
};

TEST(BoundedBinaryInputArchiveTest, NonSeekableStreamReadsLargeValuesInChunks) {
  // A value of 3 MiB plus 17 bytes, read from a stream whose size the archive cannot know.
  const std::string big(3 * (1 << 20) + 17, 'x');
  NonSeekableBuffer buffer(legacyBytes(big) + "rest");
  std::istream stream(&buffer);
  BoundedBinaryInputArchive archive(stream);
  EXPECT_EQ(archive.bytesRemaining(), std::nullopt);
  std::string read;
  archive(read);
  EXPECT_EQ(read, big);
  char rest[4];
  // The trailing bytes are still in the buffer, so the archive read no further than the end of the
  // string.
  ASSERT_EQ(stream.rdbuf()->sgetn(rest, 4), 4);
  EXPECT_EQ(std::string(rest, 4), "rest");

  NonSeekableBuffer hostile(Bytes().u64(uint64_t{1} << 60).append("abc"));
  std::istream hostileStream(&hostile);
  BoundedBinaryInputArchive hostileArchive(hostileStream);
  // With no known size, the count is checked by reading, and the message reports the 3 bytes found
  // before the stream ended.
  EXPECT_EQ(messageOf([&] { hostileArchive(read); }),
            "Serialized data claims 1152921504606846976 elements of at least 1 byte each, but "
            "the stream ended after 3 more bytes.");
}

// --- Portable binary --------------------------------------------------------

struct Mixed {
  uint32_t small = 0;
  int64_t large = 0;
  float real = 0;
  std::vector<uint32_t> numbers;
  std::string text;

  template <class Archive>
  void serialize(Archive& archive) {
    archive(small, large, real, numbers, text);
  }
};

TEST(BoundedPortableBinaryInputArchiveTest, ReadsBothByteOrders) {
  Mixed value;
  value.small = 0x01020304;
  value.large = -2;
  value.real = 1.25F;
  value.numbers = {1, 0xAABBCCDD};
  value.text = "portable";
  // Both byte orders are read back by the same bounded archive, which is built without options, so
  // it must take the order from the data itself.
  for (auto order : {cereal::PortableBinaryOutputArchive::Options::LittleEndian(),
                     cereal::PortableBinaryOutputArchive::Options::BigEndian()}) {
    std::ostringstream output;
    {
      cereal::PortableBinaryOutputArchive archive(output, order);
      archive(value);
    }
    std::istringstream input(output.str());
    BoundedPortableBinaryInputArchive archive(input);
    Mixed read;
    archive(read);
    EXPECT_EQ(read.small, value.small);
    EXPECT_EQ(read.large, value.large);
    EXPECT_EQ(read.real, value.real);
    EXPECT_EQ(read.numbers, value.numbers);
    EXPECT_EQ(read.text, value.text);
  }
}

TEST(BoundedPortableBinaryInputArchiveTest, HostileInput) {
  auto read = [](const std::string& bytes) {
    std::istringstream input(bytes);
    BoundedPortableBinaryInputArchive archive(input);
    std::vector<uint64_t> values;
    archive(values);
  };
  // The leading byte is the byte order flag. After it, the oversized count is refused just as it
  // is in plain binary.
  EXPECT_THAT(messageOf([&] { read(Bytes().u8(1).u64(uint64_t{1} << 60)); }),
              HasSubstr("claims 1152921504606846976 elements"));
  // A flag byte that is not an accepted order is rejected, and the message quotes its value.
  EXPECT_EQ(messageOf([&] { read(Bytes().u8(7)); }),
            "Invalid byte order flag 7 at the start of portable binary data.");
  // Empty input already fails when reading the 1-byte flag.
  EXPECT_THAT(messageOf([&] { read(""); }), HasSubstr("Failed to read 1 bytes"));
}

}  // namespace
}  // namespace velmora::serialization
