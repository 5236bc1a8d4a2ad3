/*
 * Checks that the scanning functions for metric names accept exactly the names their regular
 * expressions match. `gluedNames` builds many strings from pieces of each name shape, and each
 * string must get the same answer from the scan and from `std::regex_match`. Listed valid names
 * must pass, and names a million digits long are scanned without exhausting the stack.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "kesh/train/impl/number_parsing.hpp"

namespace velmora::kesh::impl {
namespace {

// Strings glued from pieces that the name shapes are made of, so a good share
// of them come close to a valid name and probe every branch of the scans.
std::vector<std::string> gluedNames(const std::vector<std::string>& pieces, uint32_t seed) {
  // A fixed seed makes each run see the same names. Each name glues 0 to 7 pieces, so the empty
  // string is among them.
  std::mt19937 rng(seed);
  std::vector<std::string> names;
  for (int n = 0; n < 20000; n++) {
    std::string name;
    const size_t count = rng() % 8;
    for (size_t i = 0; i < count; i++) {
      name += pieces[rng() % pieces.size()];
    }
    names.push_back(std::move(name));
  }
  return names;
}

// One name shape: the expression it must agree with, its scan, the pieces to glue, and names that
// must pass.
struct Shape {
  const char* expression;
  std::function<bool(std::string_view)> scan;
  std::vector<std::string> pieces;
  std::vector<std::string> valid;
};

std::vector<Shape> shapes() {
  return {
      {R"(precision@[1-9]\d*)", [](std::string_view s) { return matchesCountName(s, "precision@"); },
       {"precision@", "precision", "@", "0", "1", "9", "x", "\n"},
       {"precision@1", "precision@10", "precision@907"}},
      {R"(recall@[1-9]\d*)", [](std::string_view s) { return matchesCountName(s, "recall@"); },
       {"recall@", "recall", "@", "0", "5", "a"},
       {"recall@3"}},
      {R"(f_measure\(0.\d+\))", matchesFMeasureName,
       {"f_measure(", "f_measure(0", "0", ".", "5", ")", "x", "\n", "\r", "("},
       {"f_measure(0.25)", "f_measure(0x5)", "f_measure(0.0)"}},
      {R"(f(\d+\.?\d*)?_measure\(0\.\d+\))", matchesBetaFMeasureName,
       {"f", "_measure(0.", "_measure(", "0", "2", ".", ")", "x", "\n"},
       {"f_measure(0.5)", "f0.5_measure(0.9)", "f2_measure(0.1)", "f2._measure(0.1)",
        "f10.25_measure(0.333)"}},
  };
}

TEST(MetricNameTest, ScansAgreeWithTheExpressionsTheyReplace) {
  uint32_t seed = 1;
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.expression);
    // ECMAScript grammar with `regex_match`, so the whole string must match; the line-break pieces
    // can never be part of a valid name.
    const std::regex expression(shape.expression, std::regex::ECMAScript);
    for (const std::string& name : shape.valid) {
      EXPECT_TRUE(shape.scan(name)) << name;
    }
    // `seed++` gives each shape its own stream of names.
    for (const std::string& name : gluedNames(shape.pieces, seed++)) {
      // ASSERT stops at the first disagreement, reporting the name that caused it.
      ASSERT_EQ(shape.scan(name), std::regex_match(name, expression)) << name;
    }
  }
}

TEST(MetricNameTest, LongNamesAreScannedWithoutRecursion) {
  // Past what the standard matcher survives on an 8 MiB stack.
  const std::string digits(1'000'000, '1');
  EXPECT_TRUE(matchesCountName("precision@" + digits, "precision@"));
  // A million digits cannot fit 32 bits, so parsing gives no value.
  EXPECT_FALSE(parseUnsigned32(digits).has_value());
  EXPECT_TRUE(matchesFMeasureName("f_measure(0." + digits + ")"));
  // The beta may end in a dot before "_measure".
  EXPECT_TRUE(matchesBetaFMeasureName("f" + digits + "._measure(0." + digits + ")"));
  // Two dots in the beta are refused.
  EXPECT_FALSE(matchesBetaFMeasureName("f" + digits + ".." + "_measure(0.1)"));
}

}  // namespace
}  // namespace velmora::kesh::impl
