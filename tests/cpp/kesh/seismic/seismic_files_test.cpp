/*
 * Checks the byte files of the seismic embedding and classifier models: the order of their fields,
 * that save and load round-trip weights and mode, that a save replaces its target, that damaged or
 * truncated bytes raise errors, and that a base pointer loads back as the right subclass. The
 * helpers below write a model to a string and read one back from a string. geometryFields and
 * fileHead build the expected leading and trailing bytes, so each test compares only the known
 * framing around the engine model's body.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/cereal_archives.hpp"
#include "kesh/seismic/seismic_classifier.hpp"
#include "kesh/seismic/seismic_embedding.hpp"
#include "kesh/train/computation.hpp"
#include "module/version.hpp"
#include "seismic_test_support.hpp"
#include "support/bytes.hpp"

namespace velmora::kesh::seismic {
namespace {

using testing::denseValues;
using testing::Floats;
using testing::messageOf;
using testing::narrowEmbedding;
using testing::narrowPatchNetwork;
using testing::subcubes;
using testing::TempFile;
using velmora::testing::Bytes;

// Works for any model type with saveToStream, writing into memory so tests compare whole files as
// strings without touching disk.
template <class T>
std::string bytesOf(const T& model) {
  std::ostringstream out;
  model.saveToStream(out);
  return out.str();
}

// Errors thrown while loading propagate to the caller, which is how the damaged-file cases below
// observe their messages.
std::shared_ptr<SeismicEmbedding> embeddingFrom(const std::string& bytes) {
  std::istringstream in(bytes);
  return SeismicEmbedding::loadFromStream(in);
}

std::shared_ptr<SeismicClassifier> classifierFrom(const std::string& bytes) {
  std::istringstream in(bytes);
  return SeismicClassifier::loadFromStream(in);
}

std::string modelBytes(const ModelPtr& model) {
  std::ostringstream out;
  model->save(out);
  return out.str();
}

// The fields after the model: name, shapes, max-pool flag and window.
Bytes geometryFields(const SeismicBase& model) {
  Bytes bytes;
  bytes.str(model.embeddingComputation()->name());
  for (const Shape3D& shape : {model.subcubeShape(), model.patchShape()}) {
    bytes.u64(shape.x).u64(shape.y).u64(shape.z);
  }
  // Flag 0 is followed by three u64 window extents and flag 1 by nothing, so a pooled tail is 24
  // bytes longer than an unpooled one.
  if (model.maxPool()) {
    bytes.u8(0).u64(model.maxPool()->x).u64(model.maxPool()->y).u64(model.maxPool()->z);
  } else {
    bytes.u8(1);
  }
  return bytes;
}

// The fields before the model body: the SeismicBase class version, the
// model pointer record and the model's class version and build string.
std::string fileHead() {
  // The head carries the running build string, so the expected bytes follow whatever version this
  // test binary reports.
  return Bytes().u32(0).u32(0x80000001U).u32(kModelClassVersion).str(buildVersion()).bytes();
}

// Whether `bytes` is head + something + tail (compared without printing
// megabytes on failure).
void expectFraming(const std::string& bytes, const std::string& tail) {
  // Asserting first keeps the compare calls below inside the string; strict greater-than also
  // demands a nonempty body between head and tail.
  ASSERT_GT(bytes.size(), fileHead().size() + tail.size());
  // compare returns 0 on a match; wrapping it in EXPECT_TRUE keeps gtest from printing both
  // strings on a failure.
  EXPECT_TRUE(bytes.compare(0, fileHead().size(), fileHead()) == 0);
  EXPECT_TRUE(bytes.compare(bytes.size() - tail.size(), tail.size(), tail) == 0);
}

TEST(SeismicFilesTest, EmbeddingFileHasTheFieldsInOrder) {
  auto model = narrowEmbedding();
  // The flag is switched on only so the check below can show that saving turns it off again.
  model->model()->setSerializeOptimizer(true);
  const std::string bytes = bytesOf(*model);
  EXPECT_FALSE(model->model()->serializeOptimizer());
  expectFraming(bytes, geometryFields(*model).u64(32).u32(0).bytes());
  // Fields 9 to 12 of a model without max pooling.
  EXPECT_EQ(bytes.substr(bytes.size() - 13), Bytes().u8(1).u64(32).u32(0).bytes());
  // The model body is the engine model's own record.
  // Fields 3 and 4 are the engine model's own file.
  const size_t tailSize = geometryFields(*model).bytes().size() + 12;
  // The tail is the geometry plus 12 bytes (u64 label cube size, u32 mode); skipping the first 8
  // bytes drops the two u32 records ahead of the model, leaving a stream Model::load reads on its
  // own.
  std::istringstream modelFile(bytes.substr(8, bytes.size() - 8 - tailSize));
  EXPECT_EQ(Model::load(modelFile)->getFlattenedParameters(),
            model->model()->getFlattenedParameters());

  // With a max-pool window, after fine-tuning started.
  SubcubeGeometry pooled({8, 8, 8}, {4, 4, 4}, Shape3D{2, 2, 1});
  // An 8x8x8 subcube in 4x4x4 patches with a 2x2x1 pool window, so the window extents appear in
  // the tail.
  SeismicEmbedding finetuned(pooled, narrowPatchNetwork(pooled));
  finetuned.prepareFinetuning();
  const std::string pooledBytes = bytesOf(finetuned);
  expectFraming(pooledBytes, geometryFields(finetuned).u64(32).u32(1).bytes());
  // 37 bytes are 1 flag, 3 x 8 window extents, 8 for the label cube size and 4 for the mode, which
  // is 1 once fine-tuning is prepared.
  EXPECT_EQ(pooledBytes.substr(pooledBytes.size() - 37),
            Bytes().u8(0).u64(2).u64(2).u64(1).u64(32).u32(1).bytes());
  EXPECT_EQ(embeddingFrom(pooledBytes)->mode(), SeismicEmbedding::Mode::Finetuning);
}

TEST(SeismicFilesTest, ClassifierFileEndsWithTheGeometry) {
  // A classifier file has no label cube size or mode, so its tail ends right after the geometry
  // fields.
  SeismicClassifier classifier(narrowEmbedding(), 3, false);
  expectFraming(bytesOf(classifier), geometryFields(classifier).bytes());
  // Read as an embedding model, the bytes say what they are.
  velmora::testing::expectThrowWithMessage<std::invalid_argument>(
      [&] { embeddingFrom(bytesOf(classifier)); },
      "The data being loaded is not a SeismicEmbedding: it holds a SeismicClassifier.");
}

TEST(SeismicFilesTest, SaveAndLoadGiveTheSameEmbeddingsAndIndependentObjects) {
  auto model = narrowEmbedding();
  auto array = subcubes(model->geometry(), 4);
  TempFile file;
  model->save(file.path());
  auto loaded = SeismicEmbedding::load(file.path());
  // Saving to a path writes exactly the bytes that saving to a stream gives.
  EXPECT_EQ(file.read(), bytesOf(*model));
  EXPECT_EQ(loaded->subcubeShape(), model->subcubeShape());
  EXPECT_EQ(loaded->labelCubeSize(), 32U);
  const auto original = denseValues(model->embeddingsForPatches(array.view(), false));
  EXPECT_EQ(denseValues(loaded->embeddingsForPatches(array.view(), false)), original);

  // Training the copy leaves the original alone.
  loaded->trainOnPatches(array.view(), testing::metadataFor(4), 0.05F, 2, {}, std::nullopt,
                         nullptr);
  // The original's outputs are unchanged after the copy trains, so the loaded model holds its own
  // weights.
  EXPECT_EQ(denseValues(model->embeddingsForPatches(array.view(), false)), original);

  // A loaded fine-tuned model refuses pretraining.
  model->forwardFinetuning(array.view());
  // forwardFinetuning left the model in fine-tuning mode, and the copy made through bytes carries
  // that mode.
  auto finetuned = embeddingFrom(bytesOf(*model));
  EXPECT_EQ(finetuned->mode(), SeismicEmbedding::Mode::Finetuning);
  EXPECT_EQ(denseValues(finetuned->embeddingsForPatches(array.view(), false)),
            denseValues(model->embeddingsForPatches(array.view(), false)));
  // Pretraining a model in fine-tuning mode is refused with invalid_argument.
  EXPECT_THROW(finetuned->trainOnPatches(array.view(), testing::metadataFor(4), 0.05F, 2, {},
                                         std::nullopt, nullptr),
               std::invalid_argument);

  SeismicClassifier classifier(narrowEmbedding(), 3, false);
  TempFile classifierFile;
  classifier.save(classifierFile.path());
  auto loadedClassifier = SeismicClassifier::load(classifierFile.path());
  EXPECT_EQ(denseValues(loadedClassifier->predictionsForPatches(array.view(), false)),
            denseValues(classifier.predictionsForPatches(array.view(), false)));
  EXPECT_EQ(loadedClassifier->outputDim(), 3U);
}

TEST(SeismicFilesTest, SaveReplacesTheFileAndOpenErrorsNameThePath) {
  TempFile directoryName;
  const std::filesystem::path directory = directoryName.path();
  // The TempFile's path serves as the name of a new directory that holds the saved file.
  std::filesystem::create_directory(directory);
  const std::string path = (directory / "model").string();
  auto first = narrowEmbedding(6);
  auto second = narrowEmbedding(6);
  first->save(path);
  second->save(path);
  std::vector<std::filesystem::path> files;
  // A single entry after two saves means nothing else is left beside the target.
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    files.push_back(entry.path());
  }
  EXPECT_EQ(files, std::vector<std::filesystem::path>{path});
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytesOf(*second));
  // With the directory gone, the "nowhere" path below has a missing parent, so opening fails with
  // the ENOENT text.
  std::filesystem::remove_all(directory);

  const std::string missing = (directory / "nowhere" / "model").string();
  EXPECT_EQ(messageOf([&] { first->save(missing); }),
            "Unable to open output file '" + missing + "': No such file or directory");
  EXPECT_EQ(messageOf([&] { SeismicEmbedding::load(missing); }),
            "Unable to open input file '" + missing + "': No such file or directory");
}

TEST(SeismicFilesTest, DamagedFilesAreRefusedWithClearErrors) {
  auto model = narrowEmbedding();
  const std::string good = bytesOf(*model);
  // Everything before this many trailing bytes is the head, which includes the model body.
  const size_t tail = geometryFields(*model).bytes().size() + 12;
  const std::string head = good.substr(0, good.size() - tail);
  const std::string name = model->embeddingComputation()->name();

  // Rebuilds a file from the good head with chosen tail fields; flag 0 adds a 1x1x1 pool window.
  auto withTail = [&](const std::string& computation, Shape3D subcube, Shape3D patch,
                      uint8_t flag, uint64_t cell, uint32_t mode) {
    Bytes bytes;
    bytes.append(head).str(computation);
    bytes.u64(subcube.x).u64(subcube.y).u64(subcube.z).u64(patch.x).u64(patch.y).u64(patch.z);
    bytes.u8(flag);
    if (flag == 0) {
      bytes.u64(1).u64(1).u64(1);
    }
    return bytes.u64(cell).u32(mode).bytes();
  };
  const Shape3D cube{4, 4, 4};
  const Shape3D patch{2, 2, 2};
  // The builder must reproduce the good file, so each case below differs from it only in the field
  // it changes.
  ASSERT_EQ(withTail(name, cube, patch, 1, 32, 0), good);
  // A 1x1x1 window with flag 0 loads without error.
  EXPECT_NO_THROW(embeddingFrom(withTail(name, cube, patch, 0, 32, 0)));

  struct Case {
    std::string bytes;
    std::string message;
  };
  // The {8,4,4} case gives 8 x 4 x 4 = 128 inputs against a network built for 64; the last case
  // puts a zero pointer record where the model was and keeps only the good tail.
  const std::vector<Case> cases = {
      {withTail(name, {0, 4, 4}, patch, 1, 32, 0),
       "Expected all dimensions of shape to be nonzero."},
      {withTail(name, {4, 4, 4}, {3, 2, 2}, 1, 32, 0),
       "Subcube shape must be a multiple of the patch shape."},
      {withTail(name, {8, 4, 4}, patch, 1, 32, 0),
       "The seismic model file holds a model whose input does not match its subcube geometry "
       "of 128 values per subcube."},
      {withTail(name, cube, patch, 2, 32, 0),
       "The seismic model file holds the invalid max pool flag 2."},
      {withTail(name, cube, patch, 1, 0, 0), "The seismic model file holds a label cube size of 0."},
      {withTail(name, cube, patch, 1, 32, 7), "The seismic model file holds the invalid mode 7."},
      {withTail("tensor_99", cube, patch, 1, 32, 0),
       "Could not find computation with name 'tensor_99'."},
      {Bytes().u32(0).u32(0).append(good.substr(head.size())).bytes(),
       "The seismic model file holds no model."},
  };
  // Each damaged file must fail with exactly its listed message.
  for (const Case& c : cases) {
    EXPECT_EQ(messageOf([&] { embeddingFrom(c.bytes); }), c.message);
  }

  // Every truncation fails cleanly.
  for (size_t cut = 0; cut < good.size(); cut += (cut < 64 || cut + 64 > good.size()) ? 1 : 97) {
    EXPECT_ANY_THROW(embeddingFrom(good.substr(0, cut))) << cut;
    // The prefix never goes past the head, so the classifier always meets bytes with the geometry
    // missing or cut short.
    EXPECT_ANY_THROW(classifierFrom(good.substr(0, std::min(cut, good.size() - tail))));
  }
}

TEST(SeismicFilesTest, ModelsHeldThroughABasePointerUseTheRegisteredNames) {
  // Holding the models through the base type makes cereal write a polymorphic record with the
  // registered type name.
  std::shared_ptr<SeismicBase> embedding = narrowEmbedding();
  std::shared_ptr<SeismicBase> classifier = std::make_shared<SeismicClassifier>(embedding, 3, false);
  auto array = subcubes(embedding->geometry(), 2);
  const std::vector<std::pair<std::shared_ptr<SeismicBase>, std::string>> cases = {
      {embedding, "velmora::kesh::seismic::SeismicEmbedding"},
      {classifier, "velmora::kesh::seismic::SeismicClassifier"}};
  for (const auto& [model, name] : cases) {
    std::ostringstream out;
    {
      cereal::BinaryOutputArchive archive(out);
      archive(model);
    }
    const std::string bytes = out.str();
    // The type-name record, then the pointer record, then the object.
    EXPECT_EQ(bytes.substr(0, 12 + name.size() + 8),
              Bytes().u32(0x80000001U).str(name).u32(0x80000001U).u32(0).bytes());

    std::istringstream in(bytes);
    // The bounded reader must accept what cereal's BinaryOutputArchive wrote.
    serialization::BoundedBinaryInputArchive archive(in);
    std::shared_ptr<SeismicBase> loaded;
    archive(loaded);
    ASSERT_NE(loaded, nullptr);
    // typeid on the dereferenced pointer compares dynamic types, so a loaded classifier must come
    // back as a classifier, not as the base.
    EXPECT_EQ(typeid(*loaded), typeid(*model));
    EXPECT_EQ(denseValues(loaded->embeddingsForPatches(array.view(), false)),
              denseValues(model->embeddingsForPatches(array.view(), false)));
  }
}

}  // namespace
}  // namespace velmora::kesh::seismic
