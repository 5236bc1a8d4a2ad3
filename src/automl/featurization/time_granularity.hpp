#pragma once

// The length of one time interval of temporal tracking. The numbers are
// those of dataset::TrackingPeriod, which the block pipeline's count
// histories take (a plain cast converts).

#include <cstdint>
#include <string>

#include "dataset/blocks/user_count_history_block.hpp"

namespace velmora::automl {

enum class TimeGranularity : uint32_t { Daily = 0, Weekly = 1, Biweekly = 2, Monthly = 3 };

// "daily"/"d", "weekly"/"w", "biweekly"/"b", "monthly"/"m", in any case;
// std::invalid_argument quoting the word otherwise.
TimeGranularity parseTimeGranularity(const std::string& word);

// 86400, 604800, 1209600 or 2592000 (30 days).
uint32_t granularitySeconds(TimeGranularity granularity);

inline dataset::TrackingPeriod toTrackingPeriod(TimeGranularity granularity) {
  return static_cast<dataset::TrackingPeriod>(granularity);
}

}  // namespace velmora::automl
