#pragma once

// Encodes the unparsed string cells of numeric and categorical table columns
// into a single column of token arrays, one token per source column. Numeric
// cells are binned and the bin index is combined with that column's salt;
// categorical cells are hashed, with the salt as the hash seed. When pairgram
// crossing is on, the row's tokens are replaced by all of their pairwise
// combinations. Token values may be anywhere in 32 bits, so the output column
// is given no dimension.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "data/transformation.hpp"

namespace velmora::data {

struct NumericalColumn {
  std::string name;
  float min = 0;
  float max = 0;
  float binsize = 0;
  uint32_t num_bins = 0;
  uint32_t salt = 0;

  // The token of a cell; an empty cell reads as 0. Throws
  // std::invalid_argument "Cannot cast '<cell>' to a float" for a cell that
  // starts with no number or is out of float range.
  uint32_t encode(std::string_view cell) const;

  template <class Archive>
  void serialize(Archive& archive);
};

struct CategoricalColumn {
  std::string name;
  uint32_t salt = 0;

  uint32_t encode(std::string_view cell) const;

  template <class Archive>
  void serialize(Archive& archive);
};

class Tabular final : public Transformation {
 public:
  Tabular(std::vector<NumericalColumn> numericalColumns,
          std::vector<CategoricalColumn> categoricalColumns, std::string outputColumn,
          bool crossColumnPairgrams);
  explicit Tabular(const ar::Archive& archive);
  // Only for loading the old binary form.
  Tabular() = default;

  ColumnMap apply(ColumnMap columns, State& state) const final;
  // "decimal <cell> from ..." and "category '<cell>' from ..." per feature;
  // a mixed pair joins the two texts with " and ", the earlier column first.
  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;
  ar::ArchivePtr toArchive() const final;

  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  std::vector<NumericalColumn> _numericalColumns;
  std::vector<CategoricalColumn> _categoricalColumns;
  std::string _outputColumn;
  bool _crossColumnPairgrams = false;
};

}  // namespace velmora::data
