#pragma once

// A token's position made part of the token, so that one token at different
// places of a sequence gives different features.

#include <cstdint>
#include <string>

#include "data/transformation.hpp"

namespace velmora::data {

// combineHashes(position, token) modulo dim.
class HashPositionTransform final : public Transformation {
 public:
  // Throws std::invalid_argument for dim 0.
  HashPositionTransform(std::string inputColumn, std::string outputColumn, uint32_t dim);
  explicit HashPositionTransform(const ar::Archive& archive);
  // Only for loading the old binary form.
  HashPositionTransform() = default;

  ColumnMap apply(ColumnMap columns, State& state) const final;
  // "<explanation of the input token> at position <i>" for every output
  // token of row 0 (a later position wins).
  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;
  ar::ArchivePtr toArchive() const final;

  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  void checkSettings() const;

  std::string _inputColumn;
  std::string _outputColumn;
  uint64_t _dim = 0;
};

// Token t at position p becomes min(p, max_tokens - 1) * D + t, D being the
// input column's dimension; the output's dimension is D * max_tokens.
class OffsetPositionTransform final : public Transformation {
 public:
  OffsetPositionTransform(std::string inputColumn, std::string outputColumn, uint32_t maxTokens);
  explicit OffsetPositionTransform(const ar::Archive& archive);
  // Only for loading the old binary form.
  OffsetPositionTransform() = default;

  // Throws std::invalid_argument "OffsetPositionTransform: input column must
  // have a dimension." and, when D * max_tokens is above 2^32 (tokens would
  // wrap onto other positions'), a message naming both.
  ColumnMap apply(ColumnMap columns, State& state) const final;
  // As HashPositionTransform's.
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
  uint64_t _maxTokens = 0;
};

}  // namespace velmora::data
