#pragma once

// Small CSV catalogues for the extreme-classification introduction tests.

#include <cstdint>
#include <random>
#include <string>

namespace velmora::testing {

// A catalogue of titles and bodies whose labels 900.. repeat in rows far
// apart (a class with several documents), for comparing slicings.
inline std::string sliceCatalogue() {
  std::mt19937 rng(17);
  std::string csv = "title,body,label\n";
  for (uint32_t row = 0; row < 30; row++) {
    std::string title = "t" + std::to_string(rng() % 300);
    std::string body;
    for (uint32_t w = 0; w < 14; w++) {
      body += (w ? (w % 5 == 0 ? ". w" : " w") : "w") + std::to_string(rng() % 400);
    }
    csv += title + "," + body + "," + std::to_string(900 + (row * 7) % 23) + "\n";
  }
  return csv;
}

}  // namespace velmora::testing
