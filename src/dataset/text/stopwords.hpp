#pragma once

#include <string>
#include <unordered_set>

namespace velmora::text {

// The fixed set of 209 lower-case English stop words, contractions included.
extern const std::unordered_set<std::string> stopwords;

}  // namespace velmora::text
