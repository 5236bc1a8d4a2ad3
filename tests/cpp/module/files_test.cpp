/*
 * Tests the file helpers. Opening errors must name the path and the system's reason.
 * writeFileReplacing must keep the old file when its writer throws and leave no staged copy
 * behind. The saved-version check passes whenever the format numbers match. When they differ, it
 * tells an old build apart from bytes that hold no printable build version.
 */
#include "module/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "module/staged_save.hpp"
#include "support/test_support.hpp"

namespace velmora {
namespace {

using testing::messageOf;
using testing::TempFile;

// Every open error has the form "Unable to open <input|output> file '<path>': <system reason>".
TEST(Files, OpenErrorsNameThePath) {
  EXPECT_THROW(openInputFile("/nonexistent/velmora/in.bin"), std::runtime_error);
  EXPECT_EQ(messageOf([] { openInputFile("/nonexistent/velmora/in.bin"); }),
            "Unable to open input file '/nonexistent/velmora/in.bin': No such file or directory");
  EXPECT_EQ(messageOf([] { openOutputFile("/nonexistent/velmora/out.bin"); }),
            "Unable to open output file '/nonexistent/velmora/out.bin': No such file or directory");
}

TEST(Files, OpenErrorsGiveTheSystemsReason) {
  testing::TempFolder folder;
  const std::string directory = folder.path().string();
  const std::string missing = folder.file("missing/file");
  // Each message is captured while the array is built, so the loop below only compares strings.
  const struct {
    std::string message;
    std::string expected;
  } cases[] = {
      {messageOf([&] { openInputFile(missing); }),
       "Unable to open input file '" + missing + "': No such file or directory"},
      {messageOf([&] { openOutputFile(missing, std::ios::binary); }),
       "Unable to open output file '" + missing + "': No such file or directory"},
      // The system opens a directory for reading, but it is no file to read.
      {messageOf([&] { openInputFile(directory, std::ios::binary); }),
       "Unable to open input file '" + directory + "': Is a directory"},
      {messageOf([&] { openOutputFile(directory); }),
       "Unable to open output file '" + directory + "': Is a directory"},
      {messageOf([&] { writeFileReplacing(directory, [](std::ostream&) {}); }),
       "Unable to open output file '" + directory + "': Is a directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.message, c.expected);
  }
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

TEST(Files, ReplacingWriteKeepsTheOldFileWhenWritingFails) {
  TempFile file("old contents");
  const std::string& path = file.path();
  // Counts entries in the file's folder whose names start with "." + filename + ".staged-"; rfind
  // at position 0 acts as a starts-with test.
  auto leftovers = [&] {
    size_t count = 0;
    const auto folder = std::filesystem::path(path).parent_path();
    const auto prefix = "." + std::filesystem::path(path).filename().string() + ".staged-";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      count += entry.path().filename().string().rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return count;
  };

  // The writer's own exception reaches the caller unchanged, even after part of the output has
  // been written.
  EXPECT_EQ(messageOf([&] {
              writeFileReplacing(path, [](std::ostream& out) {
                out << "half written";
                throw std::runtime_error("writer failed");
              });
            }),
            "writer failed");
  EXPECT_EQ(file.read(), "old contents");
  EXPECT_EQ(leftovers(), 0U);

  // A writer that succeeds replaces the contents and likewise leaves no staged entry.
  writeFileReplacing(path, [](std::ostream& out) { out << "new"; });
  EXPECT_EQ(file.read(), "new");
  EXPECT_EQ(leftovers(), 0U);

  // A missing folder gives the same message as openOutputFile, so writeFileReplacing reports the
  // open failure in that form.
  EXPECT_EQ(messageOf([] { writeFileReplacing("/nonexistent/velmora/out.bin", [](std::ostream&) {}); }),
            "Unable to open output file '/nonexistent/velmora/out.bin': No such file or directory");
}

// Equal format numbers pass whatever the two build strings are, and with or without the trailing
// name argument.
TEST(SavedVersion, OnlyTheNumbersDecide) {
  EXPECT_NO_THROW(checkSavedVersion(2, 2, "anything", "else"));
  EXPECT_NO_THROW(checkSavedVersion(5, 5, "1.0", "9.9", "model"));
}

// When the numbers differ, the message names the current build and then the saved one, each cut at
// '+': "1.4.0+abc" becomes "v1.4.0". The optional name argument does not change the text.
TEST(SavedVersion, MessageNamesBothBuildsCutBeforeTheTag) {
  const std::string expected =
      "The model you are loading is not compatible with the current version of velmora "
      "(v1.5.2). Please downgrade to the version the model was saved with (v1.4.0)";
  EXPECT_EQ(messageOf([] { checkSavedVersion(1, 2, "1.4.0+abc", "1.5.2"); }), expected);
  EXPECT_EQ(messageOf([] { checkSavedVersion(1, 2, "1.4.0+abc", "1.5.2+def", "mach"); }), expected);
  EXPECT_THROW(checkSavedVersion(1, 2, "a", "b"), std::invalid_argument);
}

TEST(SavedVersion, BytesWithoutABuildVersionAreNoModel) {
  const std::string expected =
      "The data being loaded is not a velmora model: it holds no velmora build version.";
  // Rejected: empty text, NUL and control bytes, a newline or tab, bytes above ASCII, DEL, and
  // 1025 characters. The next test accepts 1024, so the limit lies between these two lengths.
  const std::vector<std::string> noVersions = {
      "",          std::string(8, '\0'), "\x01\x02", "1.2.0\n", "1.2.0\tx", "caf\xc3\xa9",
      "\x7f",      std::string(1025, '1')};
  for (const std::string& saved : noVersions) {
    EXPECT_FALSE(isPlausibleBuildVersion(saved)) << saved;
    // Only differing numbers lead to the version check, and there an implausible string raises
    // NotAModelFile instead of the version message.
    EXPECT_THROW(checkSavedVersion(1, 2, saved, "0.1.0+abc"), NotAModelFile) << saved;
    EXPECT_EQ(messageOf([&] { checkSavedVersion(1, 2, saved, "0.1.0"); }), expected) << saved;
    // Equal numbers still decide alone.
    EXPECT_NO_THROW(checkSavedVersion(2, 2, saved, "0.1.0"));
  }
}

// Any label a build gives itself is a build version: an older format gets
// the version message whatever it says, never "not a model".
TEST(SavedVersion, AnyPrintableLabelIsABuildVersion) {
  // A plain space is accepted, both trailing and inside the label, although a tab and a newline
  // are not.
  const std::vector<std::string> labels = {
      "0.1.0",   "1.4.0+abc", "2.0+g1a2b.dirty", "0.7.31-rc1", "0.2.0rc1",
      "1.0.0.dev3", "1.0+abc", "10",             "v9.9.9",     "unknown",
      "a",       "1.2.0 ",    "1.2.0+ab cd",     "~",          std::string(1024, '1')};
  for (const std::string& saved : labels) {
    EXPECT_TRUE(isPlausibleBuildVersion(saved)) << saved;
    EXPECT_EQ(messageOf([&] { checkSavedVersion(1, 2, saved, "0.1.0"); }),
              "The model you are loading is not compatible with the current version of "
              "velmora (v0.1.0). Please downgrade to the version the model was saved with (v" +
                  saved.substr(0, saved.find('+')) + ")")
        << saved;
    EXPECT_NO_THROW(checkSavedVersion(2, 2, saved, "0.1.0"));
  }
}

}  // namespace
}  // namespace velmora
