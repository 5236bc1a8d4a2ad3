#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "dataset/timestamp.hpp"

namespace velmora::dataset {
namespace {

TEST(TimestampTest, ParsesAndCountsDays) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"1970-01-01", 0},
      {"1968-01-01", -63158400},
      {"2000-03-01", 951868800},
      {"2024-02-29", 1709164800},
  };
  for (const auto& [text, seconds] : cases) {
    EXPECT_EQ(secondsSinceEpoch(parseTimestamp(text, "%Y-%m-%d")), seconds) << text;
  }
  auto time = parseTimestamp("2021-07-04 13:45:10 trailing", "%Y-%m-%d %H:%M:%S");
  EXPECT_EQ(time.tm_hour, 13);
  EXPECT_EQ(secondsSinceEpoch(time), 1625356800);
}

TEST(TimestampTest, RefusesTextThatDoesNotMatch) {
  try {
    parseTimestamp("07/04/2021", "%Y-%m-%d");
    FAIL() << "expected an error";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()),
              "Failed to parse the string '07/04/2021'. Expected a timestamp string in the "
              "'%Y-%m-%d' format.");
  }
}

}  // namespace
}  // namespace velmora::dataset
