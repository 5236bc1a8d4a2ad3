/*
 * Tests the binned regression backend's two saved forms. smallRegression builds a small backend
 * over a text column, with a numeric target on 0..100 split into a given number of bins. oldFile
 * writes a class-version-2 stream by hand, optionally with a different binning, so that QVM::load
 * can be checked for matching predictions and byte-equal re-saving. It also checks that other body
 * versions and bin counts that differ from the model's output dimension are refused. The
 * archive-tree form is round-tripped and checked for predictions and mismatched dims, and
 * train_batch and clear_graph must throw.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/cereal_archives.hpp"
#include "archive/serialize.hpp"
#include "automl/qvm/qvm.hpp"
#include "automl/qvm/qvm_regression.hpp"
#include "kesh/train/model_cereal.hpp"
#include "module/version.hpp"
#include "support/test_support.hpp"

namespace velmora::automl::qvm {
namespace {

// Must equal the name the backend is registered under, or re-saving would not give the hand-built
// bytes.
constexpr const char* kRegressionName = "velmora::automl::qvm::QVMRegression";

// bins sets the number of regression bins over 0..100; with 10 bins each bin is 10 wide, which the
// centre check in the first test relies on.
std::unique_ptr<QVMRegression> smallRegression(uint32_t bins) {
  ColumnDataTypes types{{"text", std::make_shared<TextDataType>()},
                        {"y", std::make_shared<NumericalDataType>(std::make_pair(0.0, 100.0))}};
  ParameterMap options;
  options.set("embedding_dimension", uint32_t{8});
  TabularOptions tabular;
  tabular.feature_hash_range = 50;
  return std::make_unique<QVMRegression>(types, UserTemporalRelationships{}, "y",
                                         NumericalDataType({0.0, 100.0}), bins, tabular,
                                         std::nullopt, options);
}

// A class-version-2 file holding the regression body, laid out by hand: the
// file header, the backend's polymorphic record (first use of its name), the
// pointer's validity byte, the body's class version and build version string,
// then the model, featurizer and binning pointers in that order.
std::string oldFile(const QVMRegression& backend, uint32_t bodyVersion,
                    std::shared_ptr<data::RegressionBinning> binning = nullptr) {
  std::ostringstream out;
  {
    // The scope closes the archive before out.str() reads the bytes.
    cereal::BinaryOutputArchive archive(out);
    archive(uint32_t{2}, std::string(buildVersion()));
    uint32_t id = archive.registerPolymorphicType(kRegressionName);
    archive(id, std::string(kRegressionName), uint8_t{1}, bodyVersion,
            std::string(buildVersion()));
    // A given binning replaces the backend's own; the mismatch test passes one of 7 bins against a
    // model of 10 outputs.
    archive(backend.model(), backend.featurizer(),
            binning ? binning : backend.regressionBinning());
  }
  return out.str();
}

const MapInputBatch kSamples{{{"text", "low a"}}, {{"text", "high b"}}, {{"text", "zzz"}}};

TEST(QVMRegressionTest, OldBodyLoadsAndPredictsLikeTheModelItDescribes) {
  auto backend = smallRegression(10);
  // Body version 1 is the one accepted, so this stream must load.
  std::string bytes = oldFile(*backend, 1);
  std::istringstream input(bytes);
  auto loaded = QVM::load(input);
  auto expected = backend->predictBatch(kSamples, false, false, std::nullopt);
  auto got = loaded->predictBatch(kSamples, false, false, std::nullopt);
  // ASSERT stops the test before the values are dereferenced if either result has none.
  ASSERT_TRUE(expected.values && got.values);
  EXPECT_EQ(*got.values, *expected.values);
  // Each value is a bin centre: a prediction in the bin 20..30 is 25, and 25 % 10 is 5.
  for (float value : *got.values) {
    // Bin centres of width 10.
    EXPECT_EQ(static_cast<int>(value) % 10, 5) << value;
  }

  // Writing the backend in its old form gives exactly these bytes.
  std::ostringstream saved;
  {
    cereal::BinaryOutputArchive archive(saved);
    archive(uint32_t{2}, std::string(buildVersion()));
    // Saving through the base pointer writes the same polymorphic record that oldFile writes by
    // hand.
    std::unique_ptr<QVMBackend> base = std::move(backend);
    archive(base);
  }
  EXPECT_EQ(saved.str(), bytes);
}

TEST(QVMRegressionTest, OldBodiesOfOtherVersionsOrMismatchedBinsAreRefused) {
  auto backend = smallRegression(10);
  // Body version 2 is not accepted for this class.
  std::istringstream otherVersion(oldFile(*backend, 2));
  // rfind from position 0 returns 0 or npos, so not npos means the message starts with the
  // compatibility text.
  EXPECT_NE(testing::messageOf([&] { QVM::load(otherVersion); })
                .rfind("The model you are loading is not compatible with the current version", 0),
            std::string::npos);

  // Seven bins against a model built with 10 outputs, so the output dimension check must fail on
  // load.
  auto sevenBins =
      std::make_shared<data::RegressionBinning>("y", "__labels__", 0.0F, 100.0F, 7, 2);
  std::istringstream mismatch(oldFile(*backend, 1, sevenBins));
  testing::expectThrowWithMessage<std::invalid_argument>(
      [&] { QVM::load(mismatch); },
      "Invalid saved regression model: the model's output dimension does not match the number "
      "of bins.");
}

// The archive tree as it comes back from bytes.
ar::ArchivePtr throughBytes(const ar::ArchivePtr& archive) {
  std::stringstream bytes;
  ar::serialize(archive, bytes);
  return ar::deserialize(bytes);
}

TEST(QVMRegressionTest, ArchiveFormKeepsPredictionsAndRefusesWrongDims) {
  // 20 bins here, so the wrong-dims case below can pair this binning with a 10-output model.
  auto backend = smallRegression(20);
  auto archive = throughBytes(backend->toArchive(false));
  // The type tag is what fromArchive dispatches on to rebuild this backend.
  EXPECT_EQ(archive->getAs<std::string>("type"), "qvm_regression");
  auto loaded = QVMBackend::fromArchive(*archive);
  EXPECT_EQ(*loaded->predictBatch(kSamples, false, false, std::nullopt).values,
            *backend->predictBatch(kSamples, false, false, std::nullopt).values);
  // Predicting one sample is marked single and carries exactly one value.
  auto single = loaded->predict(kSamples[0], false, false, std::nullopt);
  EXPECT_TRUE(single.single);
  EXPECT_EQ(single.values->size(), 1U);

  // A model of 10 outputs with the binning of 20 bins.
  auto tenBins = smallRegression(10);
  // The map takes the model and featurizer of a 10-bin backend and the binning of the 20-bin one,
  // so only the dims disagree.
  auto other = ar::Map::make();
  other->set("type", ar::Value<std::string>::make("qvm_regression"));
  other->set("model", tenBins->model()->toArchive(false));
  other->set("featurizer", tenBins->featurizer()->toArchive());
  other->set("regression_binning", backend->regressionBinning()->toArchive());
  EXPECT_THROW(QVMBackend::fromArchive(*throughBytes(other)), std::invalid_argument);

  // Even an empty batch reaches the not-supported error, so the refusal does not depend on the
  // data.
  testing::expectThrowWithMessage<std::runtime_error>(
      [&] { backend->trainBatch({}, 0.1F); },
      "Method 'train_batch' is not supported for this type of model.");
  testing::expectThrowWithMessage<std::runtime_error>(
      [&] { backend->clearGraph(); },
      "Method 'clear_graph' is not supported for this type of model.");
}

}  // namespace
}  // namespace velmora::automl::qvm
