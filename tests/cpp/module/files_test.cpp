#include "module/files.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.hpp"

namespace velmora {
namespace {

using testing::messageOf;
using testing::TempFile;

TEST(Files, OpenErrorsNameThePath) {
  EXPECT_THROW(openInputFile("/nonexistent/velmora/in.bin"), std::runtime_error);
  EXPECT_EQ(messageOf([] { openInputFile("/nonexistent/velmora/in.bin"); }),
            "Unable to open input file '/nonexistent/velmora/in.bin'");
  EXPECT_EQ(messageOf([] { openOutputFile("/nonexistent/velmora/out.bin"); }),
            "Unable to open output file '/nonexistent/velmora/out.bin'");
}

TEST(Files, WritesThenReadsBack) {
  TempFile file;
  const std::string& path = file.path();
  {
    auto out = openOutputFile(path, std::ios::binary);
    out << "abc";
  }
  auto in = openInputFile(path, std::ios::binary);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "abc");
}

TEST(Files, EmptyInputFileOpens) {
  // End-of-file is only set by a read, so an empty file opens like any other.
  TempFile file;
  openOutputFile(file.path()).close();
  EXPECT_NO_THROW(openInputFile(file.path()));
}

TEST(SavedVersion, OnlyTheNumbersDecide) {
  EXPECT_NO_THROW(checkSavedVersion(2, 2, "anything", "else"));
  EXPECT_NO_THROW(checkSavedVersion(5, 5, "1.0", "9.9", "model"));
}

TEST(SavedVersion, MessageNamesBothBuildsCutBeforeTheTag) {
  const std::string expected =
      "The model you are loading is not compatible with the current version of velmora "
      "(v1.5.2). Please downgrade to the version the model was saved with (v1.4.0)";
  EXPECT_EQ(messageOf([] { checkSavedVersion(1, 2, "1.4.0+abc", "1.5.2"); }), expected);
  EXPECT_EQ(messageOf([] { checkSavedVersion(1, 2, "1.4.0+abc", "1.5.2+def", "mach"); }), expected);
  EXPECT_THROW(checkSavedVersion(1, 2, "a", "b"), std::invalid_argument);
}

}  // namespace
}  // namespace velmora
