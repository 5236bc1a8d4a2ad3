/*
 * Runs a list of transformations in order, with each step receiving the columns the previous step
 * returned and all steps sharing one State. The vector constructor refuses null steps. The archive
 * constructor rebuilds each step through Transformation::fromArchive in list order, and toArchive
 * writes the steps in that same order, so a saved pipeline reloads with its order intact.
 * Explanations walk the same steps, explaining each against the columns that step actually
 * received.
 */
#include "data/transformations/pipeline.hpp"

#include <stdexcept>

namespace velmora::data {

Pipeline::Pipeline(std::vector<TransformationPtr> transformations)
    : _transformations(std::move(transformations)) {
  for (const auto& transformation : _transformations) {
    if (!transformation) {
      throw std::invalid_argument("A Pipeline cannot hold an empty transformation.");
    }
  }
}

Pipeline::Pipeline(const ar::Archive& archive) {
  for (const auto& element : archive.get("transformations")->list()) {
    _transformations.push_back(Transformation::fromArchive(*element));
  }
}

Pipeline::Ptr Pipeline::then(TransformationPtr transformation) const {
  std::vector<TransformationPtr> transformations;
  // Only the step pointers are copied into the new vector. The steps themselves are shared by both
  // pipelines.
  transformations.reserve(_transformations.size() + 1);
  transformations.insert(transformations.end(), _transformations.begin(), _transformations.end());
  transformations.push_back(std::move(transformation));
  return make(std::move(transformations));
}

ColumnMap Pipeline::apply(ColumnMap columns, State& state) const {
  for (const auto& transformation : _transformations) {
    // Each step's output replaces columns, so a step that drops or renames a column hides it from
    // every later step.
    columns = transformation->apply(columns, state);
  }
  return columns;
}

void Pipeline::buildExplanationMap(const ColumnMap& input, State& state,
                                   ExplanationMap& explanations) const {
  // The steps' applies read histories as the explanations do, without
  // recording the explained row.
  ExplainingScope explaining(state);
  // This copy is needed because input is const and later steps must see the columns the earlier
  // steps produced.
  ColumnMap current = input;
  for (const auto& transformation : _transformations) {
    // The step's output is computed before it explains itself. The step then explains against the
    // columns it was given, current, not against its own result.
    ColumnMap next = transformation->apply(current, state);
    transformation->buildExplanationMap(current, state, explanations);
    // The next step explains against this step's output, which mirrors what apply feeds it.
    current = std::move(next);
  }
}

ar::ArchivePtr Pipeline::toArchive() const {
  auto list = ar::List::make({});
  for (const auto& transformation : _transformations) {
    list->append(transformation->toArchive());
  }
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("pipeline"));
  map->set("transformations", list);
  return map;
}

}  // namespace velmora::data
