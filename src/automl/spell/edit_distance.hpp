#pragma once

// Edit distances between byte strings: the optimal-string-alignment variant of
// Damerau-Levenshtein and plain Levenshtein, each bounded (gives up with -1 past
// a maximum) and unbounded. Every length and position counts bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::automl::spell {

// The distance a dictionary's lookups use; the numbers are saved.
enum class DistanceAlgorithm : int32_t { Levenshtein = 0, DamerauOSA = 1 };

class IDistance {
 public:
  // The distance, or -1 when it exceeds maxDistance (rounded up).
  virtual double distance(std::string a, std::string b, double maxDistance) = 0;
  virtual double distance(std::string a, std::string b) = 0;
  virtual ~IDistance() = default;
};

class ISimilarity {
 public:
  // 1 - distance / longer length, or -1 when below minSimilarity (0 .. 1).
  virtual double similarity(std::string a, std::string b, double minSimilarity) = 0;
  virtual double similarity(std::string a, std::string b) = 0;
  virtual ~ISimilarity() = default;
};

// Insertions, deletions, substitutions and adjacent transpositions, each
// costing 1, no substring edited twice. Keeps scratch rows: one thread at a time.
class DamerauOSA final : public IDistance {
 public:
  double distance(std::string a, std::string b, double maxDistance) final;
  double distance(std::string a, std::string b) final;
  // The bounded distance without copying the strings.
  double boundedDistance(std::string_view a, std::string_view b, double maxDistance);

 private:
  std::vector<int32_t> _costs;
  std::vector<int32_t> _previousCosts;
};

// Insertions, deletions and substitutions. One thread at a time.
class Levenshtein final : public IDistance, public ISimilarity {
 public:
  double distance(std::string a, std::string b, double maxDistance) final;
  double distance(std::string a, std::string b) final;
  double similarity(std::string a, std::string b, double minSimilarity) final;
  double similarity(std::string a, std::string b) final;
  // The bounded distance without copying the strings.
  double boundedDistance(std::string_view a, std::string_view b, double maxDistance);

 private:
  std::vector<int32_t> _costs;
};

// The bounded distance of one algorithm, as lookups call it. One per thread.
class DistanceMeasure {
 public:
  // Throws std::invalid_argument "Unknown distance algorithm." for other values.
  explicit DistanceMeasure(DistanceAlgorithm algorithm);
  DistanceMeasure(const DistanceMeasure&) = delete;
  DistanceMeasure& operator=(const DistanceMeasure&) = delete;

  // The distance, or -1 when it exceeds maxDistance.
  int32_t compare(std::string_view a, std::string_view b, int32_t maxDistance);

  DistanceAlgorithm algorithm() const { return _algorithm; }

 private:
  DistanceAlgorithm _algorithm;
  DamerauOSA _damerauOSA;
  Levenshtein _levenshtein;
  IDistance* _selected;
};

// Helpers shared by the distances.

// Used when at least one string is empty: the other's length when within max, else -1.
double emptyStringDistance(std::string_view a, std::string_view b, double max);

// Common affixes of a (the shorter) and b, removed: the distance is that of
// a[start, start + len1) and b[start, start + len2).
struct TrimmedSpan {
  int64_t len1 = 0;
  int64_t len2 = 0;
  int64_t start = 0;
};
TrimmedSpan trimCommonAffixes(std::string_view a, std::string_view b);

// -1 when d < 0, else 1 - d / n.
double distanceToSimilarity(double d, int64_t n);

}  // namespace velmora::automl::spell
