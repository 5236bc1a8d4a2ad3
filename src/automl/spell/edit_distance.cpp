/*
 * Computes Levenshtein and optimal-string-alignment edit distances, and Levenshtein similarity,
 * keeping one row of the dynamic-programming table. Each entry point puts the shorter string
 * first, strips the shared prefix and suffix, and then fills rows for the remaining middle parts.
 * With a bound smaller than the longer middle part, it fills only a band around the diagonal that
 * ends in the bottom-right cell. Bounded results are -1 once the distance exceeds the bound. The
 * row buffers live in the distance objects and are grown, never shrunk, across calls;
 * DistanceMeasure forwards to one of its two objects, chosen at construction.
 */
#include "automl/spell/edit_distance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace velmora::automl::spell {

namespace {

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

// Only grows. Growing refills with zeros, which nothing reads, because fullDistance and
// bandedDistance set every cell they use before reading it.
void growRow(std::vector<int32_t>& row, int64_t length) {
  if (static_cast<int64_t>(row.size()) < length) {
    row.assign(static_cast<size_t>(length), 0);
  }
}

// The running values of one row: the cell diagonally above-left, the cell to
// the left and (OSA) the cell two rows and two columns back.
struct RowState {
  int32_t diag;
  int32_t left;
  int32_t trans;
};

// One cell of the row recurrence shared by both distances; `Osa` adds adjacent
// transpositions and is the only user of `previous`.
template <bool Osa>
inline int32_t computeCell(const char* x, const char* y, int64_t i, int64_t j, int32_t* row,
                           int32_t* previous, RowState& state) {
  const char c = x[i];
  // row[j] still holds the cell of the row above until it is overwritten below.
  const int32_t up = row[j];
  int32_t t = 0;
  if constexpr (Osa) {
    // The value read is the diagonal stored one row earlier, which becomes the two-back cell for
    // the next column. It is replaced with this row's diagonal for the row below.
    t = previous[j];
    previous[j] = state.diag;
  }
  int32_t cost;
  // Equal characters take the diagonal at no cost. Otherwise the cell takes the cheapest of
  // insertion, deletion and substitution.
  if (c == y[j]) {
    cost = state.diag;
  } else {
    cost = std::min({state.left, state.diag, up}) + 1;
    if constexpr (Osa) {
      // An adjacent swap, such as "ab" against "ba", costs one on top of the cell before both
      // characters.
      if (i > 0 && j > 0 && c == y[j - 1] && x[i - 1] == y[j] && state.trans + 1 < cost) {
        cost = state.trans + 1;
      }
    }
  }
  row[j] = cost;
  state.left = cost;
  state.diag = up;
  if constexpr (Osa) {
    state.trans = t;
  }
  return cost;
}

template <bool Osa>
int32_t fullDistance(const char* x, int64_t len1, const char* y, int64_t len2, int32_t* row,
                     int32_t* previous) {
  for (int64_t j = 0; j < len2; j++) {
    // The row before the first character of x: j + 1 insertions turn the empty prefix into the
    // first j + 1 characters of y.
    row[j] = static_cast<int32_t>(j + 1);
    if constexpr (Osa) {
      previous[j] = 0;
    }
  }
  int32_t cost = 0;
  for (int64_t i = 0; i < len1; i++) {
    // Starting left at i rather than i + 1 changes nothing, because diag also starts at i and the
    // minimum already includes it.
    RowState state{static_cast<int32_t>(i), static_cast<int32_t>(i), 0};
    for (int64_t j = 0; j < len2; j++) {
      cost = computeCell<Osa>(x, y, i, j, row, previous, state);
    }
  }
  // The last computed cell is the full distance. Both lengths must be positive, which every caller
  // ensures; with len1 0 this returns 0.
  return cost;
}

// Only cells within m of the diagonal that ends in the bottom-right cell are
// computed; -1 as soon as that diagonal passes m.
template <bool Osa>
int32_t bandedDistance(const char* x, int64_t len1, const char* y, int64_t len2, int32_t m,
                       int32_t* row, int32_t* previous) {
  for (int64_t j = 0; j < len2; j++) {
    // Cells beyond the band start at m + 1, above the bound, so a band edge never reads a cost
    // that looks cheap.
    row[j] = j < m ? static_cast<int32_t>(j + 1) : m + 1;
    if constexpr (Osa) {
      previous[j] = 0;
    }
  }
  // Never negative, because callers pass the shorter string as x.
  const int64_t lenDiff = len2 - len1;
  const int64_t offset = m - lenDiff;
  int64_t jStart = 0;
  int64_t jEnd = m;
  int32_t cost = 0;
  for (int64_t i = 0; i < len1; i++) {
    // For m = 2 and y one character longer (offset 1), row 0 spans columns 0 to 2, row 1 columns 0
    // to 3 and row 2 columns 1 to 4. Because lenDiff is at most m, jEnd reaches len2 by the last
    // row, so cost ends as the bottom-right cell.
    if (i > offset) {
      jStart++;
    }
    if (jEnd < len2) {
      jEnd++;
    }
    RowState state{static_cast<int32_t>(i), static_cast<int32_t>(i), 0};
    for (int64_t j = jStart; j < jEnd; j++) {
      cost = computeCell<Osa>(x, y, i, j, row, previous, state);
    }
    // This row's cell on the diagonal that ends in the bottom-right corner; once it passes m, no
    // further rows are filled.
    if (row[i + lenDiff] > m) {
      return -1;
    }
  }
  return cost <= m ? cost : -1;
}

// Works on views so that lookups measure dictionary words in place.
template <bool Osa>
double boundedCost(std::string_view a, std::string_view b, double maxDistance,
                   std::vector<int32_t>& row, std::vector<int32_t>& previous) {
  if (a.empty() || b.empty()) {
    return emptyStringDistance(a, b, maxDistance);
  }
  // A bound of zero or less allows only equal strings.
  if (maxDistance <= 0) {
    return a == b ? 0 : -1;
  }
  const double ceiling = std::ceil(maxDistance);
  // The bound rounded up and capped at the int32 maximum, so 1.5 gives 2.
  const int32_t m = ceiling > kInt32Max ? kInt32Max : static_cast<int32_t>(ceiling);
  if (a.size() > b.size()) {
    std::swap(a, b);
  }
  // Each extra character of the longer string needs an insertion, so a length gap above m already
  // exceeds the bound.
  if (static_cast<int64_t>(b.size() - a.size()) > m) {
    return -1;
  }
  const TrimmedSpan span = trimCommonAffixes(a, b);
  if (span.len1 == 0) {
    // Once the shorter string is used up, only insertions of the rest remain.
    return span.len2 <= m ? static_cast<double>(span.len2) : -1;
  }
  growRow(row, span.len2);
  if constexpr (Osa) {
    growRow(previous, span.len2);
  }
  const char* x = a.data() + span.start;
  const char* y = b.data() + span.start;
  // The band is used only when m is smaller than the longer middle part; otherwise every cell is
  // within reach and whole rows are filled.
  if (m < span.len2) {
    return bandedDistance<Osa>(x, span.len1, y, span.len2, m, row.data(), previous.data());
  }
  return fullDistance<Osa>(x, span.len1, y, span.len2, row.data(), previous.data());
}

// Takes the caller's strings by reference and may swap them.
template <bool Osa>
double unboundedDistance(std::string& a, std::string& b, std::vector<int32_t>& row,
                         std::vector<int32_t>& previous) {
  if (a.empty()) {
    return static_cast<double>(b.size());
  }
  if (b.empty()) {
    return static_cast<double>(a.size());
  }
  if (a.size() > b.size()) {
    std::swap(a, b);
  }
  const TrimmedSpan span = trimCommonAffixes(a, b);
  if (span.len1 == 0) {
    return static_cast<double>(span.len2);
  }
  growRow(row, span.len2);
  if constexpr (Osa) {
    growRow(previous, span.len2);
  }
  return fullDistance<Osa>(a.data() + span.start, span.len1, b.data() + span.start, span.len2,
                           row.data(), previous.data());
}

}  // namespace

// Meant for a pair where at least one string is empty. The other string's length is the distance,
// returned only if it is within max and -1 otherwise; two empty strings give 0.
double emptyStringDistance(std::string_view a, std::string_view b, double max) {
  if (a.empty()) {
    if (b.empty()) {
      return 0;
    }
    return static_cast<double>(b.size()) <= max ? static_cast<double>(b.size()) : -1;
  }
  return static_cast<double>(a.size()) <= max ? static_cast<double>(a.size()) : -1;
}

// Needs a no longer than b, since the suffix loop indexes b by a's length. For example, "abxd" and
// "abcyd" lose "d" at the end, then "ab" at the front, leaving start 2 with lengths 1 and 2.
TrimmedSpan trimCommonAffixes(std::string_view a, std::string_view b) {
  TrimmedSpan span;
  span.len1 = static_cast<int64_t>(a.size());
  span.len2 = static_cast<int64_t>(b.size());
  while (span.len1 > 0 && a[span.len1 - 1] == b[span.len2 - 1]) {
    span.len1--;
    span.len2--;
  }
  while (span.start < span.len1 && a[span.start] == b[span.start]) {
    span.start++;
  }
  span.len1 -= span.start;
  span.len2 -= span.start;
  return span;
}

double distanceToSimilarity(double d, int64_t n) {
  // -1 stays -1; otherwise a distance of 2 over length 8 gives 0.75.
  return d < 0 ? -1 : 1 - d / static_cast<double>(n);
}

double DamerauOSA::distance(std::string a, std::string b, double maxDistance) {
  return boundedDistance(a, b, maxDistance);
}

double DamerauOSA::boundedDistance(std::string_view a, std::string_view b, double maxDistance) {
  // Reuses _costs and _previousCosts, which allocate only when a longer string than any before
  // arrives.
  return boundedCost<true>(a, b, maxDistance, _costs, _previousCosts);
}

double DamerauOSA::distance(std::string a, std::string b) {
  return unboundedDistance<true>(a, b, _costs, _previousCosts);
}

double Levenshtein::distance(std::string a, std::string b, double maxDistance) {
  return boundedDistance(a, b, maxDistance);
}

double Levenshtein::boundedDistance(std::string_view a, std::string_view b, double maxDistance) {
  // Plain Levenshtein never grows or reads the second buffer, so an empty local one is passed.
  std::vector<int32_t> unused;
  return boundedCost<false>(a, b, maxDistance, _costs, unused);
}

double Levenshtein::distance(std::string a, std::string b) {
  std::vector<int32_t> unused;
  return unboundedDistance<false>(a, b, _costs, unused);
}

double Levenshtein::similarity(std::string a, std::string b, double minSimilarity) {
  if (minSimilarity < 0 || minSimilarity > 1) {
    throw std::invalid_argument("minSimilarity must be in range 0 to 1.0");
  }
  if (a.empty() || b.empty()) {
    return a.empty() && b.empty() ? 1 : 0;
  }
  if (a.size() > b.size()) {
    std::swap(a, b);
  }
  const auto longer = static_cast<int64_t>(b.size());
  // The small addition guards truncation: (1 - 0.9) * 10 evaluates just under 1 in double
  // arithmetic and would otherwise truncate to 0.
  const double bound = (1 - minSimilarity) * static_cast<double>(longer) + 1e-10;
  const int32_t m = bound >= kInt32Max ? kInt32Max : static_cast<int32_t>(bound);
  if (longer - static_cast<int64_t>(a.size()) > m) {
    return -1;
  }
  // With m zero, any edit would drop below minSimilarity, so only equal strings pass.
  if (m == 0) {
    return a == b ? 1 : -1;
  }
  const TrimmedSpan span = trimCommonAffixes(a, b);
  if (span.len1 == 0) {
    // Only insertions remain (at most m of them, checked above).
    return distanceToSimilarity(static_cast<double>(span.len2), longer);
  }
  growRow(_costs, span.len2);
  const char* x = a.data() + span.start;
  const char* y = b.data() + span.start;
  const int32_t d =
      m < span.len2 ? bandedDistance<false>(x, span.len1, y, span.len2, m, _costs.data(), nullptr)
                    : fullDistance<false>(x, span.len1, y, span.len2, _costs.data(), nullptr);
  // A -1 from the banded pass stays -1.
  return distanceToSimilarity(d, longer);
}

double Levenshtein::similarity(std::string a, std::string b) {
  if (a.empty()) {
    return b.empty() ? 1 : 0;
  }
  if (b.empty()) {
    return 0;
  }
  if (a.size() > b.size()) {
    std::swap(a, b);
  }
  const TrimmedSpan span = trimCommonAffixes(a, b);
  if (span.len1 == 0) {
    return distanceToSimilarity(static_cast<double>(span.len2), static_cast<int64_t>(b.size()));
  }
  growRow(_costs, span.len2);
  const int32_t d = fullDistance<false>(a.data() + span.start, span.len1, b.data() + span.start,
                                        span.len2, _costs.data(), nullptr);
  return distanceToSimilarity(d, static_cast<int64_t>(b.size()));
}

DistanceMeasure::DistanceMeasure(DistanceAlgorithm algorithm) : _algorithm(algorithm) {
  // _selected points at one of the object's own members; any other enum value throws.
  switch (algorithm) {
    case DistanceAlgorithm::Levenshtein:
      _selected = &_levenshtein;
      break;
    case DistanceAlgorithm::DamerauOSA:
      _selected = &_damerauOSA;
      break;
    default:
      throw std::invalid_argument("Unknown distance algorithm.");
  }
}

int32_t DistanceMeasure::compare(std::string_view a, std::string_view b, int32_t maxDistance) {
  // The selected object's bounded distance, computed on the views instead of
  // through the virtual call, which copies both strings.
  const auto max = static_cast<double>(maxDistance);
  // The cast is exact, because bounded results are whole numbers or -1.
  if (_selected == &_damerauOSA) {
    return static_cast<int32_t>(_damerauOSA.boundedDistance(a, b, max));
  }
  return static_cast<int32_t>(_levenshtein.boundedDistance(a, b, max));
}

}  // namespace velmora::automl::spell
