#include "module/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace velmora {
namespace {

TEST(ParallelFor, VisitsEveryIndexOnce) {
  std::vector<std::atomic<int>> visits(10000);
  parallelFor<int64_t>(0, visits.size(), [&](int64_t i) { visits[i]++; });
  for (auto& v : visits) EXPECT_EQ(v.load(), 1);
}

TEST(ParallelFor, RethrowsTheOriginalExceptionTypeAfterTheRegion) {
  EXPECT_THROW(parallelFor<int>(0, 1000,
                                [](int i) {
                                  if (i % 97 == 13) throw std::out_of_range("bad " + std::to_string(i));
                                }),
               std::out_of_range);
  EXPECT_THROW(parallelForDynamic<int>(0, 100,
                                       [](int i) {
                                         if (i == 99) throw std::invalid_argument("last");
                                       }),
               std::invalid_argument);
}

TEST(ParallelFor, EmptyRangeDoesNothing) {
  bool called = false;
  parallelFor<int>(5, 5, [&](int) { called = true; });
  EXPECT_FALSE(called);
}

TEST(FirstError, KeepsTheFirstFailureOnly) {
  FirstError errors;
  errors.run([] { throw std::runtime_error("first"); });
  errors.run([] { throw std::logic_error("second"); });
  EXPECT_TRUE(errors.failed());
  try {
    errors.rethrowIfFailed();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
}

}  // namespace
}  // namespace velmora
