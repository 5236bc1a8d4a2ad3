#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "automl/qvm/qvm.hpp"
#include "module/version.hpp"
#include "support/bytes.hpp"
#include "support/test_support.hpp"

namespace velmora::automl::qvm {
namespace {

using testing::Bytes;

constexpr const char* kClassifierName = "velmora::automl::qvm::QVMClassifier";
constexpr const char* kIncompatible =
    "The model you are loading is not compatible with the current version of velmora (v";

// A class-version-2 file whose backend is a classifier with null members:
// the file header, the polymorphic pointer (first use of the type: its name),
// the pointer's validity byte, the backend's class version and build version
// string, then the classifier and featurizer pointers (0 = null).
std::string oldFile(uint32_t fileVersion, uint32_t backendVersion,
                    const std::string& name = kClassifierName) {
  Bytes b;
  b.u32(fileVersion).str(buildVersion());
  b.u32(0x80000001U).str(name).u8(1).u32(backendVersion).str(buildVersion());
  b.u32(0).u32(0);
  return b.bytes();
}

std::string loadMessage(const std::string& bytes) {
  std::istringstream input(bytes);
  return testing::messageOf([&] { QVM::load(input); });
}

TEST(LegacyQVMTest, VersionTwoFilesAreReadThroughTheRegisteredBackendNames) {
  // Read up to the classifier's own fields, which must be present.
  EXPECT_EQ(loadMessage(oldFile(2, 1)),
            "Invalid saved QVM classifier: the classifier or the featurizer is missing.");

  Bytes nullBackend;
  nullBackend.u32(2).str(buildVersion()).u32(0);
  EXPECT_EQ(loadMessage(nullBackend.bytes()),
            "Invalid saved QuorumVectorModel: the backend is missing.");

  EXPECT_NE(loadMessage(oldFile(2, 1, "velmora::automl::qvm::NoSuchBackend")), "<no exception>");
}

TEST(LegacyQVMTest, OtherClassVersionsAreRefused) {
  // File versions 0 and 1, and a classifier body of version 2.
  for (const auto& bytes : {oldFile(0, 1), oldFile(1, 1), oldFile(2, 2)}) {
    EXPECT_EQ(loadMessage(bytes).rfind(kIncompatible, 0), 0U) << loadMessage(bytes);
  }
}

}  // namespace
}  // namespace velmora::automl::qvm
