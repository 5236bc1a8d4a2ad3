/*
 * Tests the fixed-format loaders: an SVM-style file split into data and label batches, and a
 * click-through file split into numerical, categorical and label batches. It also checks that each
 * load draws exactly one global seed after opening its file, and that an empty source is refused.
 */
#include "dataset/fixed_format_loading.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "module/seeding.hpp"
#include "support/test_support.hpp"

namespace velmora::dataset {
namespace {

using velmora::testing::TempFile;

TEST(FixedFormatLoading, SvmFileGivesDataAndLabelsInBatches) {
  TempFile file("1\t3:0.5 7:1.0\n2,4\t1:2.0\n");
  // Batch size 1 puts each of the two lines in its own batch. With the last argument true, the
  // labels "2,4" split weight 1 into 0.5 each.
  auto [data, labels] = loadKeshSvmDatasetFromFile(file.path(), 1, true);
  ASSERT_EQ(data->numBatches(), 2U);
  ASSERT_EQ(labels->numBatches(), 2U);
  EXPECT_EQ(data->at(0)[0].toString(), "[(3, 0.5), (7, 1)]");
  EXPECT_EQ(labels->at(1)[0].toString(), "[(2, 0.5), (4, 0.5)]");
}

TEST(FixedFormatLoading, ClickThroughGivesThreeDatasets) {
  TempFile file("1\t0\t3\t10\t11\t12\n0\t1\t\t20\t21\t22\n");
  // Each row is a label, two numerical fields and three categorical ones. Batch size 2 keeps both
  // rows in one batch, and the second row's empty numerical field still loads.
  auto [numerical, categorical, labels] =
      loadClickThroughDatasetFromFile(file.path(), 2, 3, '\t', 2);
  EXPECT_EQ(numerical->at(0)[0].len, 2U);
  EXPECT_TRUE(numerical->at(0)[0].isDense());
  EXPECT_EQ(categorical->at(0).size(), 2U);
  EXPECT_EQ(labels->at(0)[1].toString(), "[(0, 1)]");
}

TEST(FixedFormatLoading, EveryLoadDrawsOneSeedAfterOpeningTheFile) {
  TempFile file("1\t3:0.5\n");
  std::mt19937 expected(77);
  seeding::setGlobalSeed(77);
  loadKeshSvmDatasetFromFile(file.path(), 4, true);
  loadClickThroughDatasetFromFile(TempFile("1\t0.5\t3\n").path(), 1, 1, '\t', 4);
  // The two loads drew two seeds, so the next draw is the generator's third output.
  expected.discard(2);
  EXPECT_EQ(seeding::drawSeed(), expected());

  // A file that cannot be opened fails before the draw.
  seeding::setGlobalSeed(77);
  TempFile missing;
  EXPECT_THROW(loadKeshSvmDatasetFromFile(missing.path(), 4, true), std::runtime_error);
  // The throw came before any draw, so the next draw is still the first output for seed 77.
  EXPECT_EQ(seeding::drawSeed(), std::mt19937(77)());
}

TEST(FixedFormatLoading, EmptySourceIsRefused) {
  TempFile file("");
  velmora::testing::expectThrowWithMessage<std::invalid_argument>(
      [&] { loadKeshSvmDatasetFromFile(file.path(), 1, true); },
      "Did not find any data to load from the data source.");
}

}  // namespace
}  // namespace velmora::dataset
