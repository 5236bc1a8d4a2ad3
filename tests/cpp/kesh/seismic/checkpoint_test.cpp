/*
 * Checks when a Checkpoint writes model snapshots during training and where it puts them. Each
 * test builds a small embedding, attaches a Checkpoint with a directory and an interval, trains
 * one subcube per update, and compares the files in the directory with the step names it expects.
 * A snapshot must load as the same kind of model it was taken from. Training stops at the first
 * snapshot that cannot be written. A zero interval, a null model and an unbound checkpoint are
 * refused.
 */
#include "kesh/seismic/checkpoint.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "kesh/seismic/seismic_classifier.hpp"
#include "seismic_test_support.hpp"

namespace velmora::kesh::seismic {
namespace {

using testing::denseValues;
using testing::messageOf;
using testing::metadataFor;
using testing::narrowEmbedding;
using testing::subcubes;

using TempDirectory = velmora::testing::TempFolder;

// Trains `updates` batches of one subcube each.
void train(const std::shared_ptr<SeismicEmbedding>& model, uint64_t updates,
           const std::shared_ptr<Checkpoint>& checkpoint) {
  // With batch size 1 on the next line, each subcube is one update, so `updates` is also the
  // number of training steps this call adds.
  auto array = subcubes(model->geometry(), updates);
  model->trainOnPatches(array.view(), metadataFor(updates), 0.01F, 1, {checkpoint}, std::nullopt,
                        nullptr);
}

TEST(CheckpointTest, SnapshotsFollowTheIntervalAcrossTrainingCalls) {
  struct Case {
    uint64_t interval;
    uint64_t updates;
    std::set<std::string> files;
  };
  // The expected names fit a snapshot after each update whose running count plus one is a multiple
  // of the interval, named by that count. For example, interval 3 over 9 updates gives counts 2, 5
  // and 8, and interval 5 over 3 updates gives none.
  const std::vector<Case> cases = {
      {1, 3, {"step_1", "step_2", "step_3"}},
      {3, 9, {"step_2", "step_5", "step_8"}},
      {5, 3, {}},
      {100, 200, {"step_99", "step_199"}},
  };
  for (const Case& c : cases) {
    TempDirectory directory;
    auto model = narrowEmbedding();
    auto checkpoint = std::make_shared<Checkpoint>(model, directory.path().string(), c.interval);
    train(model, c.updates, checkpoint);
    EXPECT_EQ(directory.entries(), c.files) << "interval " << c.interval;
  }

  // A second call continues from the model's running count.
  TempDirectory directory;
  auto model = narrowEmbedding();
  // The trailing slash does not change the file path, since the last check compares against the
  // plain joined path.
  auto checkpoint = std::make_shared<Checkpoint>(model, directory.path().string() + "/", 4);
  train(model, 2, checkpoint);
  EXPECT_TRUE(directory.entries().empty());
  // After two updates nothing is due yet. Two more bring the count to 4, and count 3 gives the one
  // snapshot.
  train(model, 2, checkpoint);
  EXPECT_EQ(directory.entries(), std::set<std::string>{"step_3"});
  // checkpointPath names the file for the current count, 4, whether or not a snapshot exists for
  // it.
  EXPECT_EQ(checkpoint->checkpointPath(), (directory.path() / "step_4").string());
}

TEST(CheckpointTest, SnapshotIsTheModelFileOfThatStep) {
  TempDirectory directory;
  auto model = narrowEmbedding();
  // The first update makes step 1, the last of this training.
  auto checkpoint = std::make_shared<Checkpoint>(model, directory.path().string(), 2);
  train(model, 1, checkpoint);
  auto array = subcubes(model->geometry(), 3);
  // No update came after step 1, so the snapshot loaded from disk must give the same embeddings as
  // the live model.
  auto snapshot = SeismicEmbedding::load((directory.path() / "step_1").string());
  EXPECT_EQ(denseValues(snapshot->embeddingsForPatches(array.view(), false)),
            denseValues(model->embeddingsForPatches(array.view(), false)));

  // A classifier's snapshots are classifier files.
  auto classifier = std::make_shared<SeismicClassifier>(model, 3, false);
  auto classifierCheckpoint =
      std::make_shared<Checkpoint>(classifier, directory.path().string(), 1);
  classifier->trainOnPatches(array.view(), {{0}, {1}, {2}}, 0.01F, 3, {classifierCheckpoint},
                             std::nullopt, nullptr);
  // Three subcubes in one batch make one update of the new classifier model, which replaces the
  // embedding's step_1 above. The file must now load as a classifier with 3 classes.
  EXPECT_EQ(SeismicClassifier::load((directory.path() / "step_1").string())->outputDim(), 3U);
}

TEST(CheckpointTest, EmptyDirectoryMeansTheWorkingDirectory) {
  TempDirectory directory;
  const auto previous = std::filesystem::current_path();
  // Relative paths resolve against the temp directory while it is the working directory. The old
  // working directory is put back before the check.
  std::filesystem::current_path(directory.path());
  auto model = narrowEmbedding();
  auto checkpoint = std::make_shared<Checkpoint>(model, "", 1);
  train(model, 1, checkpoint);
  std::filesystem::current_path(previous);
  EXPECT_EQ(directory.entries(), std::set<std::string>{"step_1"});
}

TEST(CheckpointTest, MissingDirectoryFailsTrainingAtTheFirstSnapshot) {
  TempDirectory directory;
  const std::string missing = (directory.path() / "absent").string();
  auto model = narrowEmbedding();
  auto checkpoint = std::make_shared<Checkpoint>(model, missing, 2);
  // With interval 2 the first snapshot is due at count 1. The failed open reaches the caller as
  // the exception message.
  EXPECT_EQ(messageOf([&] { train(model, 4, checkpoint); }),
            "Unable to open output file '" + missing + "/step_1': No such file or directory");
  // The update that reached count 1 stays applied, and the three updates after it never run.
  EXPECT_EQ(model->model()->trainSteps(), 1U);
  // The missing directory is not created by the failed snapshot.
  EXPECT_TRUE(directory.entries().empty());
}

TEST(CheckpointTest, EmptyModelAndZeroIntervalAreRefused) {
  // Both bad arguments are refused in the constructor, before any training.
  EXPECT_EQ(messageOf([] { Checkpoint(narrowEmbedding(), "dir", 0); }),
            "Expected the checkpoint interval to be at least 1, but it is 0.");
  EXPECT_THROW(Checkpoint(nullptr, "dir", 1), std::invalid_argument);
  // Unbound, it has no step count to name a file by.
  Checkpoint unbound(narrowEmbedding(), "dir", 1);
  EXPECT_THROW(unbound.checkpointPath(), std::logic_error);
}

}  // namespace
}  // namespace velmora::kesh::seismic
