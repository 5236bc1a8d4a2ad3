#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/blocks/block.hpp"
#include "dataset/blocks/preprocessed_vectors.hpp"
#include "dataset/thread_safe_vocabulary.hpp"

namespace velmora::dataset {

// A column holding one category, or several separated by a delimiter (split
// with the CSV dialect). Subclasses turn one category into features.
class CategoricalBlock : public Block {
 public:
  CategoricalBlock(ColumnIdentifier column, uint32_t dim, std::optional<char> delimiter);

  uint32_t featureDim() const final { return _dim; }
  bool isDense() const final { return false; }
  Explanation explainIndex(uint32_t indexWithinBlock, ColumnarInputSample& row) final;
  void buildSegment(ColumnarInputSample& row, SegmentedFeatureVector& vec) final;
  std::vector<ColumnIdentifier*> concreteBlockColumnIdentifiers() final { return {&_column}; }

  // Used by explanations: looks at the complete cell of the row and returns
  // the category (keyword) that produced feature `index`.
  virtual std::string getResponsibleCategory(uint32_t index, std::string_view cell) const = 0;
  // Adds one category's features to the current segment.
  virtual void encodeCategory(std::string_view category, uint32_t numCategoriesInRow,
                              SegmentedFeatureVector& vec) = 0;

  const ColumnIdentifier& column() const { return _column; }
  std::optional<char> delimiter() const { return _delimiter; }

 protected:
  CategoricalBlock() = default;

  // Legacy binary form of the base fields: dim, column, optional delimiter.
  template <class Archive>
  void saveCategoricalFields(Archive& archive) const;
  template <class Archive>
  void loadCategoricalFields(Archive& archive);

  uint32_t _dim = 0;
  ColumnIdentifier _column;
  std::optional<char> _delimiter;
};

// Categories are decimal ids below n_classes.
class NumericalCategoricalBlock final : public CategoricalBlock {
 public:
  NumericalCategoricalBlock(ColumnIdentifier column, uint32_t nClasses,
                            std::optional<char> delimiter = std::nullopt,
                            bool normalizeCategories = false);

  std::string getResponsibleCategory(uint32_t index, std::string_view cell) const final;
  void encodeCategory(std::string_view category, uint32_t numCategoriesInRow,
                      SegmentedFeatureVector& vec) final;

 private:
  NumericalCategoricalBlock() = default;
  VELMORA_LEGACY_CEREAL_MEMBERS

  bool _normalizeCategories = false;
};

// Categories are strings given ids by a shared vocabulary.
class StringLookupCategoricalBlock final : public CategoricalBlock {
 public:
  // Throws std::invalid_argument for a null vocabulary.
  StringLookupCategoricalBlock(ColumnIdentifier column, ThreadSafeVocabularyPtr vocab,
                               std::optional<char> delimiter = std::nullopt,
                               bool normalizeCategories = false);

  static std::shared_ptr<StringLookupCategoricalBlock> make(
      ColumnIdentifier column, ThreadSafeVocabularyPtr vocab,
      std::optional<char> delimiter = std::nullopt, bool normalizeCategories = false) {
    return std::make_shared<StringLookupCategoricalBlock>(std::move(column), std::move(vocab),
                                                          delimiter, normalizeCategories);
  }

  std::string getResponsibleCategory(uint32_t index, std::string_view cell) const final;
  void encodeCategory(std::string_view category, uint32_t numCategoriesInRow,
                      SegmentedFeatureVector& vec) final;

  const ThreadSafeVocabularyPtr& vocabulary() const { return _vocab; }

 private:
  StringLookupCategoricalBlock() = default;
  VELMORA_LEGACY_CEREAL_MEMBERS

  ThreadSafeVocabularyPtr _vocab;
  bool _normalizeCategories = false;
};

// Each category brings its precomputed metadata vector.
class MetadataCategoricalBlock final : public CategoricalBlock {
 public:
  // Throws std::invalid_argument for null metadata.
  MetadataCategoricalBlock(ColumnIdentifier column, PreprocessedVectorsPtr metadata,
                           std::optional<char> delimiter = std::nullopt);

  std::string getResponsibleCategory(uint32_t index, std::string_view cell) const final;
  void encodeCategory(std::string_view category, uint32_t numCategoriesInRow,
                      SegmentedFeatureVector& vec) final;

  const PreprocessedVectorsPtr& metadata() const { return _metadata; }

 private:
  MetadataCategoricalBlock() = default;
  VELMORA_LEGACY_CEREAL_MEMBERS

  PreprocessedVectorsPtr _metadata;
};

// A number turned into its bin and the bins within a radius of it. Exists in
// saved featurizers only; the constructor is for loading and tests.
class RegressionCategoricalBlock final : public CategoricalBlock {
 public:
  // Throws std::invalid_argument for a dim or bin count of 0, non-finite
  // bounds, or a bin size that is not positive and finite.
  RegressionCategoricalBlock(ColumnIdentifier column, uint32_t dim, float min, float max,
                             float binsize, uint32_t numBins, float labelValue,
                             uint32_t correctLabelRadius);

  std::string getResponsibleCategory(uint32_t index, std::string_view cell) const final;
  void encodeCategory(std::string_view category, uint32_t numCategoriesInRow,
                      SegmentedFeatureVector& vec) final;

 private:
  RegressionCategoricalBlock() = default;
  VELMORA_LEGACY_CEREAL_MEMBERS

  void checkSettings() const;

  float _min = 0;
  float _max = 0;
  float _binsize = 0;
  uint32_t _numBins = 0;
  float _labelValue = 0;
  uint32_t _correctLabelRadius = 0;
};

}  // namespace velmora::dataset
