/*
 * Tests that interpreterVersionError accepts any text whose version line is 3.11 and refuses the
 * rest with a message quoting the full text, and that buildVersion starts with a digit and has at
 * most one '+'.
 */
#include "module/version.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(InterpreterVersion, AcceptsThePythonLineItWasBuiltFor) {
  // Anything after "3.11" that is not a digit is allowed, from build details to a space or a
  // release-candidate suffix.
  for (const char* version : {"3.11", "3.11.4 (main, Jun  7 2023) [GCC 12.2.0]", "3.11+",
                              "3.11 ", "3.11.0rc1"}) {
    EXPECT_EQ(interpreterVersionError(version), std::nullopt) << version;
  }
}

TEST(InterpreterVersion, RefusesOtherLinesWithTheFullText) {
  // "3.110" shows a following digit is refused; "3.1" and the empty text are too short.
  for (const char* version : {"3.10.12", "3.110", "3.12.1", "", "3.1"}) {
    auto error = interpreterVersionError(version);
    ASSERT_TRUE(error.has_value()) << version;
    EXPECT_EQ(*error,
              std::string("Python version mismatch: module was compiled for Python 3.11, but the "
                          "interpreter version is incompatible: ") +
                  version + ".");
  }
}

TEST(BuildVersion, IsAReleaseNumberWithAnOptionalTag) {
  std::string version = buildVersion();
  ASSERT_FALSE(version.empty());
  EXPECT_TRUE(version[0] >= '0' && version[0] <= '9') << version;
  EXPECT_LE(std::count(version.begin(), version.end(), '+'), 1);
}

}  // namespace
}  // namespace velmora
