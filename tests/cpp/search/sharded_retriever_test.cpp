/*
 * Tests ShardedRetriever against directories built by hand. writeSharded lays out a metadata file
 * plus one saved InvertedIndex per shard, named shard_0, shard_1 and so on. Each test loads such a
 * directory and checks loading, indexing across shard boundaries, saving and the read-only mode.
 * TempDir removes each directory when its test ends, and canonical fixes the order of equal scores
 * so that result lists from separate queries can be compared.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/serialize.hpp"
#include "search/inverted_index.hpp"
#include "search/sharded_retriever.hpp"
#include "search_test_support.hpp"
#include "support/test_support.hpp"

namespace velmora::search {
namespace {

namespace fs = std::filesystem;
using testing::canonical;
using testing::entriesOf;
using testing::idsOf;
using testing::TempDir;
using testing::writeShardedMetadata;
using velmora::testing::expectThrowWithMessage;
using velmora::testing::messageOf;

using Ids = std::vector<uint64_t>;
using Texts = std::vector<std::string>;

// A saved sharded directory whose shard i holds the documents of docs[i].
void writeSharded(const std::string& directory, uint64_t shardSize,
                  const std::vector<std::pair<Ids, Texts>>& docs) {
  // Metadata goes first, with the given shard size, and each shard follows from its own id and
  // text lists; an empty docs list therefore leaves a directory with metadata but no shards.
  fs::create_directories(directory);
  writeShardedMetadata(directory, shardSize);
  for (size_t i = 0; i < docs.size(); i++) {
    InvertedIndex shard;
    shard.index(docs[i].first, docs[i].second);
    shard.save((fs::path(directory) / ("shard_" + std::to_string(i))).string());
  }
}

// Removing shard_1 leaves shard_0 and shard_2, yet only one shard loads: loading stops at the
// first missing number, so shard_2 is never read.
TEST(ShardedRetrieverTest, LoadingFindsConsecutiveShards) {
  TempDir directory;
  writeSharded(directory.path(), 10, {{{1}, {"apple"}}, {{2}, {"pear"}}, {{3}, {"plum"}}});
  fs::remove(directory / "shard_1");
  ShardedRetriever retriever(directory.path(), false);
  EXPECT_EQ(retriever.numShards(), 1U);
  EXPECT_EQ(retriever.size(), 1U);
  EXPECT_EQ(retriever.type(), "sharded-retriever");

  // With shard_0 gone as well, nothing loads, even though shard_2 is still on disk.
  fs::remove(directory / "shard_0");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { ShardedRetriever(directory.path(), false); },
      "No shards found, db is in invalid state.");

  // The directory still lacks shard_0, so getting the type error here shows the metadata type is
  // checked before the shards are looked for; the shard size of 0 below is met the same way.
  writeShardedMetadata(directory.path(), 10, "on-disk");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { ShardedRetriever(directory.path(), false); }, "Invalid factory type: 'on-disk'.");

  writeShardedMetadata(directory.path(), 0);
  expectThrowWithMessage<std::invalid_argument>(
      [&] { ShardedRetriever(directory.path(), false); },
      "Invalid parameter: shard_size must be greater than 0.");

  // A directory without metadata fails while opening that file, and the message carries the full
  // path of the missing file.
  EXPECT_EQ(messageOf([&] { ShardedRetriever(directory / "none", false); }),
            "Unable to open input file '" + (directory / "none/metadata") + "': No such file or directory");
}

// With shard size 3 and two documents already in shard_0, the five new ids split as 3, then 4 5 6,
// then 7: one fills shard_0, three fill a new shard_1 and one starts shard_2, giving three shards
// and seven documents.
TEST(ShardedRetrieverTest, IndexFillsTheLastShardThenOpensNewOnes) {
  TempDir directory;
  writeSharded(directory.path(), 3, {{{1, 2}, {"apple", "apple pear"}}});
  ShardedRetriever retriever(directory.path(), false);
  retriever.index({3, 4, 5, 6, 7}, {"apple", "plum", "plum", "fig", "apple fig"});
  ASSERT_EQ(retriever.numShards(), 3U);
  EXPECT_EQ(retriever.size(), 7U);

  auto merged = canonical(retriever.query("apple", 10, true));
  // The last argument set either way must give the same canonical results.
  EXPECT_EQ(merged, canonical(retriever.query("apple", 10, false)));
  std::vector<uint64_t> ids = idsOf(merged);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (Ids{1, 2, 3, 7}));
  // rank scores only the listed candidates, 2 in shard_0 and 6 in shard_1, and both come back.
  EXPECT_EQ(idsOf(canonical(retriever.rank("apple fig", {2, 6}, 10, true))).size(), 2U);
  // A k of 0 yields no results at all.
  EXPECT_TRUE(retriever.query("apple", 0, true).empty());

  // Refused batches change no shard.
  expectThrowWithMessage<std::runtime_error>(
      [&] { retriever.index({8, 9, 10, 11, 8}, {"a", "b", "c", "d", "e"}); },
      "Document with id 8 is already in InvertedIndex.");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { retriever.index({8, 9}, {"a"}); },
      "Number of ids must match the number of docs in index.");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { retriever.update({1}, {"a", "b"}); },
      "Number of ids must match the number of docs in index.");
  // Id 8 repeats inside its own batch; since the size stays 7 and no shard is added, none of that
  // batch went in, not even the four ids ahead of the repeat.
  EXPECT_EQ(retriever.size(), 7U);
  EXPECT_EQ(retriever.numShards(), 3U);

  // An update reaches the shard that holds the id, whichever it is.
  retriever.update({1, 5, 99}, {"kiwi", "kiwi kiwi", "kiwi"});
  // Id 99 is in no shard and the update does not add it, so only 1 and 5 hold kiwi.
  auto kiwi = idsOf(canonical(retriever.query("kiwi", 10, true)));
  std::sort(kiwi.begin(), kiwi.end());
  EXPECT_EQ(kiwi, (Ids{1, 5}));

  retriever.remove({1, 5});
  EXPECT_EQ(retriever.size(), 5U);
  EXPECT_TRUE(retriever.query("kiwi", 10, true).empty());
  // prune leaves the count of five live documents unchanged.
  retriever.prune();
  EXPECT_EQ(retriever.size(), 5U);
}

TEST(ShardedRetrieverTest, SaveReplacesTheDirectoryContent) {
  TempDir directory;
  writeSharded(directory.path(), 1,
               {{{1}, {"apple"}}, {{2}, {"pear"}}, {{3}, {"plum"}}, {{4}, {"fig"}}});
  fs::create_directories(directory / "other");

  // The two-shard retriever below is saved over a directory holding four shards and an unrelated
  // subdirectory.
  TempDir smaller;
  writeSharded(smaller.path(), 1, {{{5}, {"apple"}}, {{6}, {"kiwi"}}});
  ShardedRetriever two(smaller.path(), false);
  two.save(directory.path());
  // Shard files beyond the saved count are gone; other entries stay.
  EXPECT_EQ(entriesOf(directory.path()),
            (std::set<std::string>{"metadata", "shard_0", "shard_1", "other"}));
  // Loading the replaced directory read-only yields two shards whose results match the retriever
  // that was saved.
  ShardedRetriever loaded(directory.path(), true);
  EXPECT_EQ(loaded.numShards(), 2U);
  EXPECT_EQ(canonical(loaded.query("apple kiwi", 5, true)),
            canonical(two.query("apple kiwi", 5, true)));

  // A directory that does not exist yet is created.
  two.save(directory / "new/place");
  // Saving created both missing levels of the path, and the copy loads with both documents.
  EXPECT_EQ(ShardedRetriever(directory / "new/place", false).size(), 2U);
}

// A retriever loaded with read_only true throws logic_error, naming the operation, for index,
// update and remove, while queries still work.
TEST(ShardedRetrieverTest, ReadOnlyRefusesChanges) {
  TempDir directory;
  writeSharded(directory.path(), 5, {{{1}, {"apple"}}});
  ShardedRetriever retriever(directory.path(), true);
  expectThrowWithMessage<std::logic_error>(
      [&] { retriever.index({2}, {"pear"}); },
      "Cannot index: the retriever was loaded with read_only=True.");
  expectThrowWithMessage<std::logic_error>(
      [&] { retriever.update({1}, {"pear"}); },
      "Cannot update: the retriever was loaded with read_only=True.");
  expectThrowWithMessage<std::logic_error>(
      [&] { retriever.remove({1}); },
      "Cannot remove: the retriever was loaded with read_only=True.");
  EXPECT_EQ(idsOf(retriever.query("apple", 5, true)), (Ids{1}));
  EXPECT_TRUE(retriever.readOnly());
}

}  // namespace
}  // namespace velmora::search
