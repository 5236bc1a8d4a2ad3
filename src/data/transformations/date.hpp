#pragma once

// A column of date texts to four calendar tokens per row, in one token space
// of 77 ids: day of the week (0-6), month (7-18), week of the month (19-23)
// and week of the year (24-76).

#include <cstdint>
#include <ctime>
#include <string>

#include "data/transformation.hpp"

namespace velmora::data {

class Date final : public Transformation {
 public:
  static constexpr uint32_t kDim = 77;

  Date(std::string inputColumn, std::string outputColumn, std::string format);
  explicit Date(const ar::Archive& archive);
  // Only for loading the old binary form.
  Date() = default;

  // Weekday index in 0..6, counted from Thursday because 1970-01-01 fell on
  // one: Thursday maps to 0 and Monday to 4.
  static uint32_t dayOfWeek(const std::tm& time);

  // A text that does not parse with the format fails the call after the
  // loop; no column is set then.
  ColumnMap apply(ColumnMap columns, State& state) const final;
  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;
  ar::ArchivePtr toArchive() const final;

  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  std::string _inputColumn;
  std::string _outputColumn;
  std::string _format;
};

}  // namespace velmora::data
