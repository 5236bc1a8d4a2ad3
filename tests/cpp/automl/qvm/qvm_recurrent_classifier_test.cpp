/*
 * Tests the recurrent sequence classifier backend: the block arg-max helper's rules for ties, NaN
 * and infinities, and the loading of both saved forms. smallRecurrent builds a small backend and
 * featurises one row, so the target vocabulary exists before any predictions are compared. oldFile
 * writes a class-version-2 stream by hand, and saving the same backend through a QVMBackend
 * pointer must reproduce those bytes exactly. The archive-tree form is round-tripped through bytes
 * and checked for the target fields, the predictions and the vocabulary size, and for refusing a
 * stored max_length of zero.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/cereal_archives.hpp"
#include "archive/serialize.hpp"
#include "automl/qvm/qvm.hpp"
#include "automl/qvm/qvm_recurrent_classifier.hpp"
#include "kesh/train/model_cereal.hpp"
#include "module/version.hpp"
#include "support/test_support.hpp"

namespace velmora::automl::qvm {
namespace {

// Polymorphic name written into the hand-built stream; the byte comparison with the backend's own
// save only holds if it equals the name the backend is registered under.
constexpr const char* kRecurrentName = "velmora::automl::qvm::QVMRecurrentClassifier";
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Each case scans the half-open block [begin, end) and expects an index into the whole vector. For
// example, {5.0, 0.1, 0.3, 0.2} over 1..4 gives 2, not 0, because 5.0 lies outside the block, and
// not 1, because the index is absolute.
TEST(QVMRecurrentClassifierTest, BlockArgMaxIsDefinedForEveryActivation) {
  struct Case {
    std::vector<float> activations;
    uint32_t begin, end, expected;
  };
  const std::vector<Case> cases{
      {{0.1F, 0.9F, 0.9F, 0.2F}, 0, 4, 1},       // ties: the lowest neuron
      {{5.0F, 0.1F, 0.3F, 0.2F}, 1, 4, 2},       // only the block is scanned
      {{kNaN, kNaN, kNaN}, 0, 3, 0},             // nothing wins: the block's first
      {{0.0F, -kInf, -kInf, -kInf}, 1, 4, 1},    // likewise for -inf
      {{kNaN, -1.0F, kNaN, 2.0F}, 0, 4, 3},      // NaN never wins
      {{0.0F, 0.0F, kInf, kNaN}, 1, 4, 2},       // +inf does
  };
  for (const auto& c : cases) {
    auto vector = kesh::KeshVector::makeDenseVector(c.activations);
    // The streamed range names the failing case, since the cases have no other label.
    EXPECT_EQ(blockArgMax(vector, c.begin, c.end), c.expected) << c.begin << ".." << c.end;
  }
}

// max_length caps the target sequence at 3 tokens; the refusal test relies on 3 when it writes a
// target of 4. The small embedding and hash range keep the model cheap, and freeze_hash_tables
// false is checked after the archive round trip.
std::unique_ptr<QVMRecurrentClassifier> smallRecurrent(uint32_t max_length = 3) {
  // The target splits on spaces, which matches the "a b c d" row featurised below.
  auto target = std::make_shared<SequenceDataType>(4, ' ', max_length);
  ColumnDataTypes types{{"src", std::make_shared<TextDataType>()}, {"tgt", target}};
  ParameterMap options;
  options.set("embedding_dimension", uint32_t{8});
  options.set("freeze_hash_tables", false);
  TabularOptions tabular;
  tabular.feature_hash_range = 50;
  auto backend = std::make_unique<QVMRecurrentClassifier>(
      types, UserTemporalRelationships{}, "tgt", target, tabular, std::nullopt, options);
  // The target vocabulary comes with the first featurised rows.
  backend->recurrentFeaturizer()->featurizeInput({{"src", "x"}, {"tgt", "a b c d"}});
  return backend;
}

// The same three inputs serve every prediction comparison in this file; "z q" is the only one with
// two tokens.
const MapInputBatch kSamples{{{"src", "x"}}, {{"src", "y"}}, {{"src", "z q"}}};

// The sequences field is dereferenced without a check, so a backend that returns no sequences
// fails here.
std::vector<std::string> sequences(QVMBackend& backend) {
  return *backend.predictBatch(kSamples, false, false, std::nullopt).sequences;
}

// A class-version-2 file holding the recurrent body, laid out by hand: the
// backend's polymorphic record, validity byte, class version and build
// version, then target name, target, model, featurizer and freeze flag.
std::string oldFile(const QVMRecurrentClassifier& backend, uint32_t bodyVersion,
                    const std::shared_ptr<SequenceDataType>& target) {
  std::ostringstream out;
  {
    // The archive lives in its own scope, so every write is in out before str() reads it.
    cereal::BinaryOutputArchive archive(out);
    // File header that QVM::load reads first: class version 2 and the build version string.
    archive(uint32_t{2}, std::string(buildVersion()));
    // The first use of a polymorphic name is written as its registered id followed by the name
    // string.
    uint32_t id = archive.registerPolymorphicType(kRecurrentName);
    // bodyVersion is the value the tests vary: 1 loads, and 3 is refused with the compatibility
    // message.
    archive(id, std::string(kRecurrentName), uint8_t{1}, bodyVersion,
            std::string(buildVersion()));
    // The target is passed in separately, so a test can store a target that differs from the
    // backend's own.
    archive(backend.targetName(), target, backend.model(), backend.recurrentFeaturizer(),
            backend.freezeHashTables());
  }
  return out.str();
}

TEST(QVMRecurrentClassifierTest, OldBodyLoadsAndPredictsLikeTheModelItDescribes) {
  auto backend = smallRecurrent();
  auto expected = sequences(*backend);
  // Body version 1 with the backend's own target must load into a model that predicts the same
  // sequences.
  std::string bytes = oldFile(*backend, 1, backend->target());
  std::istringstream input(bytes);
  auto loaded = QVM::load(input);
  EXPECT_EQ(*loaded->predictBatch(kSamples, false, false, std::nullopt).sequences, expected);

  // Writing the backend in its old form gives exactly these bytes.
  std::ostringstream saved;
  {
    cereal::BinaryOutputArchive archive(saved);
    archive(uint32_t{2}, std::string(buildVersion()));
    // Moving the backend into a QVMBackend pointer makes cereal write the polymorphic record, as
    // the hand-built file does; backend is empty from here on.
    std::unique_ptr<QVMBackend> base = std::move(backend);
    archive(base);
  }
  // Byte equality shows that oldFile's layout is exactly what the backend's own save writes.
  EXPECT_EQ(saved.str(), bytes);
}

TEST(QVMRecurrentClassifierTest, OldTargetOfLengthZeroPredictsEmptySequences) {
  auto backend = smallRecurrent();
  auto zero = std::make_shared<SequenceDataType>(4, ' ', 3);
  // max_length is set to 0 after construction, so the file carries a zero-length target.
  zero->max_length = 0;
  std::istringstream input(oldFile(*backend, 1, zero));
  auto loaded = QVM::load(input);
  EXPECT_EQ(*loaded->predictBatch(kSamples, false, false, std::nullopt).sequences,
            (std::vector<std::string>{"", "", ""}));

  // A target longer than the model's blocks is refused.
  auto longer = std::make_shared<SequenceDataType>(4, ' ', 4);
  // A target of length 4 against a model built for length 3 throws invalid_argument during load.
  std::istringstream tooLong(oldFile(*backend, 1, longer));
  EXPECT_THROW(QVM::load(tooLong), std::invalid_argument);

  std::istringstream otherVersion(oldFile(*backend, 3, backend->target()));
  // rfind with position 0 can only match at the start, so comparing it with 0 checks that the
  // message begins with the compatibility text.
  EXPECT_EQ(testing::messageOf([&] { QVM::load(otherVersion); })
                .rfind("The model you are loading is not compatible with the current version", 0),
            0U);
}

// Serialises the archive tree and reads it back, so the tests see the tree a saved file would
// give.
ar::ArchivePtr throughBytes(const ar::ArchivePtr& archive) {
  std::stringstream bytes;
  ar::serialize(archive, bytes);
  return ar::deserialize(bytes);
}

TEST(QVMRecurrentClassifierTest, ArchiveFormKeepsTheTargetAndPredictions) {
  auto backend = smallRecurrent();
  auto archive = throughBytes(backend->toArchive(false));
  auto loaded = QVMBackend::fromArchive(*archive);
  // A reference dynamic_cast throws std::bad_cast if the loaded backend has another type, which
  // fails the test.
  auto& recurrent = dynamic_cast<QVMRecurrentClassifier&>(*loaded);
  EXPECT_EQ(recurrent.targetName(), "tgt");
  EXPECT_EQ(recurrent.target()->delimiter, ' ');
  EXPECT_EQ(recurrent.target()->max_length, 3U);
  EXPECT_FALSE(recurrent.freezeHashTables());
  EXPECT_EQ(sequences(*loaded), sequences(*backend));
  EXPECT_EQ(recurrent.recurrentFeaturizer()->vocab()->size(),
            backend->recurrentFeaturizer()->vocab()->size());

  // A stored max_length of 0 is refused.
  auto zero = throughBytes(backend->toArchive(false));
  // The new map copies every stored key except max_length and then sets that to 0, so only that
  // field differs from a valid archive.
  auto map = ar::Map::make();
  for (const std::string key : {"type", "model", "featurizer", "target_name", "target_delimiter",
                                "freeze_hash_tables"}) {
    map->set(key, zero->get(key));
  }
  map->set("max_length", ar::Value<uint64_t>::make(0));
  testing::expectThrowWithMessage<std::invalid_argument>(
      [&] { QVMBackend::fromArchive(*map); }, "Sequence max_length cannot be 0.");
}

}  // namespace
}  // namespace velmora::automl::qvm
