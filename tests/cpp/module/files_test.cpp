#include "module/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace velmora {
namespace {

template <typename Fn>
std::string errorOf(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

TEST(Files, OpenErrorsNameThePath) {
  EXPECT_THROW(openInputFile("/nonexistent/velmora/in.bin"), std::runtime_error);
  EXPECT_EQ(errorOf([] { openInputFile("/nonexistent/velmora/in.bin"); }),
            "Unable to open input file '/nonexistent/velmora/in.bin'");
  EXPECT_EQ(errorOf([] { openOutputFile("/nonexistent/velmora/out.bin"); }),
            "Unable to open output file '/nonexistent/velmora/out.bin'");
}

TEST(Files, WritesThenReadsBack) {
  auto path = (std::filesystem::temp_directory_path() / "velmora_files_test.bin").string();
  {
    auto out = openOutputFile(path, std::ios::binary);
    out << "abc";
  }
  auto in = openInputFile(path, std::ios::binary);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "abc");
  std::filesystem::remove(path);
}

TEST(Files, EmptyInputFileOpens) {
  // End-of-file is only set by a read, so an empty file opens like any other.
  auto path = (std::filesystem::temp_directory_path() / "velmora_files_empty.bin").string();
  openOutputFile(path).close();
  EXPECT_NO_THROW(openInputFile(path));
  std::filesystem::remove(path);
}

TEST(SavedVersion, OnlyTheNumbersDecide) {
  EXPECT_NO_THROW(checkSavedVersion(2, 2, "anything", "else"));
  EXPECT_NO_THROW(checkSavedVersion(5, 5, "1.0", "9.9", "model"));
}

TEST(SavedVersion, MessageNamesBothBuildsCutBeforeTheTag) {
  const std::string expected =
      "The model you are loading is not compatible with the current version of velmora "
      "(v1.5.2). Please downgrade to the version the model was saved with (v1.4.0)";
  EXPECT_EQ(errorOf([] { checkSavedVersion(1, 2, "1.4.0+abc", "1.5.2"); }), expected);
  EXPECT_EQ(errorOf([] { checkSavedVersion(1, 2, "1.4.0+abc", "1.5.2+def", "mach"); }), expected);
  EXPECT_THROW(checkSavedVersion(1, 2, "a", "b"), std::invalid_argument);
}

}  // namespace
}  // namespace velmora
