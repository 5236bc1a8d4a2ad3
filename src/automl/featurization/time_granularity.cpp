/*
 * Turns a user's granularity word into a TimeGranularity, and maps a granularity to its length in
 * seconds through the block pipeline's tracking-period table.
 */
#include "automl/featurization/time_granularity.hpp"

#include <stdexcept>

#include "dataset/text/text.hpp"

namespace velmora::automl {

// Matching runs on the lowered word, so "Weekly" and "W" both give Weekly, while the error message
// quotes the word as it was given.
TimeGranularity parseTimeGranularity(const std::string& word) {
  const std::string lowered = text::lower(word);
  if (lowered == "daily" || lowered == "d") {
    return TimeGranularity::Daily;
  }
  if (lowered == "weekly" || lowered == "w") {
    return TimeGranularity::Weekly;
  }
  if (lowered == "biweekly" || lowered == "b") {
    return TimeGranularity::Biweekly;
  }
  if (lowered == "monthly" || lowered == "m") {
    return TimeGranularity::Monthly;
  }
  throw std::invalid_argument(word +
                              " is not a valid granularity option. The options are 'daily' / "
                              "'d', 'weekly' / 'w', 'biweekly' / 'b', and 'monthly' / 'm',");
}

uint32_t granularitySeconds(TimeGranularity granularity) {
  // Same table and message as the block pipeline's tracking periods.
  return dataset::trackingPeriodSeconds(toTrackingPeriod(granularity));
}

}  // namespace velmora::automl
