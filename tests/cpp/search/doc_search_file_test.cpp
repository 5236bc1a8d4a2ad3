/*
 * Tests the on-disk form of PyDocSearch. Fixture::bytes assembles a small index field by field,
 * and readBytes loads it through a temporary file. The loaded index is queried, written back and
 * compared byte for byte, and copies with one field spoilt must be refused with a message naming
 * that field. Other tests cut the stream short or inflate a count, compare the header an empty
 * index writes against expected bytes, and check that a real index read back under a different
 * global seed answers exactly like the one that was written. The fields must be emitted in the
 * exact order the reader consumes them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "dense_test_support.hpp"
#include "module/seeding.hpp"
#include "search/doc_search.hpp"
#include "support/bytes.hpp"
#include "support/test_support.hpp"

namespace velmora::search::python {
namespace {

using testing::denseBatch;
using testing::randomRows;
using velmora::testing::Bytes;
using velmora::testing::TempFile;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The bytes of a little index written by hand: two dimensions, centroids
// (1, 0) and (0, 1), a FastSRP of one table of one bit whose only bin sums
// both inputs with sign +1 (so a vector hashes to 1 exactly when x + y < 0),
// document "a" of vector (1, 1) filed under both centroids and "b" of
// (-1, -1) filed under centroid 0. Each field can be spoilt for the refusal
// cases.
struct Fixture {
  // Must equal srpInputDim and the centroid width; the value 0 is refused as "must be positive".
  uint32_t denseDim = 2;
  // Two here, equal to numCentroids; the refusal case with 1 shows the reader checks this count
  // against the rest of the file.
  uint32_t nprobe = 2;
  // Must be 1 because the two documents hold internal ids 0 and 1; 0 is refused.
  uint32_t largest = 1;
  uint32_t numCentroids = 2;
  // A zero flag leaves no sketch array behind it and is refused as "no sketch array".
  uint8_t arrayPresent = 1;
  // Each sketch holds one vector, so a limit of 0 is refused while 255 passes.
  uint8_t maxDocSize = 255;
  // The high bit makes bytes() write the type name after the id; the value 0 skips the whole hash
  // function block.
  uint32_t hashTypeId = 0x80000001;
  std::string hashTypeName = "velmora::hashing::FastSRP";
  // srpInputDim times srpPermutations sets the entry count of each FastSRP array, here 2 * 4 = 8.
  uint32_t srpInputDim = 2;
  uint32_t srpPermutations = 4;
  uint8_t sketchPresent = 1;
  // Matches the FastSRP range of 2 written in bytes(); the bytes of a sketch depend on it.
  uint32_t sketchRange = 2;
  // One table of range 2 takes 1 * (2 + 1) = 3 offset bytes, so the vector numbers begin at byte
  // 3.
  uint64_t idsOffset = 3;
  // Offsets 0, 1, 1 for buckets 0 and 1, then the one vector number; 3 + 1 = 4 bytes in all.
  std::vector<uint8_t> sketchA = {0, 1, 1, 0};  // hash 0 holds vector 0
  std::vector<uint8_t> sketchB = {0, 0, 1, 0};  // hash 1 holds vector 0
  // One entry per possible collision count, 0 through the single table, so two entries.
  std::vector<float> similarity = {0.0F, 1.0F};
  // Only the two dimensions written change; the four values written after them stay, so changing
  // one dimension makes the matrix disagree with its data.
  int64_t rows = 2;
  int64_t columns = 2;
  // Internal ids per centroid: a (0) under both centroids, b (1) under centroid 0 only.
  std::vector<std::vector<uint32_t>> lists = {{0, 1}, {0}};
  std::vector<std::pair<std::string, std::string>> texts = {{"a", "text a"}, {"b", "text b"}};
  // Must agree with docIds, which lists the document ids in internal-id order.
  std::vector<std::pair<std::string, uint32_t>> internalIds = {{"a", 0}, {"b", 1}};
  std::vector<std::string> docIds = {"a", "b"};

  // Writes the header, then the hash function, sketches, similarity table, centroid matrix,
  // centroid lists, texts, id map and internal-id list, in that order.
  std::string bytes() const {
    Bytes out;
    out.u32(denseDim).u32(nprobe).u32(largest).u32(numCentroids).u8(arrayPresent).u8(maxDocSize);
    out.u32(hashTypeId);
    if (hashTypeId & 0x80000000u) {
      out.str(hashTypeName);
    }
    // A zero id writes no hash function at all, which is how the "no hash function" case is built.
    if (hashTypeId != 0) {
      // FastSRP: tables, range, bits per table, hashes, log2 hashes, input
      // dimension, bin size, permutations, drawn value, then its arrays.
      const uint32_t entries = srpInputDim * srpPermutations;
      // The range of 2 must equal sketchRange, and the input dimension must equal denseDim, or the
      // reader refuses the file.
      out.u8(1).u32(1).u32(2).u32(1).u32(1).u32(0).u32(srpInputDim).u32(8).u32(srpPermutations)
          .u32(12345);
      // Each array is written as a 64-bit entry count followed by its entries.
      out.u64(entries);
      for (uint32_t e = 0; e < entries; e++) {
        out.u32(e < 2 ? 0 : 1);  // the first permutation's two inputs form bin 0
      }
      out.u64(entries);
      for (uint32_t e = 0; e < entries; e++) {
        out.u32(e % 8);
      }
      out.u64(entries);
      for (uint32_t e = 0; e < entries; e++) {
        out.u8(1);
      }
    }
    // Two sketches, one per document, in internal-id order.
    out.u64(2);
    for (const auto* data : {&sketchA, &sketchB}) {
      // Both sketches get the same field values, so a spoilt field is seen first on sketch 0; only
      // the data vectors differ.
      out.u8(sketchPresent).u32(sketchRange).u8(1).u32(1).u64(idsOffset).u64(data->size());
      for (uint8_t byte : *data) {
        out.u8(byte);
      }
    }
    out.u64(similarity.size());
    for (float value : similarity) {
      out.f32(value);
    }
    // Dimensions as 64-bit values, then the four values row by row.
    out.u64(static_cast<uint64_t>(rows)).u64(static_cast<uint64_t>(columns));
    out.f32(1).f32(0).f32(0).f32(1);
    out.u64(lists.size());
    for (const auto& list : lists) {
      out.u64(list.size());
      for (uint32_t id : list) {
        out.u32(id);
      }
    }
    // Texts, the document-to-internal id map and the internal-to-document list come last; the
    // round-trip test leaves these sections out of its byte comparison.
    out.u64(texts.size());
    for (const auto& [id, text] : texts) {
      out.str(id).str(text);
    }
    out.u64(internalIds.size());
    for (const auto& [id, internal] : internalIds) {
      out.str(id).u32(internal);
    }
    out.u64(docIds.size());
    for (const auto& id : docIds) {
      out.str(id);
    }
    return out.bytes();
  }
};

// The TempFile is removed on return; the index has already been read from it, and the tests go on
// using it after that.
std::unique_ptr<PyDocSearch> readBytes(const std::string& bytes) {
  TempFile file(bytes);
  return PyDocSearch::deserializeFromFile(file.path());
}

// Query (1, 1) sums to 2, so it hashes to bin 0 like a's vector and a ranks first; (-1, -2) sums
// to -3, hashes to bin 1 and puts b first. Both centroids are probed in each case.
TEST(DocSearchFileTest, HandBuiltFileAnswersQueries) {
  auto index = readBytes(Fixture().bytes());
  EXPECT_EQ(index->numDocuments(), 2U);
  EXPECT_EQ(index->largestInternalId(), 1U);
  EXPECT_EQ(index->getDocument("b"), "text b");
  EXPECT_EQ(index->query(denseBatch({{1, 1}}), 2, 10), (Pairs{{"a", "text a"}, {"b", "text b"}}));
  EXPECT_EQ(index->query(denseBatch({{-1, -2}}), 2, 10),
            (Pairs{{"b", "text b"}, {"a", "text a"}}));
  // Probing only centroid 1 reaches only a, even though the query is b's own vector.
  EXPECT_EQ(index->queryWithCentroids(denseBatch({{-1, -1}}), {1}, 2, 10),
            (Pairs{{"a", "text a"}}));

  // Written back, the file holds the same bytes apart from the order of the
  // hash maps' entries (read here in the order written).
  TempFile copy;
  index->serializeToFile(copy.path());
  const std::string written = copy.read();
  const std::string original = Fixture().bytes();
  // The whole file must keep its size, maps included.
  ASSERT_EQ(written.size(), original.size());
  // Texts take 8 + 2 * (8 + 1 + 8 + 6) = 54 bytes, the id map 8 + 2 * (8 + 1 + 4) = 34 and the id
  // list 8 + 2 * (8 + 1) = 26, reading each string as an 8-byte length plus its characters.
  // Everything before these 114 bytes must match.
  const size_t mapsStart = original.size() - (8 + 2 * (8 + 1 + 8 + 6)) - (8 + 2 * (8 + 1 + 4)) -
                           (8 + 2 * (8 + 1));
  EXPECT_EQ(written.substr(0, mapsStart), original.substr(0, mapsStart));
}

TEST(DocSearchFileTest, SpoiltFilesAreRefused) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> spoil;
    std::string message;  // a part of the message; empty: any runtime_error
  };
  // Each spoil changes as few fields as it takes to leave exactly one fault, so the message it
  // expects names that fault.
  const std::vector<Case> cases = {
      {"sketch length disagrees with its parameters",
       [](Fixture& f) { f.sketchB = {0, 0, 1, 0, 0}; }, "a sketch holds 5 bytes"},
      {"sketch range differs from the hash function's",
       [](Fixture& f) {
         // Range 3 needs an ids offset of 1 * (3 + 1) = 4 and 4 + 1 = 5 bytes, so the only fault
         // left is the disagreement with the hash function's range of 2.
         f.sketchRange = 3;
         f.idsOffset = 4;
         f.sketchA = {0, 1, 1, 1, 0};
         f.sketchB = {0, 1, 1, 1, 0};
       },
       "sketch 0 has 1 tables of range 3"},
      {"ids offset", [](Fixture& f) { f.idsOffset = 2; }, "ids begin at 2 instead of 3"},
      {"offsets do not end at the vector count", [](Fixture& f) { f.sketchA = {0, 1, 0, 0}; },
       "does not cover its 1 vectors"},
      {"vector number beyond the sketch", [](Fixture& f) { f.sketchB = {0, 0, 1, 1}; },
       "lists vector 1 of 1"},
      {"more vectors than the size limit", [](Fixture& f) { f.maxDocSize = 0; },
       "more than the 0 allowed"},
      {"sketch absent", [](Fixture& f) { f.sketchPresent = 0; }, "sketch 0 is missing"},
      {"sketch array absent", [](Fixture& f) { f.arrayPresent = 0; }, "no sketch array"},
      {"hash function absent", [](Fixture& f) { f.hashTypeId = 0; }, "no hash function"},
      {"unregistered hash function", [](Fixture& f) { f.hashTypeName = "velmora::Nothing"; }, ""},
      {"hash function over another width",
       [](Fixture& f) {
         // Four inputs times two permutations keeps the 8 entries per array, so the only fault
         // left is the width against denseDim 2.
         f.srpInputDim = 4;
         f.srpPermutations = 2;
       },
       "reads 4 values, but the dense dimension is 2"},
      {"similarity table size", [](Fixture& f) { f.similarity = {0, 0.5F, 1}; },
       "similarity table has 3 entries instead of 2"},
      {"centroid matrix rows", [](Fixture& f) { f.rows = 1; }, "centroid matrix is 1 by 2"},
      {"centroid list count", [](Fixture& f) { f.lists = {{0, 1}}; }, "1 centroid lists"},
      {"internal id beyond the documents", [](Fixture& f) { f.lists = {{0, 2}, {0}}; },
       "centroid 0 lists internal id 2"},
      {"largest internal id", [](Fixture& f) { f.largest = 0; }, "largest internal id 0"},
      {"probe count", [](Fixture& f) { f.nprobe = 1; }, "probes 1 centroids"},
      {"maps disagree", [](Fixture& f) { f.internalIds = {{"a", 0}, {"b", 0}}; },
       "document maps disagree"},
      {"missing text", [](Fixture& f) { f.texts = {{"a", "text a"}}; },
       "1 texts, 2 internal ids and 2 document ids for 2 sketches"},
      {"repeated id", [](Fixture& f) { f.texts = {{"a", "x"}, {"a", "y"}}; }, "appears twice"},
      {"no dense dimension", [](Fixture& f) { f.denseDim = 0; }, "must be positive"},
  };
  // A fresh Fixture for each case, so spoils never add up.
  for (const Case& c : cases) {
    Fixture fixture;
    c.spoil(fixture);
    const std::string message =
        velmora::testing::messageOf([&] { readBytes(fixture.bytes()); });
    if (c.message.empty()) {
      // An empty expected message accepts any thrown message; "<no exception>" is what the check
      // treats as no exception thrown.
      EXPECT_NE(message, "<no exception>") << c.name;
    } else {
      // Every specific refusal carries the common prefix as well as its own words.
      EXPECT_NE(message.find("Invalid saved document index: "), std::string::npos) << c.name;
      EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
    }
  }
}

TEST(DocSearchFileTest, ShortOrOverclaimingFilesFailBeforeAllocating) {
  const std::string bytes = Fixture().bytes();
  // Cuts inside the first field, within the header area, at half, and one byte short must all
  // throw.
  for (size_t cut : {size_t{3}, size_t{40}, bytes.size() / 2, bytes.size() - 1}) {
    EXPECT_THROW(readBytes(bytes.substr(0, cut)), std::runtime_error) << cut;
  }
  // A sketch count of 2^60 with a few bytes behind it.
  Fixture fixture;
  std::string huge = fixture.bytes();
  // The sketch count followed by the first sketch's present flag and range locates the count in
  // the stream.
  const std::string sketchCount = Bytes().u64(2).u8(1).u32(2).bytes();
  const size_t at = huge.find(sketchCount);
  ASSERT_NE(at, std::string::npos);
  // Only the 8 count bytes are replaced, so the claim of 2^60 sketches has just the rest of the
  // file behind it and must be refused by the "Serialized data claims" message.
  huge.replace(at, 8, Bytes().u64(uint64_t{1} << 60).bytes());
  EXPECT_NE(velmora::testing::messageOf([&] { readBytes(huge); }).find("Serialized data claims"),
            std::string::npos);
  EXPECT_THROW(PyDocSearch::deserializeFromFile("/nonexistent/velmora/index"),
               std::runtime_error);
}

// The header shows the constructor's arguments as 4 bits per table, 8 tables and dense dimension
// 2: the range is 2^4 = 16, and there are 4 * 8 = 32 hashes.
TEST(DocSearchFileTest, HeaderOfAnEmptyIndex) {
  // One centroid (1, 0), 4 bits per table, 8 tables, 2 dimensions.
  PyDocSearch index(4, 8, 2, {{1.0F, 0.0F}});
  TempFile file;
  index.serializeToFile(file.path());
  const std::string bytes = file.read();
  const std::string header = Bytes()
                                 .u32(2)     // dense dimension
                                 .u32(1)     // centroids probed per vector
                                 .u32(0)     // largest internal id
                                 .u32(1)     // centroids
                                 .u8(1)      // sketch array present
                                 .u8(255)    // most vectors per sketch
                                 .u32(0x80000001)
                                 .str("velmora::hashing::FastSRP")
                                 .u8(1)      // hash function present
                                 .u32(8)     // tables
                                 .u32(16)    // range
                                 .u32(4)     // bits per table
                                 .u32(32)    // hashes
                                 .u32(5)     // log2 of the hashes
                                 .u32(2)     // input dimension
                                 .u32(8)     // bin size
                                 .u32(128)   // permutations
                                 .bytes();
  // A single centroid gives one probe per vector, as the constructor checks in doc_search_test
  // also show.
  EXPECT_EQ(bytes.substr(0, header.size()), header);

  // After the FastSRP's drawn value and arrays (2 * 128 entries each): no
  // sketches, the similarity table, the centroid, one empty list, no entries.
  Bytes tail;
  // No sketches, then tables + 1 = 9 similarity entries.
  tail.u64(0).u64(9);
  for (uint32_t c = 0; c <= 8; c++) {
    // Entry c is (c / 8)^(1/4); c = 8 gives 1 and c = 0 is written as 0. The same exp-of-log form
    // is used so the floats match bit for bit.
    tail.f32(c == 0 ? 0.0F : std::exp(std::log(static_cast<float>(c) / 8.0F) / 4.0F));
  }
  // The matrix is 2 by 1 (dense dimension, then centroids) with values 1, 0; then one list of size
  // 0, and zero texts, id map entries and internal ids.
  tail.u64(2).u64(1).f32(1).f32(0).u64(1).u64(0).u64(0).u64(0).u64(0);
  // The drawn value (4 bytes), two 32-bit arrays of 2 * 128 = 256 entries, each with an 8-byte
  // count, and one byte array of 256 entries with its count.
  const size_t arrays = 4 + (8 + 256 * 4) * 2 + 8 + 256;
  ASSERT_EQ(bytes.size(), header.size() + arrays + tail.bytes().size());
  EXPECT_EQ(bytes.substr(header.size() + arrays), tail.bytes());
}

TEST(DocSearchFileTest, ReadIndexAnswersAsTheWrittenOneWhateverTheSeed) {
  std::mt19937 generator(9);
  const uint32_t dim = 24;
  // The constructor draws its hash seed from the global stream; reading under seed 2 must still
  // reproduce seed 1's answers, so the read hash function cannot depend on the current seed.
  seeding::setGlobalSeed(1);
  PyDocSearch index(3, 16, dim, randomRows(6, dim, generator));
  std::vector<std::vector<std::vector<float>>> documents;
  for (uint32_t d = 0; d < 30; d++) {
    documents.push_back(randomRows(4, dim, generator));
    // Document d3 has empty text, so the test can tell a stored empty text from a missing
    // document.
    index.addDocument("d" + std::to_string(d), d == 3 ? "" : "t" + std::to_string(d),
                      denseBatch(documents.back()));
  }
  TempFile file;
  index.serializeToFile(file.path());
  seeding::setGlobalSeed(2);
  auto read = PyDocSearch::deserializeFromFile(file.path());
  EXPECT_EQ(read->getDocument("d3"), "");
  for (uint32_t d = 0; d < 30; d += 3) {
    const auto query = denseBatch(documents[d]);
    EXPECT_EQ(read->query(query, 5, 8192), index.query(query, 5, 8192)) << d;
    // Raw sketch scores for internal ids 0, 1, 2 and d must match as well, not only the ranked
    // answers.
    EXPECT_EQ(read->docSketches().getDocumentScores(query, {0, 1, 2, d}),
              index.docSketches().getDocumentScores(query, {0, 1, 2, d}));
  }
  // The read index keeps growing like the written one.
  const auto extra = denseBatch(randomRows(4, dim, generator));
  // The same addition to both must give the same internal id and sketch, so later queries still
  // agree.
  index.addDocument("new", "n", extra);
  read->addDocument("new", "n", extra);
  EXPECT_EQ(read->query(extra, 3, 8192), index.query(extra, 3, 8192));

  // A save that cannot be written leaves the earlier file as it was.
  const std::string before = file.read();
  // A path inside a regular file cannot be created, so the save throws and must leave the existing
  // file untouched.
  EXPECT_THROW(index.serializeToFile(file.path() + "/inside"), std::runtime_error);
  EXPECT_EQ(file.read(), before);
}

}  // namespace
}  // namespace velmora::search::python
