/*
 * Checks PretrainedBase, which bundles a list of models with matching MachIndex objects, a
 * tokenizer, a lowercase flag and an input column. The tests check the values it derives (its text
 * transformation, summed output size and reserved column names), a file round trip through its
 * archive form, and how it reports bad construction, bad paths and malformed archives.
 * twoModelBase uses two models of different sizes, so each check can tell which model a value came
 * from.
 */
#include "automl/featurization/pretrained_base.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/serialize.hpp"
#include "dataset/text/text_tokenizer.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/train/loss.hpp"
#include "support/test_support.hpp"

namespace velmora::automl {
namespace {

using testing::TempFile;

// input_dim -> output_dim softmax layer with seeded weights.
kesh::ModelPtr smallModel(uint32_t input_dim, uint32_t output_dim) {
  // The loss reads its labels from a second Input of width output_dim.
  auto input = kesh::Input::make(input_dim);
  auto layer = kesh::FullyConnected::make(output_dim, input_dim, 1.0F, "softmax", nullptr, true,
                                          4, 100);
  auto output = layer->applyToInput(input);
  auto loss = kesh::CategoricalCrossEntropy::make(output, kesh::Input::make(output_dim));
  return kesh::Model::make({input}, {output}, {loss});
}

std::shared_ptr<PretrainedBase> twoModelBase() {
  // Models map 50 to 1000 and 70 to 2000 outputs. The two indexes differ, so each round-trip
  // comparison checks that the right index was matched.
  std::vector<kesh::ModelPtr> models{smallModel(50, 1000), smallModel(70, 2000)};
  std::vector<dataset::mach::MachIndexPtr> indexes{dataset::mach::MachIndex::make(100, 2, 5, 3),
                                                   dataset::mach::MachIndex::make(200, 3, 4, 8)};
  return std::make_shared<PretrainedBase>("query", models, indexes,
                                          dataset::NaiveSplitTokenizer::make('-'),
                                          /*lowercase=*/false);
}

TEST(PretrainedBaseTest, BuildsItsTextTransformationAndSumsOutputs) {
  auto base = twoModelBase();
  // Worked sum: 1000 + 2000 = 3000 over the two models' outputs.
  EXPECT_EQ(base->totalOutputDim(), 3000U);
  const auto& text = *base->textTransformation();
  EXPECT_EQ(text.inputColumn(), "query");
  EXPECT_EQ(text.dim(), 50U);  // the first model's input, not the second's
  EXPECT_FALSE(text.lowercase());
  EXPECT_EQ(base->sourceColumn(), "__source__");
  EXPECT_EQ(base->targetColumn(), "__target__");
  // model() is the same pointer as the first entry in models().
  EXPECT_EQ(base->model(), base->models()[0]);
}

TEST(PretrainedBaseTest, FileRoundTripKeepsEverything) {
  auto base = twoModelBase();
  TempFile file;
  base->save(file.path());
  auto loaded = PretrainedBase::load(file.path());
  ASSERT_EQ(loaded->models().size(), 2U);
  for (size_t i = 0; i < 2; i++) {
    // Flattened parameters, bucket counts and the hashes for id 1 are compared pair by pair, so
    // any reordering of models or indexes would show up.
    EXPECT_EQ(loaded->models()[i]->getFlattenedParameters(),
              base->models()[i]->getFlattenedParameters());
    EXPECT_EQ(loaded->indexes()[i]->numBuckets(), base->indexes()[i]->numBuckets());
    EXPECT_EQ(loaded->indexes()[i]->getHashes(1), base->indexes()[i]->getHashes(1));
  }
  EXPECT_EQ(loaded->inputColumn(), "query");
  EXPECT_EQ(loaded->totalOutputDim(), 3000U);
  // The loaded tokenizer must still split on '-', which is checked by tokenizing "a-b" with both.
  EXPECT_EQ(loaded->textTransformation()->tokenizer()->tokenize("a-b"),
            base->textTransformation()->tokenizer()->tokenize("a-b"));
  // A loaded base saves again and loads with the same parameters.
  TempFile again;
  loaded->save(again.path());
  EXPECT_EQ(PretrainedBase::load(again.path())->models()[1]->getFlattenedParameters(),
            base->models()[1]->getFlattenedParameters());
}

TEST(PretrainedBaseTest, FailuresAreReported) {
  // An empty model list is refused with std::out_of_range, in line with the text dimension being
  // taken from the first model.
  EXPECT_THROW(PretrainedBase("q", {}, {}, dataset::NaiveSplitTokenizer::make(), true),
               std::out_of_range);
  // The message carries both the path and the system error text.
  testing::expectThrowWithMessage<std::runtime_error>([] { twoModelBase()->save("/no/such/dir/base"); },
                                  "Unable to open output file '/no/such/dir/base': No such file or directory");
  EXPECT_THROW(PretrainedBase::load("/no/such/dir/base"), std::runtime_error);

  // A tree without the expected keys, or with a null model, is refused.
  TempFile file;
  // A file holding an empty map has none of the expected keys and is rejected with the file's
  // path.
  file.write(testing::toBytes(ar::Map::make()));
  testing::expectThrowWithMessage<std::invalid_argument>(
      [&] { PretrainedBase::load(file.path()); },
      "The file '" + file.path() + "' is not a PretrainedBase file.");
  auto tree = twoModelBase()->toArchive();
  auto broken = ar::Map::make();
  broken->set("models", ar::List::make({nullptr}));
  // Every other key is copied from a valid archive, so the null model entry is the only defect and
  // the error names its position.
  for (const char* key : {"indexes", "tokenizer", "lowercase", "input_column"}) {
    broken->set(key, tree->get(key));
  }
  testing::expectThrowWithMessage<std::runtime_error>([&] { PretrainedBase::fromArchive(*broken); },
                                  "Archive List holds a null node at position 0.");
}

TEST(PretrainedBaseTest, ExistingFileSurvivesAFailedSave) {
  TempFile file("keep");
  auto base = twoModelBase();
  base->save(file.path());
  auto before = testing::readFile(file.path());
  EXPECT_FALSE(before.empty());
  // A path below a regular file cannot be opened, so the save throws. The original file must still
  // hold the same bytes.
  EXPECT_THROW(base->save(file.path() + "/inside"), std::runtime_error);
  EXPECT_EQ(testing::readFile(file.path()), before);
}

}  // namespace
}  // namespace velmora::automl
