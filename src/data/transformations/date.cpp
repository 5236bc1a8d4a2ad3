/*
 * Parses each row's text with the configured format into a std::tm and derives weekday, month,
 * week of the month and week of the year. Each value is shifted by a fixed offset so the four
 * tokens share one id range of size kDim. apply fills the flat token and offset arrays in
 * parallel, one slot per row. buildExplanationMap recomputes the same CalendarFeatures for row 0
 * to label each token.
 */
#include "data/transformations/date.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "dataset/timestamp.hpp"
#include "module/parallel.hpp"

namespace velmora::data {

namespace {

// The offsets stack the ranges: month 0-11 becomes 7-18, week of the month 0-4 becomes 19-23, and
// week of the year 0-52 becomes 24-76, giving kDim = 77.
constexpr uint32_t kMonthOffset = 7;
constexpr uint32_t kWeekOfMonthOffset = 19;
constexpr uint32_t kWeekOfYearOffset = 24;

// Zero-based index of the date within its year (January 1st gives 0). Leap
// years follow the same every-fourth-year rule as daysSinceEpoch.
int32_t dayOfYear(const std::tm& time) {
  // Value-initialized, so tm_mon is 0; only the year and day are set, so February 1st yields 31.
  std::tm firstOfJanuary{};
  firstOfJanuary.tm_year = time.tm_year;
  firstOfJanuary.tm_mday = 1;
  return dataset::daysSinceEpoch(time) - dataset::daysSinceEpoch(firstOfJanuary);
}

struct CalendarFeatures {
  uint32_t dayOfWeek;
  int32_t month;
  int32_t weekOfMonth;
  int32_t weekOfYear;

  // weekOfMonth counts whole weeks from the 1st: day 15 gives 14 / 7 = 2, and day 31 gives 4.
  explicit CalendarFeatures(const std::tm& time)
      : dayOfWeek(Date::dayOfWeek(time)),
        month(time.tm_mon),
        weekOfMonth((time.tm_mday - 1) / 7),
        weekOfYear(dayOfYear(time) / 7) {}

  std::array<uint32_t, 4> tokens() const {
    return {dayOfWeek, static_cast<uint32_t>(month) + kMonthOffset,
            static_cast<uint32_t>(weekOfMonth) + kWeekOfMonthOffset,
            static_cast<uint32_t>(weekOfYear) + kWeekOfYearOffset};
  }
};

}  // namespace

Date::Date(std::string inputColumn, std::string outputColumn, std::string format)
    : _inputColumn(std::move(inputColumn)),
      _outputColumn(std::move(outputColumn)),
      _format(std::move(format)) {}

Date::Date(const ar::Archive& archive)
    : _inputColumn(archive.getAs<std::string>("input_column")),
      _outputColumn(archive.getAs<std::string>("output_column")),
      _format(archive.getAs<std::string>("format")) {}

uint32_t Date::dayOfWeek(const std::tm& time) {
  // C++ % keeps the dividend's sign, so dates before 1970 give a negative remainder; 1969-12-31 is
  // day -1 and becomes 6 after the correction.
  int32_t day = dataset::daysSinceEpoch(time) % 7;
  if (day < 0) {
    day += 7;
  }
  return static_cast<uint32_t>(day);
}

ColumnMap Date::apply(ColumnMap columns, State& /*state*/) const {
  auto input = columns.getValueColumn<std::string>(_inputColumn);
  // Four tokens a row, written straight into the column's flat form.
  constexpr size_t kTokens = 4;
  const size_t numRows = input->numRows();
  ArrayColumn<uint32_t>::Values tokens(numRows * kTokens);
  ArrayColumn<uint32_t>::Offsets offsets(numRows + 1);
  // The parallel ranges write only offsets[i + 1], so the leading 0 must be set here.
  offsets[0] = 0;
  parallelForRanges(numRows, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; i++) {
      const auto row =
          CalendarFeatures(dataset::parseTimestamp(input->view(i), _format)).tokens();
      std::copy(row.begin(), row.end(), tokens.begin() + static_cast<std::ptrdiff_t>(i * kTokens));
      // Each offset is computed from i rather than accumulated, so the ranges need no order among
      // themselves; every row writes its own four-token slot.
      offsets[i + 1] = (i + 1) * kTokens;
    }
  });
  columns.setColumn(_outputColumn,
                    ArrayColumn<uint32_t>::fromFlat(std::move(tokens), std::move(offsets), kDim));
  return columns;
}

void Date::buildExplanationMap(const ColumnMap& input, State& /*state*/,
                               ExplanationMap& explanations) const {
  // Only the first row is read.
  const std::string text = input.getValueColumn<std::string>(_inputColumn)->value(0);
  const std::string& source = explanations.explainString(_inputColumn, text);
  const CalendarFeatures features(dataset::parseTimestamp(text, _format));
  const auto tokens = features.tokens();
  const std::string suffix = " from " + source;
  explanations.store(_outputColumn, tokens[0],
                     "day of the week = " + std::to_string(features.dayOfWeek) + suffix);
  // The month text is zero-based (January is 0), as tm_mon stores it.
  explanations.store(_outputColumn, tokens[1],
                     "month of the year = " + std::to_string(features.month) + suffix);
  explanations.store(_outputColumn, tokens[2],
                     "week of the month = " + std::to_string(features.weekOfMonth) + suffix);
  explanations.store(_outputColumn, tokens[3],
                     "week of the year = " + std::to_string(features.weekOfYear) + suffix);
}

ar::ArchivePtr Date::toArchive() const {
  auto map = ar::Map::make();
  // The type tag and keys must match the archive constructor.
  map->set("type", ar::Value<std::string>::make("date"));
  map->set("input_column", ar::Value<std::string>::make(_inputColumn));
  map->set("output_column", ar::Value<std::string>::make(_outputColumn));
  map->set("format", ar::Value<std::string>::make(_format));
  return map;
}

}  // namespace velmora::data
