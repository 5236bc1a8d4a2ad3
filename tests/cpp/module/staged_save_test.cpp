#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "module/staged_save.hpp"
#include "support/save_kills.hpp"
#include "support/test_support.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using velmora::testing::InPlaceSaves;
using velmora::testing::interruptedMessage;
using velmora::testing::messageOf;
using velmora::testing::TempFile;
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
            "Unable to open output file '" + missing + "': No such file or directory");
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

void writeText(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// The id of a process that has exited.
pid_t deadProcessId() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
  return child;
}

// A directory "saved" with entries a and b holding `text`.
void saveAB(const fs::path& target, const std::string& text) {
  writeDirectoryReplacing(
      target, [](const std::string& name) { return name == "a" || name == "b" || name == "c"; },
      [&](const fs::path& staged) {
        writeText(staged / "a", text);
        writeText(staged / "b", text);
      });
}

TEST(DirectoryReplacingTest, ReplacesOwnedEntriesAndKeepsTheOthers) {
  TempFolder folder;
  const fs::path target = folder.path() / "saved";
  fs::create_directories(target / "notes");
  writeText(target / "notes" / "n.txt", "user notes");
  writeText(target / "readme", "user readme");
  writeText(target / "c", "stale owned entry");
  saveAB(target, "new");
  EXPECT_EQ(entriesOf(target), (std::set<std::string>{"a", "b", "notes", "readme"}));
  EXPECT_EQ(contentOf(target / "a"), "new");
  EXPECT_EQ(contentOf(target / "notes" / "n.txt"), "user notes");
  EXPECT_EQ(contentOf(target / "readme"), "user readme");
  EXPECT_EQ(entriesOf(folder.path()), std::set<std::string>{"saved"});
}

TEST(DirectoryReplacingTest, AFailedSaveLeavesTheOldDirectoryAndNoStaging) {
  TempFolder folder;
  const fs::path target = folder.path() / "saved";
  fs::create_directories(target);
  saveAB(target, "old");
  EXPECT_EQ(messageOf([&] {
              writeDirectoryReplacing(
                  target, [](const std::string&) { return true; },
                  [](const fs::path& staged) {
                    writeText(staged / "a", "half");
                    throw std::runtime_error("writer failed");
                  });
            }),
            "writer failed");
  EXPECT_EQ(contentOf(target / "a"), "old");
  EXPECT_EQ(contentOf(target / "b"), "old");
  EXPECT_EQ(entriesOf(folder.path()), std::set<std::string>{"saved"});
}

TEST(DirectoryReplacingTest, LeftoversOfKilledSavesAreRemovedByTheNextSave) {
  TempFolder folder;
  const fs::path target = folder.path() / "saved";
  fs::create_directories(target);
  const std::string dead = std::to_string(deadProcessId());
  const std::string alive = std::to_string(::getpid());
  const std::string random = "0123456789ABCDEF";
  for (const std::string& name :
       {".saved.staged-" + dead + "-" + random, ".saved.staged-" + random,
        ".saved.replaced-" + dead + "-" + random}) {
    fs::create_directories(folder.path() / name / "inner");
  }
  // A save still running in this process, and names that are no staging of ours.
  const std::set<std::string> kept = {".saved.staged-" + alive + "-" + random,
                                      ".saved.staged-notes", "saved.staged-" + dead};
  for (const std::string& name : kept) {
    writeText(folder.path() / name, "x");
  }
  // What a killed in-place save leaves inside: its staging and its mark.
  fs::create_directories(target / (".saved.staged-" + dead + "-" + random) / "a");
  writeText(target / kUnfinishedSaveMark, "");
  saveAB(target, "new");
  std::set<std::string> expected = kept;
  expected.insert("saved");
  EXPECT_EQ(entriesOf(folder.path()), expected);
  EXPECT_EQ(entriesOf(target), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(committedDirectory(target), target);

  // Files saved beside one another tidy up the same way.
  const fs::path file = folder.path() / "model.bin";
  writeText(folder.path() / (".model.bin.staged-" + dead + "-" + random), "partial");
  writeFileReplacing(file.string(), [](std::ostream& out) { out << "model"; });
  EXPECT_FALSE(fs::exists(folder.path() / (".model.bin.staged-" + dead + "-" + random)));
  EXPECT_EQ(contentOf(file), "model");
}

TEST(DirectoryReplacingTest, AnOldDirectorySetAsideIsFoundAndPutBack) {
  TempFolder folder;
  const fs::path target = folder.path() / "saved";
  const fs::path aside = folder.path() / (".saved.replaced-" + std::to_string(deadProcessId()) +
                                   "-0123456789ABCDEF");
  // Killed between moving the old directory aside and moving the new one in.
  fs::create_directories(aside);
  writeText(aside / "a", "old");
  EXPECT_EQ(committedPath(target), aside);
  removeAbandonedStaging(target);  // the only complete copy: kept
  EXPECT_TRUE(fs::exists(aside));

  restoreInterruptedReplacement(target);
  EXPECT_EQ(committedPath(target), target);
  EXPECT_EQ(contentOf(target / "a"), "old");
  EXPECT_EQ(entriesOf(folder.path()), std::set<std::string>{"saved"});
  EXPECT_EQ(committedPath(folder.path() / "elsewhere"), folder.path() / "elsewhere");
}

TEST(StagedFileTest, AFailedWriteNamesTheFileAndTheReason) {
  TempFile file("old contents");
  // A file size limit refuses bytes the way a full disk does.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string bytes(100000, 'x');
  const std::string raw = messageOf([&] {
    writeFileReplacing(file.path(), [&](std::ostream& out) { out << bytes; });
  });
  // A writer that reports the failure itself (as a serialiser does).
  const std::string reported = messageOf([&] {
    writeFileReplacing(file.path(), [&](std::ostream& out) {
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (!out) {
        throw std::runtime_error("Failed to write 100000 bytes to output stream! Wrote 0");
      }
    });
  });
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);

  const std::string expected = "Failed to write the file '" + file.path() + "': File too large.";
  EXPECT_EQ(raw, expected);
  EXPECT_EQ(reported, expected);
  EXPECT_EQ(file.read(), "old contents");
  EXPECT_EQ(entriesOf(fs::path(file.path()).parent_path()).count(
                "." + fs::path(file.path()).filename().string()),
            0U);
}

TEST(DirectoryReplacingTest, WithoutRoomBesideItTheDirectoryIsUpdatedInPlace) {
  // Chosen by the test hook, and (where permissions bind) for want of
  // room beside it.
  for (const bool byPermissions : {false, true}) {
    if (byPermissions && ::geteuid() == 0) {
      continue;  // file permissions do not bind the superuser
    }
    SCOPED_TRACE(byPermissions ? "folder not writable" : "test hook");
    TempFolder folder;
    const fs::path target = folder.path() / "saved";
    fs::create_directories(target);
    writeText(target / "c", "stale owned entry");
    writeText(target / "readme", "user readme");
    // The mark of an earlier in-place save that was killed goes too.
    writeText(target / kUnfinishedSaveMark, "");
    {
      std::optional<InPlaceSaves> inPlace;
      if (byPermissions) {
        fs::permissions(folder.path(), fs::perms::owner_write, fs::perm_options::remove);
      } else {
        inPlace.emplace();
      }
      saveAB(target, "new");
      fs::permissions(folder.path(), fs::perms::owner_write, fs::perm_options::add);
    }
    EXPECT_EQ(entriesOf(target), (std::set<std::string>{"a", "b", "readme"}));
    EXPECT_EQ(contentOf(target / "a"), "new");
    EXPECT_EQ(committedDirectory(target), target);
  }
}

constexpr int kNoMountNamespace = 77;

// Runs `body` in a child process with a mount namespace of its own in which
// `shown` is bind-mounted on `target`, so that nothing of the mount outlives
// the child. Returns the child's exit code (`body`'s result, 3 when it
// throws), kNoMountNamespace where namespaces or mounts are not allowed.
int exitCodeWithBindMount(const fs::path& shown, const fs::path& target,
                          const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) {
    return -1;
  }
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(shown.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(kNoMountNamespace);
    }
    int code = 3;
    try {
      code = body();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s\n", error.what());
    }
    ::_exit(code);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

// A directory that is a mount point cannot be exchanged for a new one, also
// when it shows a folder of the same file system: such a save goes in place.
TEST(DirectoryReplacingTest, ABindMountOfTheSameFileSystemIsUpdatedInPlace) {
  TempFolder folder;
  const fs::path shown = folder.path() / "shown";
  const fs::path target = folder.path() / "saved";
  fs::create_directories(shown);
  fs::create_directories(target);
  writeText(shown / "c", "stale owned entry");
  writeText(shown / "readme", "user readme");
  const int code = exitCodeWithBindMount(shown, target, [&] {
    saveAB(target, "new");
    return 0;
  });
  if (code == kNoMountNamespace) {
    GTEST_SKIP() << "no mount namespace of its own for the test";
  }
  ASSERT_EQ(code, 0);
  // What the child wrote through the mount is in the folder it showed.
  EXPECT_EQ(entriesOf(shown), (std::set<std::string>{"a", "b", "readme"}));
  EXPECT_EQ(contentOf(shown / "a"), "new");
  EXPECT_EQ(entriesOf(folder.path()), (std::set<std::string>{"saved", "shown"}));
}

// A file that is a mount point cannot be replaced in one step: the save
// fails, naming the path the caller gave rather than its hidden staging
// file, and leaves the file as it was.
TEST(StagedSaveTest, AFileThatCannotBeReplacedIsNamedAsTheCallerGaveIt) {
  TempFolder folder;
  const fs::path shown = folder.path() / "shown";
  const fs::path target = folder.path() / "saved";
  const fs::path link = folder.path() / "link";
  writeText(shown, "old");
  writeText(target, "");
  fs::create_symlink("saved", link);
  const int code = exitCodeWithBindMount(shown, target, [&] {
    int failures = 0;
    for (const fs::path& path : {target, link}) {
      const std::string message = messageOf([&] {
        writeFileReplacing(path.string(), [](std::ostream& out) { out << "new"; });
      });
      const std::string expected =
          "Failed to write the file '" + path.string() + "': Device or resource busy.";
      if (message != expected) {
        std::fprintf(stderr, "%s\n", message.c_str());
        failures++;
      }
    }
    return failures == 0 && contentOf(target) == "old" ? 0 : 1;
  });
  if (code == kNoMountNamespace) {
    GTEST_SKIP() << "no mount namespace of its own for the test";
  }
  ASSERT_EQ(code, 0);
  EXPECT_EQ(entriesOf(folder.path()), (std::set<std::string>{"link", "saved", "shown"}));
  EXPECT_EQ(contentOf(shown), "old");
}

// Staging or set-aside entries anywhere under `folder`.
std::set<std::string> stagingUnder(const fs::path& folder) {
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".staged-") != std::string::npos || name.find(".replaced-") != std::string::npos) {
      found.insert(entry.path().string());
    }
  }
  return found;
}

// Symbolic links inside a folder, the path a save is given and the entry
// the save must replace (all relative to the folder).
struct LinkCase {
  std::string label;
  std::vector<std::pair<std::string, std::string>> links;  // link path, link text
  std::string savedThrough;                                // the path a save is given
  std::string target;                                      // the entry the save replaces
};

// The cases for links made inside `folder` (an absolute link names it).
std::vector<LinkCase> linkCases(const fs::path& folder) {
  return {
      {"absolute", {{"link", (folder / "real").string()}}, "link", "real"},
      {"relative", {{"link", "real"}}, "link", "real"},
      {"relative from a subfolder", {{"sub/link", "../real"}}, "sub/link", "real"},
      {"into another folder", {{"link", "other/real"}}, "link", "other/real"},
      {"chain of links", {{"link", "sub/hop"}, {"sub/hop", "../real"}}, "link", "real"},
      {"trailing separator", {{"link", "real"}}, "link/", "real"},
  };
}

// Makes the folders and links of `c` inside `folder`.
void makeLinks(const fs::path& folder, const LinkCase& c) {
  fs::create_directories(folder / "sub");
  fs::create_directories(folder / "other");
  for (const auto& [link, to] : c.links) {
    fs::create_symlink(to, folder / link);
  }
}

// Every link of `c` is still there and still says what it said.
void expectLinksKept(const fs::path& folder, const LinkCase& c) {
  for (const auto& [link, to] : c.links) {
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(folder / link))) << c.label << ": " << link;
    EXPECT_EQ(fs::read_symlink(folder / link), fs::path(to)) << c.label;
  }
}

// Calls check(folder, linkCase, target, targetExists) for every link case,
// with the target missing and then present, each in a fresh folder whose
// links are made.
template <class Check>
void forEveryLinkCase(Check check) {
  for (const bool targetExists : {false, true}) {
    for (size_t i = 0; i < linkCases("/").size(); i++) {
      TempFolder folder;
      const LinkCase local = linkCases(folder.path())[i];
      makeLinks(folder.path(), local);
      check(folder.path(), local, folder.path() / local.target, targetExists);
    }
  }
}

TEST(StagedSaveLinkTest, AFileSavedThroughALinkReplacesItsTarget) {
  forEveryLinkCase([](const fs::path& folder, const LinkCase& local, const fs::path& target,
                      bool targetExists) {
    if (targetExists) {
      writeText(target, "old");
    }
    const std::string through = (folder / local.savedThrough).string();
    // The same entry, named through the folders the links name.
    EXPECT_EQ(fs::weakly_canonical(saveTargetOf(through)), target) << local.label;
    writeFileReplacing(through, [](std::ostream& out) { out << "new"; });

    expectLinksKept(folder, local);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target))) << local.label;
    EXPECT_EQ(contentOf(target), "new") << local.label;
    EXPECT_EQ(contentOf(folder / local.links.front().first), "new") << local.label;
    EXPECT_EQ(stagingUnder(folder), std::set<std::string>{}) << local.label;

    // Entries saved together follow their links the same way.
    StagedEntries staged;
    std::ofstream(staged.stage(through)) << "together";
    staged.commit();
    expectLinksKept(folder, local);
    EXPECT_EQ(contentOf(target), "together") << local.label;
    EXPECT_EQ(stagingUnder(folder), std::set<std::string>{}) << local.label;
  });
}

TEST(StagedSaveLinkTest, ADirectorySavedThroughALinkReplacesItsTarget) {
  forEveryLinkCase([](const fs::path& folder, const LinkCase& local, const fs::path& target,
                      bool targetExists) {
    std::set<std::string> expected = {"a", "b"};
    if (targetExists) {
      fs::create_directory(target);
      writeText(target / "a", "old");
      writeText(target / "c", "stale owned entry");
      writeText(target / "readme", "user readme");
      expected.insert("readme");
    }
    saveAB(folder / local.savedThrough, "new");

    expectLinksKept(folder, local);
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(target))) << local.label;
    EXPECT_EQ(entriesOf(target), expected) << local.label;
    EXPECT_EQ(contentOf(target / "a"), "new") << local.label;
    EXPECT_EQ(contentOf(folder / local.links.front().first / "b"), "new") << local.label;
    if (targetExists) {
      EXPECT_EQ(contentOf(target / "readme"), "user readme") << local.label;
    }
    EXPECT_EQ(stagingUnder(folder), std::set<std::string>{}) << local.label;
  });
}

std::string loopMessage(const fs::path& path) {
  return "The path '" + path.string() +
         "' is a loop of symbolic links: following them never ends at a file or directory.";
}

TEST(StagedSaveLinkTest, ALoopOfLinksIsRefusedAndNothingIsWritten) {
  TempFolder folder;
  fs::create_symlink("b", folder.path() / "a");
  fs::create_symlink("a", folder.path() / "b");
  fs::create_symlink("self", folder.path() / "self");
  const fs::path a = folder.path() / "a";
  // The loop at the end of the path, or in one of its folders.
  for (const fs::path& path : {a, folder.path() / "self", folder.path() / "self" / "file",
                               a / "deeper" / "file"}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(messageOf([&] {
                writeFileReplacing(path.string(), [](std::ostream& out) { out << "x"; });
              }),
              loopMessage(path));
    EXPECT_EQ(messageOf([&] { saveAB(path, "x"); }), loopMessage(path));
    EXPECT_EQ(messageOf([&] { StagedEntries().stage(path); }), loopMessage(path));
  }
  EXPECT_EQ(entriesOf(folder.path()), (std::set<std::string>{"a", "b", "self"}));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(a)));
  // A load is left to report the loop when it opens the path.
  EXPECT_EQ(committedPath(a), a);
}

TEST(DirectoryReplacingTest, AFirstSaveAppearsOnlyWhenComplete) {
  TempFolder folder;
  const fs::path target = folder.path() / "saved";
  const auto owns = [](const std::string&) { return true; };
  // A save that fails leaves nothing behind.
  EXPECT_EQ(messageOf([&] {
              writeDirectoryReplacing(target, owns, [](const fs::path& staged) {
                writeText(staged / "a", "half");
                throw std::runtime_error("writer failed");
              });
            }),
            "writer failed");
  EXPECT_EQ(entriesOf(folder.path()), std::set<std::string>{});

  bool seenWhileWriting = true;
  writeDirectoryReplacing(target, owns, [&](const fs::path& staged) {
    writeText(staged / "a", "first");
    seenWhileWriting = fs::exists(fs::symlink_status(target));
  });
  EXPECT_FALSE(seenWhileWriting);
  EXPECT_EQ(entriesOf(target), std::set<std::string>{"a"});
  EXPECT_EQ(entriesOf(folder.path()), std::set<std::string>{"saved"});

  // Without the folder around it, the error names the path and the reason.
  const fs::path nowhere = folder.path() / "missing" / "saved";
  const std::string message = messageOf([&] { saveAB(nowhere, "x"); });
  EXPECT_NE(message.find(nowhere.string()), std::string::npos) << message;
  EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
}

// Runs `save` in a child process that kills itself with SIGKILL at the
// point `killAt` of the writer (0: after its first entry, 1: after its last,
// anything else: never).
void saveInKilledChild(const std::function<void(const std::function<void(int)>&)>& save,
                       int killAt) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    save([killAt](int point) {
      if (point == killAt) {
        ::kill(::getpid(), SIGKILL);
      }
    });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (killAt == 0 || killAt == 1) {
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  } else {
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

TEST(DirectoryReplacingTest, AKilledSaveLeavesNothingOrTheOldSaveOrTheNewOne) {
  for (const bool throughLink : {false, true}) {
    for (const bool first : {true, false}) {
      for (const int killAt : {0, 1, 2}) {
        SCOPED_TRACE(std::string(throughLink ? "through a link, " : "") +
                     (first ? "first save, " : "replacement, ") + "kill point " +
                     std::to_string(killAt));
        TempFolder folder;
        const fs::path target = folder.path() / "real";
        fs::path path = target;
        if (throughLink) {
          path = folder.path() / "link";
          fs::create_symlink("real", path);
        }
        if (!first) {
          saveAB(path, "old");
        }
        saveInKilledChild(
            [&](const std::function<void(int)>& maybeKill) {
              writeDirectoryReplacing(
                  path, [](const std::string&) { return true; },
                  [&](const fs::path& staged) {
                    writeText(staged / "a", "new");
                    maybeKill(0);
                    writeText(staged / "b", "new");
                    maybeKill(1);
                  });
            },
            killAt);
        if (throughLink) {
          EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path)));
        }
        const bool finished = killAt == 2;
        if (first && !finished) {
          EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        } else {
          const std::string expected = finished ? "new" : "old";
          EXPECT_EQ(entriesOf(target), (std::set<std::string>{"a", "b"}));
          EXPECT_EQ(contentOf(target / "a"), expected);
          EXPECT_EQ(contentOf(target / "b"), expected);
        }
        // The next save removes what the killed one left.
        saveAB(path, "after");
        EXPECT_EQ(stagingUnder(folder.path()), std::set<std::string>{});
        EXPECT_EQ(contentOf(target / "b"), "after");
      }
    }
  }
}

// Saves entries named `names`, each holding `text`, into the directory
// `path`; the save owns the entries a, b and c.
void saveEntries(const fs::path& path, const std::vector<std::string>& names,
                 const std::string& text) {
  writeDirectoryReplacing(
      path, [](const std::string& name) { return name == "a" || name == "b" || name == "c"; },
      [&](const fs::path& staged) {
        for (const std::string& name : names) {
          // As the saves of a directory's parts write their files.
          writeFileReplacing((staged / name).string(),
                             [&](std::ostream& out) { out << text; });
        }
      });
}

// What a loader finds at `path`: "interrupted", "nothing", or the visible
// entries with their contents ("a=new b=new readme=notes").
std::string loadedState(const fs::path& path) {
  fs::path directory;
  try {
    directory = committedDirectory(path);
  } catch (const std::runtime_error& error) {
    return error.what() == interruptedMessage(path) ? "interrupted" : error.what();
  }
  if (!fs::exists(directory)) {
    return "nothing";
  }
  std::map<std::string, std::string> contents;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name[0] != '.') {
      contents[name] = contentOf(entry.path());
    }
  }
  std::string state;
  for (const auto& [name, content] : contents) {
    state += (state.empty() ? "" : " ") + name + "=" + content;
  }
  return state;
}

TEST(DirectoryReplacingTest, AKillAtAnyChangeLeavesTheOldSaveTheNewOneOrAnInterruptedMark) {
  struct Case {
    std::string label;
    bool first;
    bool inPlace;
    bool throughLink;
  };
  const std::vector<Case> cases = {
      {"first save", true, false, false},
      {"first save through a link", true, false, true},
      {"replacement beside", false, false, false},
      {"replacement beside, through a link", false, false, true},
      {"replacement in place", false, true, false},
      {"replacement in place, through a link", false, true, true},
  };
  const std::string oldState = "a=old b=old c=old readme=notes";
  const std::string newState = "a=new b=new readme=notes";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempFolder folder;
    const fs::path target = folder.path() / "real";
    const fs::path path = c.throughLink ? folder.path() / "link" : target;
    std::set<std::string> seen;
    const auto prepare = [&] {
      for (const auto& entry : fs::directory_iterator(folder.path())) {
        fs::remove_all(entry.path());
      }
      if (c.throughLink) {
        fs::create_symlink("real", path);
      }
      if (!c.first) {
        saveEntries(path, {"a", "b", "c"}, "old");
        writeText(target / "readme", "notes");
      }
    };
    const auto save = [&] { saveEntries(path, {"a", "b"}, "new"); };
    const size_t changes = testing::killAtEveryChange(
        prepare, save,
        [&](size_t, bool finished) {
          const std::string state = loadedState(path);
          seen.insert(state);
          if (finished) {
            EXPECT_EQ(state, c.first ? "a=new b=new" : newState);
            EXPECT_EQ(stagingUnder(folder.path()), std::set<std::string>{});
          } else if (c.first) {
            EXPECT_TRUE(state == "nothing" || state == "a=new b=new") << state;
          } else if (c.inPlace) {
            EXPECT_TRUE(state == oldState || state == newState || state == "interrupted") << state;
          } else {
            EXPECT_TRUE(state == oldState || state == newState) << state;
          }
          if (c.throughLink) {
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path)));
          }
          // The next save removes what the killed one left, the mark included.
          {
            std::optional<InPlaceSaves> inPlace;
            if (c.inPlace) {
              inPlace.emplace();
            }
            saveEntries(path, {"a", "b"}, "after");
          }
          EXPECT_EQ(stagingUnder(folder.path()), std::set<std::string>{});
          EXPECT_FALSE(fs::exists(target / kUnfinishedSaveMark));
          const std::string after = c.first ? "a=after b=after" : "a=after b=after readme=notes";
          EXPECT_EQ(loadedState(path), after);
        },
        c.inPlace);
    EXPECT_GT(changes, 3U);
    // Every outcome the road allows comes up at some change.
    EXPECT_TRUE(seen.count(c.first ? "nothing" : oldState));
    EXPECT_TRUE(seen.count(c.first ? "a=new b=new" : newState));
    EXPECT_EQ(seen.count("interrupted"), c.inPlace ? 1U : 0U);
  }
}

// Makes the change `failing` of every directory save fail with `error` while alive.
class FailingChange {
 public:
  FailingChange(std::string failing, std::errc error) {
    SaveTestHooks hooks;
    hooks.directoriesInPlace = true;
    hooks.beforeChange = [failing = std::move(failing), error](const char* change,
                                                                const fs::path& path) {
      if (change == failing) {
        throw fs::filesystem_error(change, path, std::make_error_code(error));
      }
    };
    setSaveTestHooks(hooks);
  }
  ~FailingChange() { setSaveTestHooks({}); }
  FailingChange(const FailingChange&) = delete;
  FailingChange& operator=(const FailingChange&) = delete;
};

TEST(DirectoryReplacingTest, AFailedSaveNamesThePathTheCallerGaveNotItsStaging) {
  for (const bool throughLink : {false, true}) {
    SCOPED_TRACE(throughLink ? "through a link" : "the directory itself");
    TempFolder folder;
    const fs::path target = folder.path() / "real";
    const fs::path path = throughLink ? folder.path() / "link" : target;
    if (throughLink) {
      fs::create_symlink("real", path);
    }
    saveEntries(path, {"a", "b"}, "old");

    // A disk that refuses bytes, on either road.
    const std::string big(100000, 'x');
    for (const bool inPlace : {false, true}) {
      std::optional<InPlaceSaves> hooks;
      if (inPlace) {
        hooks.emplace();
      }
      testing::FileSizeLimit limit(4096);
      EXPECT_EQ(messageOf([&] { saveEntries(path, {"a", "b"}, big); }),
                "Failed to write the file '" + (path / "a").string() + "': File too large.");
    }
    EXPECT_EQ(loadedState(path), "a=old b=old");

    // A save nested in another one (a directory inside the saved directory)
    // names its entries under the outer path too.
    {
      testing::FileSizeLimit limit(4096);
      EXPECT_EQ(messageOf([&] {
                  writeDirectoryReplacing(
                      path, [](const std::string&) { return true; },
                      [&](const fs::path& staged) {
                        saveEntries(staged / "inner", {"a"}, big);
                      });
                }),
                "Failed to write the file '" + (path / "inner" / "a").string() +
                    "': File too large.");
    }

    // Other changes that fail (a read-only mount refuses the staging
    // directory inside the saved one).
    for (const char* change : {"create directory", "rename"}) {
      SCOPED_TRACE(change);
      const FailingChange failing(change, std::errc::read_only_file_system);
      const std::string message = messageOf([&] { saveEntries(path, {"a", "b"}, "new"); });
      EXPECT_EQ(message.find(".staged-"), std::string::npos) << message;
      // Named as a directory's step, or as the file whose move failed.
      EXPECT_TRUE(message.rfind("Failed to write '" + path.string(), 0) == 0 ||
                  message.rfind("Failed to write the file '" + path.string(), 0) == 0)
          << message;
      EXPECT_NE(message.find("': Read-only file system."), std::string::npos) << message;
    }
    EXPECT_EQ(stagingUnder(folder.path()), std::set<std::string>{});
  }
}

TEST(DirectoryReplacingTest, AnInPlaceSaveThatFailsLeavesTheOldSaveOrAnInterruptedOne) {
  const std::string oldState = "a=old b=old c=old";
  for (const bool markedBefore : {false, true}) {
    SCOPED_TRACE(markedBefore ? "marked by a killed save" : "a whole old save");
    std::set<std::string> seen;
    for (size_t failAt = 0;; failAt++) {
      SCOPED_TRACE("failing change " + std::to_string(failAt));
      TempFolder folder;
      const fs::path path = folder.path() / "saved";
      saveEntries(path, {"a", "b", "c"}, "old");
      if (markedBefore) {
        writeText(path / kUnfinishedSaveMark, "");
      }
      size_t changes = 0;
      std::string failedChange;
      size_t movesIn = 0;  // renames of entries into `path`, the failed one included
      SaveTestHooks hooks;
      hooks.directoriesInPlace = true;
      hooks.beforeChange = [&](const char* change, const fs::path& at) {
        if (std::string(change) == "rename" && at.parent_path() == path) {
          movesIn++;
        }
        if (changes++ == failAt) {
          failedChange = std::string(change) + " " + at.filename().string();
          throw fs::filesystem_error(change, at, std::make_error_code(std::errc::io_error));
        }
      };
      setSaveTestHooks(hooks);
      const std::string message = messageOf([&] { saveEntries(path, {"a", "b"}, "new"); });
      setSaveTestHooks({});
      const std::string state = loadedState(path);
      seen.insert(state);
      if (message == "<no exception>") {
        // A failed removal of staging is no failure of the save.
        EXPECT_TRUE(failedChange.empty() || failedChange.rfind("remove", 0) == 0) << failedChange;
        EXPECT_EQ(state, "a=new b=new");
        if (failedChange.empty()) {
          break;
        }
        continue;
      }
      EXPECT_EQ(message.find(".staged-"), std::string::npos) << message;
      if (failedChange == "create " + std::string(kUnfinishedSaveMark) ||
          failedChange == "write " + std::string(kUnfinishedSaveMark) || failAt == 0) {
        // Nothing moved yet: the old save stays as it was.
        EXPECT_EQ(state, markedBefore ? "interrupted" : oldState) << failedChange;
      } else {
        EXPECT_TRUE(state == oldState || state == "interrupted") << failedChange << ": " << state;
      }
      if (failedChange.rfind("rename", 0) == 0 && movesIn == 1) {
        // The first move failed and put the old entry back: the old save is
        // whole, and the mark this save made went with it.
        EXPECT_EQ(state, markedBefore ? "interrupted" : oldState) << failedChange;
        EXPECT_EQ(fs::exists(path / kUnfinishedSaveMark), markedBefore);
      }
      EXPECT_EQ(stagingUnder(folder.path()), std::set<std::string>{});
    }
    EXPECT_EQ(seen.count("interrupted"), 1U);
    EXPECT_EQ(seen.count(oldState), markedBefore ? 0U : 1U);
  }
}

}  // namespace
}  // namespace velmora
