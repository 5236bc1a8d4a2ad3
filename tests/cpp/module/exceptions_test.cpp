/*
 * Checks that NotImplemented can be caught as std::logic_error and that its message is a fixed
 * prefix followed by the given text.
 */
#include "module/exceptions.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(NotImplemented, IsALogicErrorWithThePrefix) {
  try {
    throw exceptions::NotImplemented("dense input to MinHash");
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Function not yet implemented: dense input to MinHash");
  }
}

}  // namespace
}  // namespace velmora
