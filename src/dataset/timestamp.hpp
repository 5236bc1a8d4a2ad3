#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace velmora::dataset {

// Reads a calendar time from `text` with the strptime-style `format`, in the
// classic locale. Fields the format does not mention stay 0; text after the
// matched part is ignored. Throws std::invalid_argument when reading fails.
// Formats of %Y %m %d %e %H %M %S %n %t %% and literal characters are read
// directly (no stream, no locale), with the same results as the stream read
// that any other format goes through.
std::tm parseTimestamp(std::string_view text, const std::string& format);

// Number of days from 1970-01-01 to the date in `time`; hours, minutes and
// seconds play no part. Leap years are simply the multiples of 4 (no
// century exception).
int32_t daysSinceEpoch(const std::tm& time);

// daysSinceEpoch times 86400.
int64_t secondsSinceEpoch(const std::tm& time);

}  // namespace velmora::dataset
