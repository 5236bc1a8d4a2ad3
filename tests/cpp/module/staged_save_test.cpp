#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>

#include "module/staged_save.hpp"
#include "support/test_support.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using velmora::testing::messageOf;
using velmora::testing::TempFolder;

std::string contentOf(const fs::path& path) {
  std::ifstream input(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(input)), {});
}

std::set<std::string> entriesOf(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(StagedSaveTest, WriteFileReplacingKeepsTheOldFileWhenWritingFails) {
  TempFolder folder;
  const std::string path = (folder.path() / "file").string();
  writeFileReplacing(path, [](std::ostream& out) { out << "first"; });
  EXPECT_EQ(contentOf(path), "first");
  EXPECT_EQ(messageOf([&] {
              writeFileReplacing(path, [](std::ostream& out) {
                out << "half";
                throw std::runtime_error("stopped");
              });
            }),
            "stopped");
  EXPECT_EQ(contentOf(path), "first");
  EXPECT_EQ(entriesOf(folder.path()), (std::set<std::string>{"file"}));
  writeFileReplacing(path, [](std::ostream& out) { out << "second"; });
  EXPECT_EQ(contentOf(path), "second");

  const std::string missing = (folder.path() / "no/file").string();
  EXPECT_EQ(messageOf([&] { writeFileReplacing(missing, [](std::ostream&) {}); }),
            "Unable to open output file '" + missing + "'");
}

TEST(StagedSaveTest, EntriesMoveTogetherOrNotAtAll) {
  TempFolder folder;
  fs::create_directory(folder.path() / "dir");
  std::ofstream(folder.path() / "dir" / "old") << "old";
  std::ofstream(folder.path() / "file") << "old";
  {
    StagedEntries staged;
    std::ofstream(staged.stage(folder.path() / "file")) << "new";
    fs::create_directory(staged.stage(folder.path() / "dir"));
    // Not committed: everything staged disappears.
  }
  EXPECT_EQ(entriesOf(folder.path()), (std::set<std::string>{"dir", "file"}));
  EXPECT_EQ(contentOf(folder.path() / "file"), "old");

  StagedEntries staged;
  std::ofstream(staged.stage(folder.path() / "file")) << "new";
  const fs::path dir = staged.stage(folder.path() / "dir");
  fs::create_directory(dir);
  std::ofstream(dir / "new") << "new";
  // A directory may also take the place of a file and the other way round.
  std::ofstream(staged.stage(folder.path() / "was_missing")) << "new";
  staged.commit();
  EXPECT_EQ(entriesOf(folder.path()), (std::set<std::string>{"dir", "file", "was_missing"}));
  EXPECT_EQ(contentOf(folder.path() / "file"), "new");
  EXPECT_EQ(entriesOf(folder.path() / "dir"), (std::set<std::string>{"new"}));

  StagedEntries swap;
  std::ofstream(swap.stage(folder.path() / "dir")) << "now a file";
  fs::create_directory(swap.stage(folder.path() / "file"));
  swap.commit();
  EXPECT_TRUE(fs::is_regular_file(folder.path() / "dir"));
  EXPECT_TRUE(fs::is_directory(folder.path() / "file"));
  EXPECT_EQ(entriesOf(folder.path()), (std::set<std::string>{"dir", "file", "was_missing"}));
}

}  // namespace
}  // namespace velmora
