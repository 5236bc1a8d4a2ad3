#pragma once

// Helpers shared by the tests of the feature transformations.

#include <gtest/gtest.h>
#include <omp.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "data/column_map.hpp"
#include "data/transformation.hpp"
#include "dataset/text/text_tokenizer.hpp"
#include "dataset/text/token_encoding.hpp"

namespace velmora::data::testing {

// Reads a text of white-space separated numbers as those token ids, so a
// test chooses the tokens; the text "fail" throws, as a tokenizer with
// invalid settings would.
class IdTokenizer final : public dataset::TextTokenizer {
 public:
  std::vector<uint32_t> tokenize(const std::string& text) const final {
    if (text == "fail") {
      throw std::invalid_argument("IdTokenizer cannot read 'fail'.");
    }
    return token_encoding::tokenIds(text);
  }
  std::string getResponsibleWord(const std::string& /*text*/, uint32_t token) const final {
    return std::to_string(token);
  }
  ar::ArchivePtr toArchive() const final { return ar::Map::make(); }
  std::vector<std::string> toStrings(const std::string& text) const final { return {text}; }
};

// `transformation` applied to `input` on `threads` OpenMP threads (the
// default count is restored afterwards).
inline ColumnMap applyOnThreads(const Transformation& transformation, const ColumnMap& input,
                                int threads) {
  State state;
  omp_set_num_threads(threads);
  ColumnMap output = transformation.apply(input, state);
  omp_set_num_threads(omp_get_num_procs());
  return output;
}

// A copy of `archive` (a Map) with `key` set to `value` (added when absent)
// or, for a null `value`, removed.
inline ar::ArchivePtr withKey(const ar::ArchivePtr& archive, const std::string& key,
                              ar::ArchivePtr value) {
  auto copy = ar::Map::make();
  for (const auto& [name, child] : archive->map()) {
    if (name != key) {
      copy->set(name, child);
    }
  }
  if (value) {
    copy->set(key, std::move(value));
  }
  return copy;
}

// The columns `transformation` adds to `input`, compared as token or decimal
// rows with their dims; for checking that two forms of one transformation
// compute the same. Both run on one State, so the second finds the ids the
// first gave (new ids are numbered in the order threads reach them).
inline void expectSameOutputs(const Transformation& expected, const Transformation& actual,
                              const ColumnMap& input) {
  State state;
  const ColumnMap want = expected.apply(input, state);
  const ColumnMap got = actual.apply(input, state);
  ASSERT_EQ(want.numRows(), got.numRows());
  for (const auto& [name, column] : want) {
    const ColumnPtr other = got.getColumn(name);
    EXPECT_EQ(column->dim(), other->dim()) << name;
    if (auto tokens = std::dynamic_pointer_cast<ArrayColumnBase<uint32_t>>(column)) {
      auto otherTokens = std::dynamic_pointer_cast<ArrayColumnBase<uint32_t>>(other);
      ASSERT_TRUE(otherTokens) << name;
      for (size_t i = 0; i < want.numRows(); i++) {
        EXPECT_EQ(tokens->row(i).toVector(), otherTokens->row(i).toVector()) << name;
      }
    } else if (auto decimals = std::dynamic_pointer_cast<ArrayColumnBase<float>>(column)) {
      auto otherDecimals = std::dynamic_pointer_cast<ArrayColumnBase<float>>(other);
      ASSERT_TRUE(otherDecimals) << name;
      for (size_t i = 0; i < want.numRows(); i++) {
        EXPECT_EQ(decimals->row(i).toVector(), otherDecimals->row(i).toVector()) << name;
      }
    }
  }
}

}  // namespace velmora::data::testing
