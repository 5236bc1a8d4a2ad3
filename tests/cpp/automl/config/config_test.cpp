/*
 * Checks ParameterMap's typed lookups and the config readers that turn one JSON field into an
 * unsigned integer, float, boolean or string. A field is either a literal or an object naming a
 * user parameter under 'param_name'. That object may also hold a 'param_options' table, which maps
 * the parameter's string value to the literal to use. Each test builds its maps with the params
 * helper, calls a reader and compares the result or the exact exception text. Errors raised inside
 * nlohmann's own conversions are matched by substring only, because their wording comes from the
 * library.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

#include "automl/config/config.hpp"
#include "automl/config/parameter_map.hpp"
#include "support/test_support.hpp"

namespace velmora::automl {
namespace {

using json = nlohmann::json;
using testing::expectThrowWithMessage;

// Calls set once per pair in list order, so a repeated key keeps its last value; set replaces an
// existing entry, as the end of the first test shows.
ParameterMap params(std::initializer_list<std::pair<std::string, ParameterValue>> values) {
  ParameterMap map;
  for (const auto& [key, value] : values) {
    map.set(key, value);
  }
  return map;
}

TEST(ParameterMapTest, TypedGettersDefaultsAndErrors) {
  ParameterMap map = params({{"flag", true},
                             {"dim", uint32_t{7}},
                             {"rate", 0.5F},
                             {"name", std::string("big")},
                             {"ids", std::vector<uint32_t>{1, 2}}});
  // The second argument is only the type name quoted in error messages; the template argument
  // decides the kind that is read.
  EXPECT_TRUE(map.get<bool>("flag", "boolean"));
  EXPECT_EQ(map.get<uint32_t>("dim", "integer"), 7U);
  EXPECT_EQ(map.get<float>("rate", "float"), 0.5F);
  EXPECT_EQ(map.get<std::string>("name", "str"), "big");
  // The id list is checked through the stored value's index, 4 here, rather than through a typed
  // getter.
  EXPECT_EQ(map.find("ids")->index(), 4U);
  // A default is used only when the key is absent; a present key of the wrong kind still throws,
  // as the float read of 'dim' below shows.
  EXPECT_EQ(map.get<uint32_t>("absent", "integer", 100000), 100000U);
  EXPECT_EQ(map.get<std::string>("absent", "str", "d"), "d");

  // No conversion between kinds, even with a default.
  expectThrowWithMessage<std::invalid_argument>([&] { map.get<float>("dim", "float", 1.0F); },
                                                "Expected parameter 'dim' to have type float.");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { map.get<bool>("name", "boolean"); },
      "Expected parameter 'name' to have type boolean.");
  // Without a default, a missing key is an error rather than a zero value.
  expectThrowWithMessage<std::invalid_argument>([&] { map.get<uint32_t>("absent", "integer"); },
                                                "No value specified for parameter 'absent'.");

  // set on an existing key replaces the value and may change its kind, so the count stays at 5.
  map.set("dim", std::string("replaced"));
  EXPECT_EQ(map.get<std::string>("dim", "str"), "replaced");
  EXPECT_EQ(map.size(), 5U);
}

TEST(ConfigIntegerTest, LiteralsAndReferences) {
  json object = json::parse(R"({"a": 128, "neg": -1, "big": 4294967297,
      "ref": {"param_name": "p"},
      "opt": {"param_name": "p", "param_options": {"small": 64, "large": 512, "flt": 2.9,
                                                  "yes": true, "word": "x"}}})");
  ParameterMap none;
  EXPECT_EQ(config::integer(object, "a", none), 128U);
  // Literals are cast to uint32_t modulo 2^32: -1 becomes 4294967295, and 4294967297 (2^32 + 1)
  // becomes 1.
  EXPECT_EQ(config::integer(object, "neg", none), 4294967295U);
  EXPECT_EQ(config::integer(object, "big", none), 1U);

  // An object holding only 'param_name' reads that parameter from the map as an integer, so the
  // map's type rules apply unchanged.
  EXPECT_EQ(config::integer(object, "ref", params({{"p", uint32_t{256}}})), 256U);
  expectThrowWithMessage<std::invalid_argument>([&] { config::integer(object, "ref", none); },
                                                "No value specified for parameter 'p'.");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { config::integer(object, "ref", params({{"p", std::string("256")}})); },
      "Expected parameter 'p' to have type integer.");

  // Option tables resolve by the (string) parameter.
  EXPECT_EQ(config::integer(object, "opt", params({{"p", std::string("large")}})), 512U);
  EXPECT_EQ(config::integer(object, "opt", params({{"p", std::string("small")}})), 64U);
  // Option values go through the library's number conversion: 2.9 truncates to 2 and true becomes
  // 1. A string option fails inside the library, as checked below.
  EXPECT_EQ(config::integer(object, "opt", params({{"p", std::string("flt")}})), 2U);
  EXPECT_EQ(config::integer(object, "opt", params({{"p", std::string("yes")}})), 1U);
  // An option key that is not in the table is reported with the same wording as a missing object
  // key.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { config::integer(object, "opt", params({{"p", std::string("medium")}})); },
      "Expect object to contain key 'medium'.");
  // Once 'param_options' is present the parameter must be a string, even though the options hold
  // numbers.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { config::integer(object, "opt", params({{"p", uint32_t{1}}})); },
      "Expected parameter 'p' to have type string.");
  EXPECT_NE(testing::messageOf(
                [&] { config::integer(object, "opt", params({{"p", std::string("word")}})); })
                .find("type must be number, but is string"),
            std::string::npos);
}

TEST(ConfigFloatingTest, OnlyFloatLiteralsAndReferences) {
  json object = json::parse(R"({"half": 0.5, "one": 1,
      "opt": {"param_name": "p", "param_options": {"a": 1}}})");
  ParameterMap none;
  EXPECT_EQ(config::floating(object, "half", none), 0.5F);
  // The integer 1 is not accepted as a float literal; since it is not an object either, it fails
  // the reference check.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { config::floating(object, "one", none); },
      "Expected an object containing the user input parameter name if parameter 'one' is not "
      "specified as a literal.");
  // Inside an option table the integer 1 is converted and yields 1.0.
  EXPECT_EQ(config::floating(object, "opt", params({{"p", std::string("a")}})), 1.0F);
}

TEST(ConfigBooleanAndStringTest, LiteralsReferencesAndLibraryErrors) {
  json object = json::parse(R"({"t": true, "s": "relu",
      "opt": {"param_name": "p", "param_options": {"a": 1, "b": false}},
      "sref": {"param_name": "q"}})");
  ParameterMap none;
  EXPECT_TRUE(config::boolean(object, "t", none));
  // A string literal does not count as a boolean, so 's' is treated as a malformed reference.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { config::boolean(object, "s", none); },
      "Expected an object containing the user input parameter name if parameter 's' is not "
      "specified as a literal.");
  EXPECT_FALSE(config::boolean(object, "opt", params({{"p", std::string("b")}})));
  // A numeric option read as a boolean fails in the library conversion, not in the reader's own
  // checks.
  EXPECT_NE(testing::messageOf(
                [&] { config::boolean(object, "opt", params({{"p", std::string("a")}})); })
                .find("type must be boolean, but is number"),
            std::string::npos);

  EXPECT_EQ(config::string(object, "s", none), "relu");
  EXPECT_EQ(config::string(object, "sref", params({{"q", std::string("tanh")}})), "tanh");
  EXPECT_NE(testing::messageOf(
                [&] { config::string(object, "opt", params({{"p", std::string("a")}})); })
                .find("type must be string, but is number"),
            std::string::npos);
}

TEST(ConfigReferenceTest, MalformedReferencesAndKeys) {
  json object = json::parse(R"({"noname": {"x": 1}, "numname": {"param_name": 3},
      "badopts": {"param_name": "p", "param_options": [1]}, "str": "abc", "ref": {"param_name": "p"}})");
  ParameterMap p = params({{"p", std::string("a")}});
  // Reference objects are checked in turn: 'param_name' must exist and be a string, and any
  // 'param_options' must be an object.
  expectThrowWithMessage<std::invalid_argument>([&] { config::integer(object, "noname", p); },
                                                "Expect object to contain key 'param_name'.");
  expectThrowWithMessage<std::invalid_argument>([&] { config::integer(object, "numname", p); },
                                                "Expected 'param_name' to be a string.");
  expectThrowWithMessage<std::invalid_argument>([&] { config::integer(object, "badopts", p); },
                                                "Expected 'param_options' to be an object.");
  // A key absent from the top object fails before any parameter is looked up.
  expectThrowWithMessage<std::invalid_argument>([&] { config::integer(object, "missing", p); },
                                                "Expect object to contain key 'missing'.");
  expectThrowWithMessage<std::invalid_argument>([&] { config::array(object, "str"); },
                                                "Expected 'str' to be an array.");
  // stringLiteral rejects a reference object; only a plain JSON string passes, as the next line
  // shows.
  expectThrowWithMessage<std::invalid_argument>([&] { config::stringLiteral(object, "ref"); },
                                                "Expected 'ref' to be a string.");
  EXPECT_EQ(config::stringLiteral(object, "str"), "abc");
  // requireKey gives the same message for a non-object value as for an object that lacks the key.
  expectThrowWithMessage<std::invalid_argument>([&] { config::requireKey(json(3), "k"); },
                                                "Expect object to contain key 'k'.");
}

}  // namespace
}  // namespace velmora::automl
