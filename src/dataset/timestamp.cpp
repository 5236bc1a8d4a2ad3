#include "dataset/timestamp.hpp"

#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace velmora::dataset {

std::tm parseTimestamp(std::string_view text, const std::string& format) {
  std::tm time{};
  std::istringstream stream{std::string(text)};
  stream.imbue(std::locale::classic());
  stream >> std::get_time(&time, format.c_str());
  if (stream.fail() || stream.bad()) {
    throw std::invalid_argument("Failed to parse the string '" + std::string(text) +
                                "'. Expected a timestamp string in the '" + format + "' format.");
  }
  return time;
}

int32_t daysSinceEpoch(const std::tm& time) {
  static constexpr int32_t kDaysBeforeMonth[12] = {0,   31,  59,  90,  120, 151,
                                                   181, 212, 243, 273, 304, 334};
  const int32_t year = time.tm_year;
  const int32_t month = time.tm_mon;
  if (month < 0 || month > 11) {
    throw std::invalid_argument("Invalid month " + std::to_string(month) +
                                " in a timestamp: expected 0 to 11.");
  }
  const int32_t leapDay = (year % 4 == 0 && month >= 2) ? 1 : 0;
  const float leapYears = std::floor(static_cast<float>(year - 69) * 0.25F);
  return (time.tm_mday - 1) + kDaysBeforeMonth[month] + leapDay +
         static_cast<int32_t>(leapYears) + 365 * (year - 70);
}

int64_t secondsSinceEpoch(const std::tm& time) {
  return static_cast<int64_t>(daysSinceEpoch(time)) * 86400;
}

}  // namespace velmora::dataset
