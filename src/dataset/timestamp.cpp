#include "dataset/timestamp.hpp"

#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace velmora::dataset {

namespace {

// The "C" locale's white space.
bool isCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

constexpr int kMonthYearDays[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366}};

bool isGregorianLeap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The day of the week and of the year that a stream read fills in once it
// has read a date (Thursday 1970-01-01 is day 4).
int dayOfWeek(int year, int month, int monthDay) {
  const int correctedYear = 1900 + year - (month < 2 ? 1 : 0);
  const int days = -473 + 365 * (year - 70) + correctedYear / 4 - (correctedYear / 4) / 25 +
                   ((correctedYear / 4) % 25 < 0 ? 1 : 0) + ((correctedYear / 4) / 25) / 4 +
                   kMonthYearDays[0][month] + monthDay - 1;
  return ((days % 7) + 7) % 7;
}

int dayOfYear(int year, int month, int monthDay) {
  return kMonthYearDays[isGregorianLeap(1900 + year) ? 1 : 0][month] + monthDay - 1;
}

// Whether `format` uses only the conversions the direct reader knows:
// %Y %m %d %e %H %M %S %n %t %%, plus literal characters and white space.
bool directFormat(const std::string& format) {
  for (size_t i = 0; i < format.size(); i++) {
    if (format[i] == '\0') {
      return false;
    }
    if (format[i] != '%') {
      continue;
    }
    if (++i == format.size()) {
      return false;
    }
    switch (format[i]) {
      case 'Y':
      case 'm':
      case 'd':
      case 'e':
      case 'H':
      case 'M':
      case 'S':
      case 'n':
      case 't':
      case '%':
        break;
      default:
        return false;
    }
  }
  return true;
}

// Up to `digits` decimal digits in [low, high]; a digit that would pass
// `high` is left unread. False when no digit was read or the value is out of
// range.
bool readNumber(std::string_view text, size_t& at, int low, int high, size_t digits, int& out) {
  int value = 0;
  size_t read = 0;
  while (at < text.size() && read < digits && text[at] >= '0' && text[at] <= '9') {
    value = value * 10 + (text[at] - '0');
    if (value > high) {
      break;
    }
    at++;
    read++;
  }
  if (read == 0 || value < low || value > high) {
    return false;
  }
  out = value;
  return true;
}

// Reads `text` with a format of the conversions above, field by field as a
// classic-locale stream read does: leading white space is skipped, white
// space in the format matches any run of it, other characters match without
// regard to case, and the text running out right after a conversion ends the
// read successfully (the rest of the format is not needed). False where the
// stream read fails.
bool readDirect(std::string_view text, const std::string& format, std::tm& time) {
  size_t at = 0;
  while (at < text.size() && isCSpace(text[at])) {
    at++;
  }
  if (at == text.size()) {
    return false;  // nothing but white space
  }
  bool dateRead = false;
  size_t f = 0;
  bool ok = true;
  while (f < format.size()) {
    if (at == text.size()) {
      ok = false;
      break;
    }
    const char c = format[f];
    if (c == '%') {
      const char conversion = format[++f];
      int value = 0;
      bool read = true;
      switch (conversion) {
        case 'Y':
          read = readNumber(text, at, 0, 9999, 4, value);
          if (read) {
            time.tm_year = value - 1900;
            dateRead = true;
          }
          break;
        case 'm':
          read = readNumber(text, at, 1, 12, 2, value);
          if (read) {
            time.tm_mon = value - 1;
          }
          break;
        case 'd':
        case 'e':
          if (isCSpace(text[at])) {
            at++;
          }
          read = readNumber(text, at, 1, 31, 2, value);
          if (read) {
            time.tm_mday = value;
            dateRead = true;
          }
          break;
        case 'H':
          read = readNumber(text, at, 0, 23, 2, value);
          if (read) {
            time.tm_hour = value;
          }
          break;
        case 'M':
          read = readNumber(text, at, 0, 59, 2, value);
          if (read) {
            time.tm_min = value;
          }
          break;
        case 'S':
          read = readNumber(text, at, 0, 60, 2, value);
          if (read) {
            time.tm_sec = value;
          }
          break;
        case 'n':
        case 't':
          while (at < text.size() && isCSpace(text[at])) {
            at++;
          }
          break;
        default:  // '%'
          read = text[at] == '%';
          if (read) {
            at++;
          }
          break;
      }
      if (!read) {
        ok = false;
        break;
      }
      f++;
      if (at == text.size()) {
        break;  // the text ran out right after a conversion: the read stops here, successfully
      }
    } else if (isCSpace(c)) {
      while (f < format.size() && isCSpace(format[f])) {
        f++;
      }
      while (at < text.size() && isCSpace(text[at])) {
        at++;
      }
    } else if (lowerAscii(text[at]) == lowerAscii(c)) {
      at++;
      f++;
    } else {
      ok = false;
      break;
    }
  }
  // What the stream read fills in after reading a date.
  if (dateRead) {
    time.tm_wday = dayOfWeek(time.tm_year, time.tm_mon, time.tm_mday);
    time.tm_yday = dayOfYear(time.tm_year, time.tm_mon, time.tm_mday);
  }
  return ok;
}

[[noreturn]] void throwUnreadable(std::string_view text, const std::string& format) {
  throw std::invalid_argument("Failed to parse the string '" + std::string(text) +
                              "'. Expected a timestamp string in the '" + format + "' format.");
}

}  // namespace

std::tm parseTimestamp(std::string_view text, const std::string& format) {
  std::tm time{};
  if (directFormat(format)) {
    if (!readDirect(text, format, time)) {
      throwUnreadable(text, format);
    }
    return time;
  }
  // Conversions beyond the common ones (names of months and days, two-digit
  // years, week numbers, ...) go through the classic-locale stream reader.
  std::istringstream stream{std::string(text)};
  stream.imbue(std::locale::classic());
  stream >> std::get_time(&time, format.c_str());
  if (stream.fail() || stream.bad()) {
    throwUnreadable(text, format);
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
