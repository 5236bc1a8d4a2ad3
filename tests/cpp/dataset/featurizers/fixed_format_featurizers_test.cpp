#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "dataset/blocks/block_test_helpers.hpp"
#include "dataset/featurizers/fixed_format_featurizers.hpp"
#include "support/test_support.hpp"

namespace velmora::dataset {
namespace {

using testing::Features;
using testing::featuresOf;
using velmora::testing::expectThrowWithMessage;

TEST(ClickThroughFeaturizerTest, LabelNumericalAndCategoricalColumns) {
  ClickThroughFeaturizer featurizer(2, 3, '\t');
  EXPECT_EQ(featurizer.getNumDatasets(), 3U);
  const auto datasets = featurizer.featurize({"1\t0.5\t\t7\t\t9", "0\t1\t2\t4\t5\t6\t8"});
  ASSERT_EQ(datasets.size(), 3U);
  EXPECT_TRUE(datasets[0][0].isDense());
  EXPECT_EQ(featuresOf(datasets[0][0]), (Features{{0, std::log(1.5F)}, {1, 0.0F}}));
  EXPECT_EQ(featuresOf(datasets[1][0]), (Features{{7, 1.0F}, {0, 0.0F}, {9, 1.0F}}));
  EXPECT_EQ(featuresOf(datasets[2][0]), (Features{{1, 1.0F}}));
  // More categorical columns than the stated maximum are kept.
  EXPECT_EQ(datasets[1][1].len, 4U);
  EXPECT_THROW(featurizer.getDimensions(), std::logic_error);
}

// A line without a categorical column is refused before any column past its
// end is read; the message names the minimum that is enforced.
TEST(ClickThroughFeaturizerTest, RefusesLinesThatEndEarly) {
  ClickThroughFeaturizer featurizer(2, 3, '\t');
  expectThrowWithMessage<std::invalid_argument>(
      [&] { featurizer.featurize({"1\t0.5\t2"}); },
      "Expected at least 4 columns in click through dataset, received line with 3 columns.");
  EXPECT_THROW(featurizer.featurize({"1"}), std::invalid_argument);
}

TEST(SvmFeaturizerTest, LabelsAndPairs) {
  SvmFeaturizer softmax(true);
  SvmFeaturizer plain(false);
  EXPECT_EQ(softmax.getNumDatasets(), 2U);
  const std::string line = "3,8\t1:0.5  4:2\t\t7:1.5";
  const auto a = softmax.featurize({line});
  EXPECT_EQ(featuresOf(a[1][0]), (Features{{3, 0.5F}, {8, 0.5F}}));
  EXPECT_EQ(featuresOf(a[0][0]), (Features{{1, 0.5F}, {4, 2.0F}, {7, 1.5F}}));
  EXPECT_EQ(featuresOf(plain.featurize({line})[1][0]), (Features{{3, 1.0F}, {8, 1.0F}}));

  // A carriage return after the last value reads as one more pair (0, 0).
  EXPECT_EQ(featuresOf(plain.featurize({"1 2:1\r"})[0][0]), (Features{{2, 1.0F}, {0, 0.0F}}));
}

// Lines that end right after their labels once made the feature loop skip the
// terminating byte and parse whatever memory followed.
TEST(SvmFeaturizerTest, LinesThatEndEarlyStayInsideTheirBuffer) {
  SvmFeaturizer featurizer(false);
  for (const std::string line : {"4", "4\t", "4,5"}) {
    const auto datasets = featurizer.featurize({line});
    EXPECT_EQ(datasets[0][0].len, 0U) << line;
    EXPECT_GT(datasets[1][0].len, 0U) << line;
  }
  EXPECT_THROW(featurizer.featurize({"4\t7"}), std::invalid_argument);
  EXPECT_EQ(featuresOf(featurizer.featurize({"4\t7:"})[0][0]), (Features{{7, 0.0F}}));

  std::vector<std::string> many(3000, "1\t2:3");
  many[1234] = "1\t9";
  EXPECT_THROW(featurizer.featurize(many), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::dataset
