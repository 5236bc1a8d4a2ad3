/*
 * Checks the archive tree's accessors against their exact error messages, type names, reads that
 * return references, bounded counts, duplicate-key handling, iteration, and the lifetime and
 * load-once behaviour of parameter references. Most tests start from sampleMap, whose entries
 * include a null child and an empty key, so one fixture serves both the normal paths and the
 * failure paths. The error test is table driven. Each case pairs a call with its full message and
 * says whether it must throw std::out_of_range, which covers absent keys and positions past the
 * end, or std::runtime_error, which covers every other failure.
 */
#include "archive/archive.hpp"
#include "archive/bounds.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "archive/serialize.hpp"
#include "support/test_support.hpp"

namespace velmora::ar {
namespace {

using testing::expectThrowWithMessage;

// Builds a fresh map for each test. The "missing_node" entry is bound to null, so contains reports
// it as present but every read of it throws. The empty key behaves like any other key.
ArchivePtr sampleMap() {
  auto map = Map::make();
  map->set("count", Value<uint64_t>::make(7));
  map->set("signed", Value<int64_t>::make(-3));
  map->set("name", Value<std::string>::make("fc_1"));
  map->set("missing_node", nullptr);
  map->set("", Value<bool>::make(true));
  return map;
}

TEST(ArchiveAccessorsTest, ErrorMessages) {
  const ArchivePtr map = sampleMap();
  const ArchivePtr list = List::make({Value<float>::make(1.0F)});
  // The null sits at position 1, and both the at case and the list iteration case name that
  // position in their messages.
  const ArchivePtr nullItem = List::make({Value<float>::make(1.0F), nullptr});
  const ArchivePtr leaf = Value<float>::make(2.5);
  // A plain Archive node reports type "Unknown" and fails every typed accessor tried below.
  const ArchivePtr bare = std::make_shared<Archive>();
  std::vector<float> weights{1, 2, 3};
  // This reference has a null owner and has never been saved and loaded, so moveLoadedParameter
  // must refuse it.
  const ArchivePtr param = ParameterReference::make(weights, nullptr);

  struct Case {
    std::string name;
    std::function<void()> call;
    std::string message;
    // When set, the case expects std::out_of_range instead of std::runtime_error. Only missing
    // keys and positions past the end set it.
    bool outOfRange = false;
  };
  // getOpt and getOr on a non-map fail with the 'contains' message rather than a message of their
  // own. A null child is reported by get, getAs, getOpt, getOr and map iteration alike, and is
  // never treated as an absent key.
  const std::vector<Case> cases = {
      {"getAs of absent key", [&] { map->getAs<uint64_t>("absent"); },
       "Map contains no value for key 'absent'.", true},
      {"get of absent key", [&] { map->get("absent"); },
       "Map contains no value for key 'absent'.", true},
      {"u64 of absent key", [&] { map->u64("absent"); },
       "Map contains no value for key 'absent'.", true},
      {"as int64 on uint64 leaf", [&] { map->get("count")->as<int64_t>(); },
       "Attempted to convert archive of type 'Value[uint64_t]' to type 'Value[int64_t]'."},
      {"getAs uint64 on int64 leaf", [&] { map->getAs<uint64_t>("signed"); },
       "Attempted to convert archive of type 'Value[int64_t]' to type 'Value[uint64_t]'."},
      {"getAs on a map", [&] { map->getAs<std::string>("count"); },
       "Attempted to convert archive of type 'Value[uint64_t]' to type "
       "'Value[std::string]'."},
      {"as nested type", [&] { leaf->as<std::unordered_map<uint64_t, std::vector<float>>>(); },
       "Attempted to convert archive of type 'Value[float]' to type "
       "'Value[std::unordered_map<uint64_t, std::vector<float>>]'."},
      {"as on a map", [&] { map->as<char>(); },
       "Attempted to convert archive of type 'Map' to type 'Value[char]'."},
      {"getAs on a list", [&] { list->getAs<float>("x"); },
       "'get' can only be called on Map archives."},
      {"get on a list", [&] { list->get("x"); }, "'get' can only be called on Map archives."},
      {"get on a leaf", [&] { leaf->get("x"); }, "'get' can only be called on Map archives."},
      {"contains on a list", [&] { list->contains("x"); },
       "'contains' can only be called on Map archives."},
      {"contains on a parameter", [&] { param->contains("x"); },
       "'contains' can only be called on Map archives."},
      {"contains on a bare node", [&] { bare->contains("x"); },
       "'contains' can only be called on Map archives."},
      {"getOpt on a leaf", [&] { leaf->getOpt<float>("x"); },
       "'contains' can only be called on Map archives."},
      {"getOr on a leaf", [&] { leaf->getOr<float>("x", 1.0F); },
       "'contains' can only be called on Map archives."},
      {"list on a map", [&] { map->list(); },
       "Expected to the archive to have type List but found 'Map'."},
      {"map on a list", [&] { list->map(); },
       "Expected to the archive to have type Map but found 'List'."},
      {"param on a float leaf", [&] { leaf->param(); },
       "Expected to the archive to have type ParameterReference but found 'Value[float]'."},
      {"map on a bare node", [&] { bare->map(); },
       "Expected to the archive to have type Map but found 'Unknown'."},
      {"null child through getAs", [&] { map->getAs<uint64_t>("missing_node"); },
       "Archive Map holds a null node for key 'missing_node'."},
      {"null child through getOpt", [&] { map->getOpt<uint64_t>("missing_node"); },
       "Archive Map holds a null node for key 'missing_node'."},
      {"null child through getOr", [&] { map->getOr<uint64_t>("missing_node", 1); },
       "Archive Map holds a null node for key 'missing_node'."},
      {"null child through get", [&] { map->get("missing_node"); },
       "Archive Map holds a null node for key 'missing_node'."},
      {"null child through map iteration",
       [&] {
         // The loop body does nothing with the entry, so the throw must come from the iteration
         // itself as it produces the null entry.
         for (const auto& entry : map->map()) {
           (void)entry;
         }
       },
       "Archive Map holds a null node for key 'missing_node'."},
      {"null item through at", [&] { nullItem->list().at(1); },
       "Archive List holds a null node at position 1."},
      {"null item through list iteration",
       [&] {
         for (const ArchivePtr& item : nullItem->list()) {
           (void)item;
         }
       },
       "Archive List holds a null node at position 1."},
      {"at past the end", [&] { list->list().at(1); },
       "Archive List has no node at position 1 (size 1).", true},
      {"moveLoadedParameter before loading", [&] { param->param().moveLoadedParameter(); },
       "Cannot access the parameter in a ParameterReference before saving and loading."},
  };
  // SCOPED_TRACE attaches the case name to any failure, because every case runs through the same
  // two assertions.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.outOfRange) {
      expectThrowWithMessage<std::out_of_range>(c.call, c.message);
    } else {
      expectThrowWithMessage<std::runtime_error>(c.call, c.message);
    }
  }
}

TEST(ArchiveAccessorsTest, TypeNames) {
  std::vector<float> weights;
  // Nested template arguments are spelled out in full, with std:: prefixes and ", " separators, in
  // the same form the conversion error messages use.
  EXPECT_EQ(std::make_shared<Archive>()->type(), "Unknown");
  EXPECT_EQ(Map::make()->type(), "Map");
  EXPECT_EQ(List::make({})->type(), "List");
  EXPECT_EQ(ParameterReference::make(weights, nullptr)->type(), "ParameterReference");
  using NestedMap = std::unordered_map<std::string, std::vector<uint64_t>>;
  EXPECT_EQ(Value<NestedMap>::make({})->type(),
            "Value[std::unordered_map<std::string, std::vector<uint64_t>>]");
  EXPECT_EQ(Value<std::vector<std::wstring>>::make({})->type(),
            "Value[std::vector<std::wstring>]");
}

TEST(ArchiveAccessorsTest, ReadsValuesByReference) {
  const ArchivePtr map = sampleMap();
  EXPECT_EQ(map->u64("count"), 7U);
  EXPECT_EQ(map->getAs<int64_t>("signed"), -3);
  EXPECT_EQ(map->getAs<std::string>("name"), "fc_1");
  EXPECT_TRUE(map->getAs<bool>(""));  // the empty key is a key like any other
  // Both paths return a reference to the one stored string, so getAs makes no copy.
  EXPECT_EQ(&map->getAs<std::string>("name"), &map->get("name")->as<std::string>());
  // A key bound to null still counts as contained, unlike a key that was never set.
  EXPECT_TRUE(map->contains("missing_node"));
  EXPECT_FALSE(map->contains("absent"));
}

TEST(ArchiveAccessorsTest, BoundedCountsNameTheField) {
  const ArchivePtr map = sampleMap();
  EXPECT_EQ(boundedU64(*map, "count", 7), 7U);
  // A stored value above the given limit throws invalid_argument naming the field: the value 7
  // passes with limit 7 but fails with limit 6.
  expectThrowWithMessage<std::invalid_argument>([&] { boundedU64(*map, "count", 6); },
                                                "Saved 'count' is 7, above the largest accepted 6.");
  EXPECT_THROW(boundedU64(*map, "signed", 100), std::runtime_error);  // not a uint64_t
  EXPECT_THROW(boundedU64(*map, "absent", 100), std::out_of_range);
}

TEST(ArchiveAccessorsTest, OptionalAndFallback) {
  const ArchivePtr map = sampleMap();
  // getOpt returns nullopt only for an absent key. A present key holding the wrong type still
  // throws, as the next check shows.
  EXPECT_EQ(map->getOpt<uint64_t>("absent"), std::nullopt);
  EXPECT_EQ(map->getOpt<uint64_t>("count"), std::optional<uint64_t>(7));
  EXPECT_THROW(map->getOpt<float>("count"), std::runtime_error);

  const std::string fallback = "fallback";
  // getOr returns a reference, so the fallback must outlive the result. Here the fallback is a
  // named local for that reason.
  const std::string& absent = map->getOr<std::string>("absent", fallback);
  EXPECT_EQ(&absent, &fallback);  // the caller's object itself, not a copy
  const std::string& present = map->getOr<std::string>("name", fallback);
  EXPECT_EQ(&present, &map->getAs<std::string>("name"));
  EXPECT_EQ(map->getOr<uint64_t>("absent", 42), 42U);
}

// A second set for the same key throws, and the map keeps the first child and a size of one.
TEST(ArchiveMapTest, SetRefusesDuplicateAndKeepsFirst) {
  auto map = Map::make();
  const ArchivePtr first = Value<uint64_t>::make(1);
  map->set("key", first);
  try {
    map->set("key", Value<uint64_t>::make(2));
    FAIL() << "expected a duplicate-key error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Found duplicate entry for key 'key' in Archive Map.");
  }
  EXPECT_EQ(map->get("key"), first);
  EXPECT_EQ(map->size(), 1U);
}

TEST(ArchiveMapTest, IteratesEntriesAndListChildren) {
  auto map = Map::make();
  map->set("a", Value<uint64_t>::make(1));
  map->set("b", Value<uint64_t>::make(2));
  uint64_t sum = 0;
  // Map iteration yields key and child pairs. The test does not depend on their order, only on the
  // sum 1 + 2 = 3.
  for (const auto& [key, child] : *map) {
    sum += child->as<uint64_t>();
  }
  EXPECT_EQ(sum, 3U);

  auto list = List::make({Value<uint64_t>::make(10)});
  list->append(Value<uint64_t>::make(20));
  ASSERT_EQ(list->size(), 2U);
  EXPECT_EQ(list->at(0)->as<uint64_t>(), 10U);
  EXPECT_EQ(list->at(1)->as<uint64_t>(), 20U);
  std::vector<uint64_t> items;
  for (const ArchivePtr& item : *list) {
    items.push_back(item->as<uint64_t>());
  }
  EXPECT_EQ(items, (std::vector<uint64_t>{10, 20}));
  const ArchivePtr asNode = list;
  // list() on a List node returns the node itself, not a separate object.
  EXPECT_EQ(&asNode->list(), list.get());
}

// The node holds the owner through its shared pointer, so the owner outlives its last outside
// handle until the node is released.
TEST(ParameterReferenceTest, KeepsOwnerAliveUntilReleased) {
  struct Owner {
    std::vector<float> weights{1, 2, 3};
  };
  auto owner = std::make_shared<Owner>();
  std::weak_ptr<Owner> watch = owner;
  ArchivePtr node = ParameterReference::make(owner->weights, owner);
  owner.reset();
  EXPECT_FALSE(watch.expired());
  node.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(ParameterReferenceTest, LoadedParameterMovesOutOnce) {
  std::vector<float> weights{0.5F, -1.0F, 2.0F};
  auto map = Map::make();
  map->set("weights", ParameterReference::make(weights, nullptr));
  std::stringstream stream;
  // Only a serialize-then-deserialize round trip gives the node a loaded parameter. The first move
  // returns the saved values, and the second finds the vector already moved out and empty.
  serialize(map, stream);
  const ArchivePtr loaded = deserialize(stream);

  const ParameterReference& param = loaded->get("weights")->param();
  EXPECT_EQ(param.moveLoadedParameter(), weights);
  EXPECT_TRUE(param.moveLoadedParameter().empty());
  EXPECT_EQ(weights.size(), 3U);  // the live vector was only read
}

}  // namespace
}  // namespace velmora::ar
