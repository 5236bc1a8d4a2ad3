/*
 * Checks InMemoryIdMap, which maps keys to lists of ids. deleteValue strips a value from every
 * list, then returns and erases each key whose list it emptied. save and load keep every list,
 * including empty ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "archive/serialize.hpp"
#include "search/id_map.hpp"
#include "support/test_support.hpp"

namespace velmora::search {
namespace {

using Ids = std::vector<uint64_t>;
using velmora::testing::TempFile;

TEST(IdMapTest, DeleteValueErasesKeysWhoseListsEmpty) {
  InMemoryIdMap map;
  EXPECT_EQ(map.maxKey(), 0U);
  EXPECT_EQ(map.type(), "in-memory");

  // Both copies of 3 are removed, so key 7 is emptied, returned and erased, and get then throws.
  map.put(7, {3, 3});
  EXPECT_EQ(map.deleteValue(3), (Ids{7}));
  EXPECT_THROW(map.get(7), std::out_of_range);

  map.put(1, {10, 11});
  map.put(2, {10});
  EXPECT_EQ(map.maxKey(), 2U);
  // Key 1 still holds 11 after losing 10, so only key 2, whose list became empty, is returned.
  EXPECT_EQ(map.deleteValue(10), (Ids{2}));
  EXPECT_EQ(map.get(1), (Ids{11}));
  EXPECT_TRUE(map.deleteValue(10).empty());
  EXPECT_TRUE(map.deleteValue(12345).empty());

  // A map whose only key is 0 reports maxKey 0, the same as an empty map.
  InMemoryIdMap zero(InMemoryIdMap::KeyToValues{{0, {5}}});
  EXPECT_EQ(zero.maxKey(), 0U);
}

TEST(IdMapTest, SaveAndLoadKeepEveryList) {
  InMemoryIdMap map;
  map.put(4, {9, 8, 9});
  map.put(5, {8});
  // A key with an empty list is still stored and must survive the round trip.
  map.put(6, {});
  TempFile file;
  map.save(file.path());

  std::istringstream input(file.read());
  auto tree = ar::deserialize(input);
  EXPECT_EQ(tree->map().size(), 1U);
  EXPECT_TRUE(tree->contains("key_to_values"));

  auto loaded = InMemoryIdMap::load(file.path());
  EXPECT_EQ(loaded->keyToValues(), map.keyToValues());
  Ids before = map.deleteValue(8);
  Ids after = loaded->deleteValue(8);
  // Both results are sorted first, so the order of the returned keys is not checked.
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(before, (Ids{5}));
  EXPECT_EQ(after, before);
  // Duplicates and their order survive the load: 8 leaves key 4's list {9, 8, 9} and both 9s stay.
  EXPECT_EQ(loaded->get(4), (Ids{9, 9}));
}

}  // namespace
}  // namespace velmora::search
