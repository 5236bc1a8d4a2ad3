#pragma once

#include <string>
#include <unordered_set>

namespace velmora::text {

// English stop words, all in lower case and including contractions; the
// list is constant and has 209 entries.
extern const std::unordered_set<std::string> stopwords;

}  // namespace velmora::text
