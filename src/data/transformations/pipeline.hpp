#pragma once

// Transformations applied one after the other with one shared State; each
// step sees the columns the step before returned. Pipelines nest.

#include <memory>
#include <vector>

#include "data/transformation.hpp"

namespace velmora::data {

class Pipeline final : public Transformation {
 public:
  using Ptr = std::shared_ptr<Pipeline>;

  explicit Pipeline(std::vector<TransformationPtr> transformations = {});
  // Each element of "transformations" through the registry, in list order.
  explicit Pipeline(const ar::Archive& archive);

  static Ptr make(std::vector<TransformationPtr> transformations = {}) {
    return std::make_shared<Pipeline>(std::move(transformations));
  }

  // A new pipeline with this one's steps (shared, not copied) and then
  // `transformation`; this pipeline is unchanged.
  Ptr then(TransformationPtr transformation) const;

  ColumnMap apply(ColumnMap columns, State& state) const final;
  // Walks the steps in order. Every step first produces the columns the next
  // step will consume (applied on a copy), and then adds to `explanations`
  // how its own outputs derive from the columns it was given. Tracked
  // histories in `state` are only looked up, never updated, while this runs.
  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;
  ar::ArchivePtr toArchive() const final;

  const std::vector<TransformationPtr>& transformations() const { return _transformations; }

  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  std::vector<TransformationPtr> _transformations;
};

}  // namespace velmora::data
