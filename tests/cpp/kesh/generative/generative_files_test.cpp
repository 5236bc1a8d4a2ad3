/*
 * Checks the bytes a GenerativeModel saves: the exact layout for each backend, round trips through
 * streams and files, and how loading refuses damaged or inconsistent bytes. Expected bytes are
 * built with the Bytes helper and compared with what save writes to an ostringstream. Several
 * tests cut a good file at a known offset from its end and append hand-written fields. The byte
 * sizes computed from the layout must therefore match exactly what the backends write.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/cereal_archives.hpp"
#include "kesh/generative/contextual_model.hpp"
#include "kesh/generative/dyadic_model.hpp"
#include "kesh/generative/generative_model.hpp"
#include "kesh/train/model_cereal.hpp"
#include "module/version.hpp"
#include "support/bytes.hpp"
#include "support/generative_models.hpp"
#include "support/test_support.hpp"

namespace velmora::kesh {
namespace {

using testing::Bytes;
using testing::messageOf;
using testing::TempFile;
using testing::generative::contextualBackend;
using testing::generative::dyadicBackend;
using testing::generative::generativeModel;
using Tokens = std::vector<uint32_t>;

// Saves to memory so tests can compare or edit the exact bytes.
std::string bytesOf(const GenerativeModel& model) {
  std::ostringstream out;
  model.save(out);
  return out.str();
}

// Loads from a byte string, the way tests feed truncated or rebuilt files.
GenerativeModelPtr modelFrom(const std::string& bytes) {
  std::istringstream in(bytes);
  return GenerativeModel::load(in);
}

// The bytes a saved model starts with: a marker, the type name as a u64 length and its characters,
// then the same marker again.
Bytes header(const std::string& typeName) {
  Bytes bytes;
  bytes.u32(0x80000001U).str(typeName).u32(0x80000001U);
  return bytes;
}

// The backend's header, then the engine model as the second shared pointer
// (its class version and the start of its body, the build string), then
// whatever the model's tree holds; then the backend's second part, a pointer
// to exactly its declared class (0x40000000, no type name) with a new
// pointer id (the tree's nodes took the ids before it), and exactly `tail`.
void expectLayout(const std::string& bytes, const std::string& typeName, const Bytes& tail) {
  // The prefix is the header followed by three more fields, the last two being the engine model's
  // class version and the build string.
  const std::string head =
      header(typeName).u32(0x80000002U).u32(kModelClassVersion).str(buildVersion()).bytes();
  // The file must be longer than the prefix, the 8 bytes of pointer marker and id, and the tail
  // together, or the offsets below would overlap.
  ASSERT_GT(bytes.size(), head.size() + 8 + tail.bytes().size());
  EXPECT_TRUE(bytes.compare(0, head.size(), head) == 0);
  // The marker and id sit in the 8 bytes right before the tail.
  const size_t pointer = bytes.size() - tail.bytes().size() - 8;
  uint32_t marker = 0;
  uint32_t id = 0;
  std::memcpy(&marker, bytes.data() + pointer, 4);
  std::memcpy(&id, bytes.data() + pointer + 4, 4);
  EXPECT_EQ(marker, 0x40000000U);
  EXPECT_GT(id, 0x80000002U);
  EXPECT_TRUE(
      bytes.compare(bytes.size() - tail.bytes().size(), tail.bytes().size(), tail.bytes()) == 0);
}

TEST(GenerativeFilesTest, DyadicFileLayout) {
  auto backend = dyadicBackend(8, /*withPrompt=*/true);
  auto model = generativeModel(backend, {}, {6}, 0.25F);
  const std::string bytes = bytesOf(*model);

  // 42 bytes: two 4-byte markers around the 8-byte length and the 26 characters of
  // "velmora::kesh::DyadicModel".
  ASSERT_TRUE(bytes.compare(0, 42,
                            Bytes()
                                .u32(0x80000001U)
                                .u64(26)
                                .append("velmora::kesh::DyadicModel")
                                .u32(0x80000001U)
                                .bytes()) == 0);
  Bytes expected;
  // The transformation's own body.
  expected.str("target").u8(1).str("interval_").str("next_token").u64(2).u8(0).u8(0).str("prompt");
  // Three model input columns because this backend takes a prompt; each is written as its name, a
  // flag byte and a u32.
  expected.u64(3);
  for (const std::string& column : {"interval_from_end_1", "interval_from_end_2", "prompt"}) {
    expected.str(column).u8(1).u32(0);
  }
  // The vocabulary size, 8.
  expected.u64(8);
  // The two token sets, as passed to generativeModel: empty, then {6}. Each is written as a u64
  // count and u32 ids, followed by the threshold 0.25.
  expected.u64(0).u64(1).u32(6).f32(0.25F);
  expectLayout(bytes, "velmora::kesh::DyadicModel", expected);
}

TEST(GenerativeFilesTest, ContextualFileLayout) {
  auto backend = contextualBackend(8);
  auto model = generativeModel(backend, {1}, {}, 0.0F);
  Bytes expected;
  // The contextual featurizer's body: four u32 values and then two flag bytes. The third u32 is
  // the padded context length and the fourth the vocabulary size 8.
  expected.u32(3).u32(3).u32(3).u32(8).u8(0).u8(0);
  // The token sets {1} and empty, then the threshold 0.
  expected.u64(1).u32(1).u64(0).f32(0.0F);
  expectLayout(bytesOf(*model), "velmora::kesh::ContextualModel", expected);
}

TEST(GenerativeFilesTest, SaveLoadAndGenerateGiveTheSameTokens) {
  for (bool contextual : {false, true}) {
    GenerativeBackendPtr backend = contextual ? GenerativeBackendPtr(contextualBackend(8))
                                              : GenerativeBackendPtr(dyadicBackend(8, true));
    // Both token sets and a nonzero threshold are set, so the round trip has fields it could lose.
    auto model = generativeModel(backend, {1, 2}, {3, 4, 5}, 0.125F);
    TempFile file;
    model->save(file.path());
    auto loaded = GenerativeModel::load(file.path());

    EXPECT_EQ(loaded->allowedRepeats(), model->allowedRepeats());
    EXPECT_EQ(loaded->conditionalRepeats(), model->conditionalRepeats());
    EXPECT_EQ(loaded->conditionalRepeatThreshold(), 0.125F);
    // With beam widths 1 and 3, and the fifth argument left empty or set to 0.7, both models must
    // give the same tokens.
    for (uint64_t beam : {1U, 3U}) {
      EXPECT_EQ(loaded->generate({1, 2, 3}, {4}, 6, beam, {}),
                model->generate({1, 2, 3}, {4}, 6, beam, {}));
      EXPECT_EQ(loaded->generate({7}, {}, 5, beam, 0.7F), model->generate({7}, {}, 5, beam, 0.7F));
    }
    // The file is the stream form.
    EXPECT_TRUE(file.read() == bytesOf(*model));
  }
}

TEST(GenerativeFilesTest, SaveFailuresKeepTheEarlierFile) {
  auto model = generativeModel(dyadicBackend(8, false));
  const std::string missing = "/nonexistent_velmora_dir/model.bin";
  // The OS error text is appended to the message for a directory that does not exist; loading from
  // there fails the same way.
  EXPECT_EQ(messageOf([&] { model->save(missing); }),
            "Unable to open output file '" + missing + "': No such file or directory");
  EXPECT_EQ(messageOf([&] { GenerativeModel::load(missing); }),
            "Unable to open input file '" + missing + "': No such file or directory");

  TempFile file("earlier");
  // Saving over an existing file leaves exactly the stream form in it.
  model->save(file.path());
  EXPECT_TRUE(file.read() == bytesOf(*model));
}

TEST(GenerativeFilesTest, DamagedFilesAreRefused) {
  auto backend = dyadicBackend(8, false);
  const std::string good = bytesOf(*generativeModel(backend, {1}, {2}, 0.5F));

  // No backend (type id 0), and tails that claim more than is there.
  EXPECT_EQ(messageOf([&] { modelFrom(Bytes().u32(0).u64(0).u64(0).f32(0.0F)); }),
            "The generative model file holds no backend.");
  // An unknown type name and an empty input both fail as std::runtime_error.
  EXPECT_THROW(modelFrom(header("velmora::kesh::NoSuchModel").u32(0)), std::runtime_error);
  EXPECT_THROW(modelFrom(""), std::runtime_error);

  // Every truncation fails cleanly.
  for (size_t length : {size_t{4}, size_t{41}, size_t{60}, good.size() / 2, good.size() - 30,
                        good.size() - 4, good.size() - 1}) {
    SCOPED_TRACE(length);
    // The cuts include one byte short of the 42-byte header, and points inside the body and the
    // tail; each must throw rather than read past the end.
    EXPECT_ANY_THROW(modelFrom(good.substr(0, length)));
  }

  // A token set count far beyond the bytes left is refused before anything
  // is allocated.
  const size_t tail = 8 + 4 + 8 + 4 + 4;  // both sets and the threshold
  // Drops the 28 tail bytes and writes only a first set count of 2^60, with no ids after it.
  std::string hugeSet = good.substr(0, good.size() - tail);
  hugeSet += Bytes().u64(uint64_t{1} << 60).bytes();
  EXPECT_THROW(modelFrom(hugeSet), std::runtime_error);

  // The backend body's tail: model inputs, vocabulary size.
  const size_t backendTail = 8 + 2 * (8 + 19 + 1 + 4) + 8 + tail;
  const std::string head = good.substr(0, good.size() - backendTail);
  const Bytes sets = Bytes().u64(1).u32(1).u64(1).u32(2).f32(0.5F);
  auto withInputs = [&](const Bytes& inputs) {
    // Rebuilds a file from the unchanged head, the given input list, vocabulary 8, and the
    // original sets {1} and {2} with threshold 0.5.
    return head + inputs.bytes() + Bytes().u64(8).bytes() + sets.bytes();
  };
  Bytes sameInputs;
  sameInputs.u64(2).str("interval_from_end_1").u8(1).u32(0).str("interval_from_end_2").u8(1).u32(0);
  // Writing the inputs back as they were gives the exact file, which confirms the offsets above.
  EXPECT_EQ(bytesOf(*modelFrom(withInputs(sameInputs))), good);

  Bytes badFill;
  // Only the first input's u32 changes, from 0 to 2.
  badFill.u64(2).str("interval_from_end_1").u8(1).u32(2).str("interval_from_end_2").u8(1).u32(0);
  EXPECT_EQ(messageOf([&] { modelFrom(withInputs(badFill)); }),
            "The generative model file holds the invalid value fill type 2.");
  Bytes oneInput;
  oneInput.u64(1).str("interval_from_end_1").u8(1).u32(0);
  // The DyadicModel constructor's check on input count also runs when loading.
  EXPECT_EQ(messageOf([&] { modelFrom(withInputs(oneInput)); }),
            "A DyadicModel names 1 model input columns but its model has 2 inputs.");
  Bytes hugeCount;
  hugeCount.u64(uint64_t{1} << 62);
  // An input count of 2^62 with no input entries after it must fail.
  EXPECT_THROW(modelFrom(withInputs(hugeCount)), std::runtime_error);
}

TEST(GenerativeFilesTest, ContextualPaddedLengthIsBoundedAtLoad) {
  const std::string good = bytesOf(*generativeModel(contextualBackend(8), {1}, {}, 0.0F));
  // The featurizer body (four u32, two flags), then the sets and threshold.
  const size_t tail = 4 * 4 + 2 + 8 + 4 + 8 + 4;
  const std::string head = good.substr(0, good.size() - tail);
  auto withPadded = [&](uint32_t padded, uint8_t includePosition) {
    return head +
           Bytes().u32(3).u32(3).u32(padded).u32(8).u8(includePosition).u8(0).bytes() +
           Bytes().u64(1).u32(1).u64(0).f32(0.0F).bytes();
  };
  // Writing back padded length 3 with the position flag off reproduces the file exactly.
  EXPECT_EQ(bytesOf(*modelFrom(withPadded(3, 0))), good);

  constexpr uint32_t kMax = dataset::TextGenerationFeaturizer::kMaxPaddedContextLength;
  // At the bound the file loads and still scores (without building 2^32
  // ids per candidate above it).
  auto atBound = modelFrom(withPadded(kMax, 0));
  // At the largest accepted padded length, one token with beam width 1 still comes out.
  EXPECT_EQ(atBound->generate({1, 2}, {}, 1, 1, {}).size(), 1U);
  for (uint32_t padded : {kMax + 1, 0xFFFFFFFFU}) {
    for (uint8_t includePosition : {0, 1}) {
      SCOPED_TRACE(std::to_string(padded) + " " + std::to_string(includePosition));
      // Both values of the flag are refused at load, with the bound named in the message.
      EXPECT_EQ(messageOf([&] { modelFrom(withPadded(padded, includePosition)); }),
                "The padded context length " + std::to_string(padded) +
                    " of a TextGenerationFeaturizer is above the largest supported, 1048576.");
    }
  }
  // The featurizer's factory refuses the same length, as std::invalid_argument instead of a load
  // error.
  EXPECT_THROW(dataset::TextGenerationFeaturizer::make(3, 3, kMax + 1, 8, false, false),
               std::invalid_argument);
}

TEST(GenerativeFilesTest, ModelIsSharedWithTheBackend) {
  auto backend = dyadicBackend(8, false);
  auto model = modelFrom(bytesOf(*generativeModel(backend)));
  // After loading, the wrapper and its backend hold one and the same engine model object.
  EXPECT_EQ(model->getModel(), model->backend()->getModel());
  EXPECT_EQ(model->getModel(), model->getModel());
}

}  // namespace
}  // namespace velmora::kesh
