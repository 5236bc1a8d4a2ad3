#pragma once

// Small catalogues and batches for the extreme-classification tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "automl/qvm/backend.hpp"
#include "automl/qvm/bucket_sampler.hpp"
#include "automl/qvm/mach_common.hpp"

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

// The classes 900.. of sliceCatalogue to their buckets, as one introduction
// of the catalogue placed them with the given slice sizes.
using PlacedClasses = std::map<uint32_t, std::vector<uint32_t>>;

// Introducing the catalogue read and scored a few documents and rows at a
// time places every class where one pass does (`setting` names the model's
// settings in a failure).
inline void expectSlicesPlaceAsOnePass(
    const std::function<PlacedClasses(const automl::qvm::mach::IntroductionSlices&)>& introduce,
    const std::string& setting) {
  using automl::qvm::mach::IntroductionSlices;
  std::optional<PlacedClasses> onePass;
  for (const IntroductionSlices slices :
       {IntroductionSlices{1000, 100000}, IntroductionSlices{1, 1}, IntroductionSlices{4, 3},
        IntroductionSlices{}}) {
    const PlacedClasses placed = introduce(slices);
    ASSERT_EQ(placed.size(), 23U);
    if (!onePass) {
      onePass = placed;
    } else {
      EXPECT_EQ(placed, *onePass) << slices.documents << " documents, " << slices.rows
                                  << " rows; " << setting;
    }
  }
}

// 200 rows of text over classes 0..9 (each row with two of them) for an
// extreme-classification backend whose index holds those classes. Checks
// that predict, predict_hashes and score over the whole batch hold one
// slice's outputs at most and give each row what it gets alone; `more`
// runs the backend's other batch calls on the same rows (`labels`: one
// class per row) and checks them likewise.
inline void expectBatchCallsRunInSlices(
    automl::qvm::QVMBackend& backend,
    const std::function<void(const automl::qvm::MapInputBatch& batch,
                             const std::vector<uint32_t>& labels,
                             const std::function<void()>& holdsOneSlice)>& more) {
  using automl::qvm::Label;
  using automl::qvm::MapInputBatch;
  const auto& model = *backend.model();
  const size_t perSlice = automl::qvm::mach::rowsPerSlice(model);
  MapInputBatch batch;
  std::vector<std::vector<Label>> classes;
  std::vector<uint32_t> labels;
  for (uint32_t row = 0; row < 200; row++) {
    batch.push_back({{"text", "w" + std::to_string(row) + " w" + std::to_string(row * 7 % 31)}});
    classes.push_back({Label(row % 10), Label((row + 3) % 10)});
    labels.push_back(row % 10);
  }
  ASSERT_GT(batch.size(), 2 * perSlice);
  const std::function<void()> holdsOneSlice = [&] {
    EXPECT_LE(model.outputs().at(0)->tensor()->batchSize(), perSlice);
  };

  auto predicted = backend.predictBatch(batch, false, false, 3);
  holdsOneSlice();
  auto hashes = backend.predictHashesBatch(batch, false, false, std::nullopt);
  holdsOneSlice();
  auto scored = backend.scoreBatch(batch, classes, 1);
  holdsOneSlice();
  ASSERT_EQ(predicted.ranked->size(), batch.size());
  ASSERT_EQ(hashes.size(), batch.size());
  ASSERT_EQ(scored.size(), batch.size());
  for (size_t row = 0; row < batch.size(); row++) {
    const MapInputBatch one{batch[row]};
    EXPECT_EQ((*predicted.ranked)[row], backend.predict(batch[row], false, false, 3).ranked->at(0));
    EXPECT_EQ(hashes[row], backend.predictHashesBatch(one, false, false, std::nullopt).at(0));
    EXPECT_EQ(scored[row], backend.scoreBatch(one, {classes[row]}, 1).at(0));
  }
  more(batch, labels, holdsOneSlice);
}

}  // namespace velmora::testing
