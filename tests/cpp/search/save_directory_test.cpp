// The directory saves of the retrievers, killed at every change they make to
// the file system and failing part way: a load finds the old save, the new
// one, or refuses an interrupted in-place save by name; errors name the path
// the caller gave.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/serialize.hpp"
#include "module/staged_save.hpp"
#include "search/finetunable_retriever.hpp"
#include "search/sharded_retriever.hpp"
#include "search_test_support.hpp"
#include "support/save_kills.hpp"
#include "support/test_support.hpp"

namespace velmora::search {
namespace {

namespace fs = std::filesystem;
using testing::idsOf;
using testing::writeShardedMetadata;
using velmora::testing::InPlaceSaves;
using velmora::testing::interruptedMessage;
using velmora::testing::messageOf;
using velmora::testing::TempFolder;

using Ids = std::vector<uint64_t>;
using Texts = std::vector<std::string>;

const Texts kQueries = {"apple", "cherry tart", "sweet baking", "plum fig", "kiwi"};

std::string idList(const Results& results) {
  std::string text;
  for (uint64_t id : idsOf(testing::canonical(results))) {
    text += std::to_string(id) + ",";
  }
  return text;
}

// A sharded directory at `directory` whose shard i holds docs[i].
void writeSharded(const fs::path& directory, uint64_t shardSize,
                  const std::vector<std::pair<Ids, Texts>>& docs) {
  fs::create_directories(directory);
  writeShardedMetadata(directory.string(), shardSize);
  for (size_t i = 0; i < docs.size(); i++) {
    InvertedIndex shard;
    shard.index(docs[i].first, docs[i].second);
    shard.save((directory / ("shard_" + std::to_string(i))).string());
  }
}

// Everything a load of a sharded directory tells: a load that mixes two
// saves differs from both.
std::string shardedSignature(const ShardedRetriever& retriever) {
  std::string text = "shard size " + std::to_string(retriever.shardSize()) + ", shards " +
                     std::to_string(retriever.numShards()) + ", size " +
                     std::to_string(retriever.size()) + ":";
  for (const std::string& query : kQueries) {
    text += " " + idList(retriever.query(query, 10, false));
  }
  return text;
}

std::string finetunableSignature(const FinetunableRetriever& retriever) {
  std::string text = "lambda " + std::to_string(retriever.lambda()) + ", next query " +
                     std::to_string(retriever.nextQueryId()) + ", past queries " +
                     std::to_string(retriever.queryIndex()->size()) + ", docs " +
                     retriever.docIndex()->type() + " " + std::to_string(retriever.size()) + ":";
  for (const std::string& query : kQueries) {
    text += " " + idList(retriever.query(query, 10, false)) + "/" +
            idList(retriever.docIndex()->query(query, 10, false)) + "/" +
            idList(retriever.queryIndex()->query(query, 10, false));
  }
  return text;
}

// A retriever over `docs` (ids from `firstId`) taught `pastQueries` past
// queries, all tied to the document `firstId + 2`.
std::shared_ptr<FinetunableRetriever> finetunable(float lambda, uint64_t firstId,
                                                  const Texts& docs, size_t pastQueries) {
  auto retriever = std::make_shared<FinetunableRetriever>(lambda, 20, 10, IndexConfig());
  Ids ids;
  for (size_t i = 0; i < docs.size(); i++) {
    ids.push_back(firstId + i);
  }
  retriever->index(ids, docs);
  Texts queries;
  for (size_t i = 0; i < pastQueries; i++) {
    queries.push_back("sweet baking w" + std::to_string(i));
  }
  retriever->finetune(std::vector<Ids>(pastQueries, Ids{firstId + 2}), queries);
  return retriever;
}

// The retriever saved at `directory`, loaded again with its document index
// turned into a sharded directory of the same documents, one per shard.
std::shared_ptr<FinetunableRetriever> withShardedDocuments(const FinetunableRetriever& retriever,
                                                           const Ids& ids, const Texts& docs,
                                                           const fs::path& directory) {
  retriever.save(directory.string());
  fs::remove(directory / "primary");
  std::vector<std::pair<Ids, Texts>> shards;
  for (size_t i = 0; i < ids.size(); i++) {
    shards.push_back({{ids[i]}, {docs[i]}});
  }
  writeSharded(directory / "primary", 1, shards);
  ar::ArchivePtr tree;
  {
    std::ifstream input(directory / "metadata", std::ios::binary);
    tree = ar::deserialize(input);
  }
  auto metadata = ar::Map::make();
  for (const auto& [key, value] : tree->map()) {
    metadata->set(key, key == "doc_index_type" ? ar::Value<std::string>::make("sharded-retriever")
                                               : value);
  }
  {
    std::ofstream output(directory / "metadata", std::ios::binary);
    ar::serialize(metadata, output);
  }
  return FinetunableRetriever::load(directory.string(), false);
}

// One kind of saved directory: two different objects of it, their save and
// what a load of a path tells of them.
struct SavedKind {
  std::string label;
  std::function<void(const fs::path&)> saveOld;
  std::function<void(const fs::path&)> saveNew;
  std::function<std::string(const fs::path&)> loadedSignature;
  std::string oldSignature;
  std::string newSignature;
};

// The kinds, their objects built with the help of `scratch`, a folder.
std::vector<SavedKind> savedKinds(const fs::path& scratch) {
  std::vector<SavedKind> kinds;
  {
    // Every part differs between the two: the documents, the past queries,
    // their map and lambda.
    auto old = finetunable(0.6F, 1, {"apple pie", "banana bread", "cherry tart", "apple cider"}, 11);
    auto next = finetunable(0.3F, 11, {"plum fig", "apple crumble", "kiwi", "cherry jam", "fig"}, 13);
    kinds.push_back({"finetunable retriever",
                     [old](const fs::path& path) { old->save(path.string()); },
                     [next](const fs::path& path) { next->save(path.string()); },
                     [](const fs::path& path) {
                       return finetunableSignature(*FinetunableRetriever::load(path.string(), true));
                     },
                     finetunableSignature(*old), finetunableSignature(*next)});
  }
  {
    // Its document index a sharded directory inside the saved one.
    const Texts oldDocs = {"apple pie", "banana bread", "cherry tart"};
    const Texts newDocs = {"plum fig", "kiwi", "cherry jam", "apple crumble"};
    auto old = withShardedDocuments(*finetunable(0.6F, 1, oldDocs, 11), {1, 2, 3}, oldDocs,
                                    scratch / "sharded_old");
    auto next = withShardedDocuments(*finetunable(0.3F, 11, newDocs, 12), {11, 12, 13, 14},
                                     newDocs, scratch / "sharded_new");
    kinds.push_back({"finetunable retriever with sharded documents",
                     [old](const fs::path& path) { old->save(path.string()); },
                     [next](const fs::path& path) { next->save(path.string()); },
                     [](const fs::path& path) {
                       return finetunableSignature(*FinetunableRetriever::load(path.string(), true));
                     },
                     finetunableSignature(*old), finetunableSignature(*next)});
  }
  {
    // More shards before than after: the stale ones go too.
    writeSharded(scratch / "old", 1,
                 {{{1}, {"apple"}}, {{2}, {"pear"}}, {{3}, {"plum"}}, {{4}, {"fig"}}});
    writeSharded(scratch / "new", 2, {{{5, 6}, {"apple kiwi", "kiwi"}}, {{7}, {"plum fig"}}});
    auto old = std::make_shared<ShardedRetriever>((scratch / "old").string(), false);
    auto next = std::make_shared<ShardedRetriever>((scratch / "new").string(), false);
    kinds.push_back({"sharded retriever",
                     [old](const fs::path& path) { old->save(path.string()); },
                     [next](const fs::path& path) { next->save(path.string()); },
                     [](const fs::path& path) {
                       return shardedSignature(ShardedRetriever(path.string(), true));
                     },
                     shardedSignature(*old), shardedSignature(*next)});
  }
  return kinds;
}

// Staging entries and marks of unfinished saves anywhere under `folder`.
std::set<std::string> leftoversUnder(const fs::path& folder) {
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".staged-") != std::string::npos ||
        name.find(".replaced-") != std::string::npos || name == kUnfinishedSaveMark) {
      found.insert(entry.path().string());
    }
  }
  return found;
}

TEST(DirectorySaveKillTest, EveryKillLeavesTheOldSaveTheNewOneOrARefusedInterruptedSave) {
  TempFolder scratch;
  for (const SavedKind& kind : savedKinds(scratch.path())) {
    ASSERT_NE(kind.oldSignature, kind.newSignature) << kind.label;
    for (const bool inPlace : {false, true}) {
      SCOPED_TRACE(kind.label + (inPlace ? ", in place" : ", beside"));
      TempFolder folder;
      const fs::path path = folder.path() / "saved";
      std::set<std::string> seen;
      const auto prepare = [&] {
        fs::remove_all(path);
        kind.saveOld(path);
        std::ofstream(path / "notes.txt") << "the user's notes";
      };
      const auto check = [&](size_t, bool finished) {
        std::string state;
        try {
          state = kind.loadedSignature(path);
        } catch (const std::exception& error) {
          state = error.what();
        }
        seen.insert(state);
        if (finished) {
          EXPECT_EQ(state, kind.newSignature);
          EXPECT_EQ(leftoversUnder(folder.path()), std::set<std::string>{});
        } else if (state != kind.oldSignature && state != kind.newSignature) {
          EXPECT_TRUE(inPlace && state == interruptedMessage(path)) << state;
        }
        // The next save replaces whatever the killed one left.
        {
          const InPlaceSaves road(inPlace);
          kind.saveNew(path);
        }
        EXPECT_EQ(kind.loadedSignature(path), kind.newSignature);
        EXPECT_EQ(leftoversUnder(folder.path()), std::set<std::string>{});
        EXPECT_EQ(velmora::testing::readFile((path / "notes.txt").string()), "the user's notes");
      };
      const size_t changes =
          velmora::testing::killAtEveryChange(prepare, [&] { kind.saveNew(path); }, check, inPlace);
      EXPECT_GT(changes, 10U);
      EXPECT_EQ(seen.count(kind.oldSignature), 1U);
      EXPECT_EQ(seen.count(kind.newSignature), 1U);
      EXPECT_EQ(seen.size(), inPlace ? 3U : 2U);
    }
  }
}

TEST(DirectorySaveKillTest, ALoadOfAnInterruptedSaveNamesThePath) {
  TempFolder folder;
  const fs::path path = folder.path() / "saved";
  finetunable(0.5F, 1, {"apple", "pear", "plum"}, 2)->save(path.string());
  const fs::path sharded = folder.path() / "sharded";
  writeSharded(sharded, 1, {{{1}, {"apple"}}});
  std::ofstream(path / kUnfinishedSaveMark) << "";
  std::ofstream(sharded / kUnfinishedSaveMark) << "";
  EXPECT_EQ(messageOf([&] { FinetunableRetriever::load(path.string(), true); }),
            interruptedMessage(path));
  EXPECT_EQ(messageOf([&] { ShardedRetriever(sharded.string(), true); }),
            interruptedMessage(sharded));
}

// Saves a new state of every kind over an old one, beside and in place,
// directly and through a link, with `fail(kind, path)` making the save fail
// (it returns the message); expects the message to name `failedFile(kind)`
// under the path the caller gave, as `expected` says, and the old save to
// stay whole with nothing left over.
void expectFailedSavesNameTheCallersPath(
    const std::vector<std::string>& failedFiles,
    const std::function<std::string(const SavedKind& kind, const fs::path& path, bool inPlace)>&
        fail,
    const std::function<std::string(const fs::path& file)>& expected) {
  TempFolder scratch;
  const std::vector<SavedKind> kinds = savedKinds(scratch.path());
  for (size_t i = 0; i < kinds.size(); i++) {
    for (const bool throughLink : {false, true}) {
      for (const bool inPlace : {false, true}) {
        SCOPED_TRACE(kinds[i].label + (throughLink ? ", through a link" : "") +
                     (inPlace ? ", in place" : ", beside"));
        TempFolder folder;
        const fs::path path = throughLink ? folder.path() / "link" : folder.path() / "saved";
        if (throughLink) {
          fs::create_symlink("saved", path);
        }
        kinds[i].saveOld(path);
        EXPECT_EQ(fail(kinds[i], path, inPlace), expected(path / failedFiles[i]));
        // Nothing was moved yet: the old save stays.
        EXPECT_EQ(kinds[i].loadedSignature(path), kinds[i].oldSignature);
        EXPECT_EQ(leftoversUnder(folder.path()), std::set<std::string>{});
      }
    }
  }
}

TEST(DirectorySaveFailureTest, AFailedSaveNamesThePathTheCallerGave) {
  // The first file each kind writes.
  expectFailedSavesNameTheCallersPath(
      {"primary", "primary/shard_0", "shard_0"},
      [](const SavedKind& kind, const fs::path& path, bool inPlace) {
        const InPlaceSaves road(inPlace);
        const velmora::testing::FileSizeLimit limit(64);
        return messageOf([&] { kind.saveNew(path); });
      },
      [](const fs::path& file) {
        return "Failed to write the file '" + file.string() + "': File too large.";
      });
}

// The metadata files are written under the save's staging directory too:
// their errors name them under the caller's path.
TEST(DirectorySaveFailureTest, AFailedMetadataWriteNamesThePathTheCallerGave) {
  // The first metadata file each kind writes.
  expectFailedSavesNameTheCallersPath(
      {"metadata", "primary/metadata", "metadata"},
      [](const SavedKind& kind, const fs::path& path, bool inPlace) {
        SaveTestHooks hooks;
        hooks.directoriesInPlace = inPlace;
        hooks.beforeChange = [](const char* change, const fs::path& at) {
          if (std::string(change) == "write" && at.filename() == "metadata") {
            throw fs::filesystem_error(change, at, std::make_error_code(std::errc::io_error));
          }
        };
        setSaveTestHooks(hooks);
        const std::string message = messageOf([&] { kind.saveNew(path); });
        setSaveTestHooks({});
        return message;
      },
      [](const fs::path& file) { return "Failed to write the file '" + file.string() + "'."; });
}

TEST(DirectorySaveFailureTest, ALoopOfLinksIsNamedAsSuch) {
  TempFolder folder;
  fs::create_symlink("b", folder.path() / "a");
  fs::create_symlink("a", folder.path() / "b");
  auto retriever = finetunable(0.5F, 1, {"apple", "pear", "plum"}, 2);
  for (const fs::path& path : {folder.path() / "a", folder.path() / "a" / "inside"}) {
    EXPECT_EQ(messageOf([&] { retriever->save(path.string()); }),
              "The path '" + path.string() +
                  "' is a loop of symbolic links: following them never ends at a file or "
                  "directory.");
    EXPECT_EQ(messageOf([&] { retriever->docIndex()->save(path.string()); }),
              "The path '" + path.string() +
                  "' is a loop of symbolic links: following them never ends at a file or "
                  "directory.");
  }
}

}  // namespace
}  // namespace velmora::search
