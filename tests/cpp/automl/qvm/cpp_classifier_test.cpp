/*
 * Tests exporting a QVM classifier to the CppClassifier file format. It checks the threshold
 * record at the end of the file, the refusals that must leave no file behind, and that a failed
 * export keeps an existing file. The classifier helper builds an untrained model with one text
 * input and a categorical label of n_classes.
 */
#include "automl/qvm/cpp_classifier.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "automl/qvm/qvm_classifier.hpp"
#include "support/test_support.hpp"

namespace velmora::automl::qvm {
namespace {

// options is taken by value; embedding_dimension is set to 8 whatever the caller passed.
std::unique_ptr<QVMClassifier> classifier(uint64_t n_classes, ParameterMap options = {}) {
  options.set("embedding_dimension", uint32_t{8});
  ColumnDataTypes types{{"text", std::make_shared<TextDataType>()}};
  auto target = std::make_shared<CategoricalDataType>(n_classes, "int");
  types["label"] = target;
  return std::make_unique<QVMClassifier>(types, UserTemporalRelationships{}, "label", target,
                                         TabularOptions{}, std::nullopt, options);
}

// Returns the float's in-memory bytes, which the test expects to find unchanged at the end of the
// file.
std::string floatBytes(float value) {
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

TEST(CppClassifierTest, FileEndsWithTheThresholdRecord) {
  auto two = classifier(2);
  testing::TempFile with;
  CppClassifier(two->featurizer(), two->model(), 0.25F).save(with.path());
  const std::string bytes = with.read();
  ASSERT_GT(bytes.size(), 9U);
  // The featurizer is the archive's first pointer: id 1, first occurrence.
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x01\x00\x00\x80", 4));
  // The file's last five bytes must be a zero byte followed by the threshold's four bytes.
  EXPECT_EQ(bytes.substr(bytes.size() - 5), std::string(1, '\0') + floatBytes(0.25F));

  testing::TempFile without;
  two->saveCppClassifier(without.path());  // an untrained model has no threshold
  const std::string plain = without.read();
  // Without a threshold the file ends in byte 1 and is exactly four bytes shorter.
  EXPECT_EQ(plain.back(), '\x01');
  EXPECT_EQ(plain.size(), bytes.size() - 4);
}

TEST(CppClassifierTest, RefusedModelsWriteNothing) {
  ParameterMap normalised;
  normalised.set("normalize_embeddings", true);
  ParameterMap sigmoid;
  sigmoid.set("sigmoid_bce", true);
  const std::string architecture = "Model architecture is not compatible for use with CppClassifier.";
  // Both options are refused with the same message, and no file appears, so the check comes before
  // the output is opened.
  for (auto* options : {&normalised, &sigmoid}) {
    auto refused = classifier(2, *options);
    testing::TempFile file;
    testing::expectThrowWithMessage<std::invalid_argument>(
        [&] { refused->saveCppClassifier(file.path()); }, architecture);
    EXPECT_FALSE(std::filesystem::exists(file.path()));
  }
  auto three = classifier(3);
  testing::TempFile file;
  // A three-class model is refused through a direct CppClassifier as well, and again no file is
  // created.
  testing::expectThrowWithMessage<std::invalid_argument>(
      [&] { CppClassifier(three->featurizer(), three->model(), 0.5F).save(file.path()); },
      "Binary classifier must have output dim=2.");
  EXPECT_FALSE(std::filesystem::exists(file.path()));
  // An unopenable path raises runtime_error naming the path and the system's error text.
  testing::expectThrowWithMessage<std::runtime_error>(
      [&] { three->saveCppClassifier("/no/such/dir/model.bin"); },
      "Unable to open output file '/no/such/dir/model.bin': No such file or directory");
}

TEST(CppClassifierTest, FailedExportKeepsAnExistingFile) {
  auto two = classifier(2);
  testing::expectFailedSaveKeepsTheFile(
      [&](const std::string& path) { two->saveCppClassifier(path); });
}

}  // namespace
}  // namespace velmora::automl::qvm
