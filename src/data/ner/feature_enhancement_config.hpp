#pragma once

// Settings for the extra per-token features that the trained NER models can
// compute: seven on/off flags, plus the built-in keyword lists and regular
// expressions the features check tokens against. Lists and expressions
// never differ between instances, so saving writes just the flags.

#include <regex>
#include <string>
#include <unordered_set>

#include "archive/archive.hpp"

namespace velmora::data {

struct FeatureEnhancementConfig {
  FeatureEnhancementConfig(bool enhanceNames, bool enhanceLocationFeatures,
                           bool enhanceOrganizationFeatures, bool enhanceCaseFeatures,
                           bool enhanceNumericalFeatures, bool findEmails, bool findPhonenumbers);
  // A missing switch is on.
  explicit FeatureEnhancementConfig(const ar::Archive& archive);

  // A Map of the seven switches under their snake_case names.
  ar::ArchivePtr toArchive() const;

  bool enhance_names;
  bool enhance_location_features;
  bool enhance_organization_features;
  bool enhance_case_features;
  bool enhance_numerical_features;
  bool find_emails;  // saved only; no token feature reads it
  bool find_phonenumbers;

  // All lower case, compared with lower-cased tokens.
  std::unordered_set<std::string> locationKeywords;
  std::unordered_set<std::string> organizationKeywords;
  std::unordered_set<std::string> nameKeywords;
  std::unordered_set<std::string> phoneKeywords;
  std::unordered_set<std::string> identificationKeywords;

  std::regex emailRegex;
  std::regex monthRegex;
  std::regex dateRegex;

 private:
  void fillFixedContent();
};

}  // namespace velmora::data
