// The decimal reading of the casts against the "C"-locale strtof it must
// equal bit for bit, including its errors.

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "data/transformations/cast.hpp"

namespace velmora::data {
namespace {

// What strtof in the "C" locale gives: the value, or the error's name.
std::string strtofReading(const std::string& text) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  errno = 0;
  char* end = nullptr;
  const float value = strtof_l(text.c_str(), &end, cLocale);
  if (end == text.c_str()) {
    return "invalid";
  }
  if (errno == ERANGE) {
    return "range";
  }
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof(bits));
  return std::to_string(bits);
}

std::string ownReading(const std::string& text) {
  try {
    const float value = parseDecimal(text);
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    return std::to_string(bits);
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), "invalid stof argument");
    return "invalid";
  } catch (const std::out_of_range& error) {
    EXPECT_EQ(std::string(error.what()), "stof argument out of range");
    return "range";
  }
}

TEST(CastParsingTest, DecimalsReadAsStrtofReadsThem) {
  const std::vector<std::string> fixed = {
      "0", "-0", "1.5", ".5", "5.", "-.25", "0.1", "3.4028235e38", "1e39", "1e-50", "0x1p3",
      "0x", "inf", "-nan", " 2", "+2", "1,5", "12abc", "1e", "1e+", "-", ".", "",
      "340282356779733661637539395458142568448", "0.0000000000000000000000000000000000000000001",
      "16777217", "16777216.5", "0.30000001192092895507812", "99999999999999999999999999999",
      "1.000000059604644775390625", "1.0000000596046447753906251"};
  for (const auto& text : fixed) {
    EXPECT_EQ(ownReading(text), strtofReading(text)) << "'" << text << "'";
  }
  // Plain decimals of many digits, where rounding decides.
  std::mt19937 random(5);
  const std::string digits = "0123456789";
  for (int round = 0; round < 200000; round++) {
    std::string text = random() % 4 == 0 ? "-" : "";
    const size_t whole = random() % 12;
    const size_t fraction = random() % 14;
    for (size_t i = 0; i < whole; i++) {
      text += digits[random() % 10];
    }
    if (fraction > 0 || random() % 2 == 0) {
      text += '.';
    }
    for (size_t i = 0; i < fraction; i++) {
      text += digits[random() % 10];
    }
    ASSERT_EQ(ownReading(text), strtofReading(text)) << "'" << text << "'";
  }
}

// A view of a longer text reads only its own bytes, and reading stops at a
// zero byte inside it, as for the C string of the same bytes.
TEST(CastParsingTest, DecimalViewsReadTheirOwnBytes) {
  const std::string text = "1.25e2" + std::string(70, '7');
  EXPECT_EQ(parseDecimal(std::string_view(text).substr(0, 4)), 1.25F);
  EXPECT_EQ(parseDecimal(std::string_view(text).substr(0, 6)), 125.0F);
  const std::string zero("2\0" "7", 3);
  EXPECT_EQ(parseDecimal(std::string_view(zero)), 2.0F);
  const std::string longZero = std::string(70, ' ') + zero;
  EXPECT_EQ(parseDecimal(std::string_view(longZero)), 2.0F);
  const std::string longText = std::string(70, ' ') + "3.59";  // read from a heap copy
  EXPECT_EQ(parseDecimal(std::string_view(longText).substr(0, 73)), 3.5F);
}

}  // namespace
}  // namespace velmora::data
