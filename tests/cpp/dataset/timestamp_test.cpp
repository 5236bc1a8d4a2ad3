/*
 * Checks parseTimestamp and secondsSinceEpoch in three ways: fixed dates against known day counts,
 * the exact error text for unmatched input, and a seeded fuzz run. The fuzz run requires
 * parseTimestamp to succeed, fail and fill every std::tm field exactly as a classic-locale
 * std::get_time read does. streamRead gives that reference result and describe prints the fields
 * for the comparison.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <iomanip>
#include <locale>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "dataset/timestamp.hpp"

namespace velmora::dataset {
namespace {

TEST(TimestampTest, ParsesAndCountsDays) {
  // Each expected value is a whole number of days times 86400: 1968-01-01 is 731 days before the
  // epoch (366 for leap 1968 plus 365), so -731 * 86400 = -63158400.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"1970-01-01", 0},
      {"1968-01-01", -63158400},
      {"2000-03-01", 951868800},
      {"2024-02-29", 1709164800},
  };
  for (const auto& [text, seconds] : cases) {
    EXPECT_EQ(secondsSinceEpoch(parseTimestamp(text, "%Y-%m-%d")), seconds) << text;
  }
  // Text past the format is accepted. The time fields are parsed (tm_hour is 13), yet the count is
  // 1625356800 = 18812 * 86400, midnight of that date, so secondsSinceEpoch counts whole days
  // only.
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

// The classic-locale stream read that parseTimestamp must agree with.
bool streamRead(const std::string& text, const std::string& format, std::tm& time) {
  // Zeroing first makes fields the format never sets compare equal on both sides.
  time = std::tm{};
  std::istringstream stream(text);
  // The classic locale fixes how %b month names are read, whatever the global locale is.
  stream.imbue(std::locale::classic());
  stream >> std::get_time(&time, format.c_str());
  // End-of-file is not treated as failure, so a text consumed exactly to its end still counts as
  // read.
  return !stream.fail() && !stream.bad();
}

// wday and yday are included so the comparison also covers the fields derived from the date, not
// only the ones read.
std::string describe(const std::tm& time) {
  return std::to_string(time.tm_year) + "/" + std::to_string(time.tm_mon) + "/" +
         std::to_string(time.tm_mday) + " " + std::to_string(time.tm_hour) + ":" +
         std::to_string(time.tm_min) + ":" + std::to_string(time.tm_sec) + " wday " +
         std::to_string(time.tm_wday) + " yday " + std::to_string(time.tm_yday);
}

// Dates, near-dates and noise against formats of the directly read
// conversions (and a few that take the stream route): same success, same
// fields.
TEST(TimestampTest, AgreesWithTheStreamReadOnEveryText) {
  const std::vector<std::string> formats = {
      "%Y-%m-%d", "%Y-%m-%d %H:%M:%S", "%d/%m/%Y", "%Y%m%d", "%e.%m.%Y", " %Y - %m ",
      "%Y-%m-%dT%H:%M", "%%%Y", "%Y%n%m%t%d", "x%Y", "%H:%M:%S", "%Y-%m-%d ", "%b %d %Y",
      "%y-%m-%d"};
  // Digits appear four times, so random texts are mostly digits and sometimes reach a full
  // successful read.
  const std::string alphabet = "0123456789012345678901234567890123456789-:/ T.x%\tXJan";
  // The fixed seed 3 makes every run draw the same 60000 cases.
  std::mt19937 random(3);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  size_t compared = 0;
  for (int round = 0; round < 60000; round++) {
    std::string text;
    if (round % 3 == 0) {
      char date[64];
      // Field ranges run past valid values (month up to 13, day up to 32, hour 24, minute 60,
      // second 61) to exercise range rejection. substr then cuts a piece of 4 to 19 characters
      // starting at offset 0 to 2; for example, offset 1 and length 6 of "2021-07-04 ..." gives
      // "021-07".
      std::snprintf(date, sizeof(date), "%04d-%02d-%02d %02d:%02d:%02d",
                    static_cast<int>(pick(10000)), static_cast<int>(pick(14)),
                    static_cast<int>(pick(33)), static_cast<int>(pick(25)),
                    static_cast<int>(pick(61)), static_cast<int>(pick(62)));
      text = std::string(date).substr(pick(3), 4 + pick(16));
    } else {
      const size_t length = pick(16);
      for (size_t i = 0; i < length; i++) {
        text += alphabet[pick(alphabet.size())];
      }
    }
    const std::string& format = formats[pick(formats.size())];
    std::tm expected{};
    const bool readable = streamRead(text, format, expected);
    try {
      // Only std::invalid_argument counts as a refusal; any other exception escapes and fails the
      // test.
      const std::tm actual = parseTimestamp(text, format);
      ASSERT_TRUE(readable) << "'" << text << "' with '" << format << "'";
      ASSERT_EQ(describe(actual), describe(expected)) << "'" << text << "' with '" << format << "'";
    } catch (const std::invalid_argument&) {
      ASSERT_FALSE(readable) << "'" << text << "' with '" << format << "'";
    }
    compared += readable ? 1 : 0;
  }
  EXPECT_GT(compared, 1000U);  // the texts reach the successful reads, not only failures
}

}  // namespace
}  // namespace velmora::dataset
