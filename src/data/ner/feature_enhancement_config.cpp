/*
 * Builds the configuration from seven explicit flags or from an archive, and in both cases fills
 * the same keyword sets and compiles the same three expressions, so two instances differ only in
 * their flags. toArchive writes those flags back under the keys of kFlagKeys, in the order the
 * archive constructor reads them, so a configuration that is saved and reloaded keeps its
 * switches.
 */
#include "data/ner/feature_enhancement_config.hpp"

#include "data/ner/impl/regex.hpp"

namespace velmora::data {

namespace {

// Order matters: the archive constructor reads entries 0 to 6 into the fields in declaration
// order, and toArchive pairs them with its flags array by index. Reordering this list without both
// would swap switches on reload.
const char* const kFlagKeys[] = {"enhance_names",
                                 "enhance_location_features",
                                 "enhance_organization_features",
                                 "enhance_case_features",
                                 "enhance_numerical_features",
                                 "find_emails",
                                 "find_phonenumbers"};

}  // namespace

FeatureEnhancementConfig::FeatureEnhancementConfig(bool enhanceNames, bool enhanceLocationFeatures,
                                                   bool enhanceOrganizationFeatures,
                                                   bool enhanceCaseFeatures,
                                                   bool enhanceNumericalFeatures, bool findEmails,
                                                   bool findPhonenumbers)
    : enhance_names(enhanceNames),
      enhance_location_features(enhanceLocationFeatures),
      enhance_organization_features(enhanceOrganizationFeatures),
      enhance_case_features(enhanceCaseFeatures),
      enhance_numerical_features(enhanceNumericalFeatures),
      find_emails(findEmails),
      find_phonenumbers(findPhonenumbers) {
  // Runs in the body, after every flag is set; until then the sets are empty and the expressions
  // default-constructed.
  fillFixedContent();
}

// Each key absent from the archive defaults to true, so an empty Map turns every feature on.
FeatureEnhancementConfig::FeatureEnhancementConfig(const ar::Archive& archive)
    : enhance_names(archive.getOr<bool>(kFlagKeys[0], true)),
      enhance_location_features(archive.getOr<bool>(kFlagKeys[1], true)),
      enhance_organization_features(archive.getOr<bool>(kFlagKeys[2], true)),
      enhance_case_features(archive.getOr<bool>(kFlagKeys[3], true)),
      enhance_numerical_features(archive.getOr<bool>(kFlagKeys[4], true)),
      find_emails(archive.getOr<bool>(kFlagKeys[5], true)),
      find_phonenumbers(archive.getOr<bool>(kFlagKeys[6], true)) {
  fillFixedContent();
}

// Private and called by both constructors, so every instance carries identical lists and
// expressions. That is why toArchive leaves them out.
void FeatureEnhancementConfig::fillFixedContent() {
  locationKeywords = {"lives", "live", "lived", "located", "moved", "near", "adjacent"};
  organizationKeywords = {"works", "work",      "employed",    "announced",
                          "inc",   "corp",      "corporation", "incorporation"};
  nameKeywords = {"name", "called", "i'm", "am", "named"};
  phoneKeywords = {"call", "contact", "dial", "mobile", "phone", "cellphone", "cell"};
  identificationKeywords = {"id",     "identity", "identification", "license",
                            "number", "code",     "identifier",     "ssn"};

  // Compiled once per configuration; "may" stands twice in the month list.
  emailRegex = ner::impl::compileEcmaScript(R"((^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+\.[a-zA-Z,.]{2,}$))");
  // Only the start is anchored, so the expression constrains how a token begins, not where it
  // ends.
  monthRegex = ner::impl::compileEcmaScript(
      "(^(jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec|january|february|march|april|may|june|"
      "july|august|september|october|november|december))");
  // Two shapes with no anchors: day or month first, as in "3/14/2024" or "12-1-99", or year first,
  // as in "2024-03-14". Any of - / . : | separates, and the two separators need not be the same.
  dateRegex = ner::impl::compileEcmaScript(
      R"((\d{1,2}[-/.:|]\d{1,2}[-/.:|]\d{2,4})|(\d{4}[-/.:|]\d{2}[-/.:|]\d{2}))");
}

// The loop bound 7 is the length of both kFlagKeys and flags; all three must change together.
ar::ArchivePtr FeatureEnhancementConfig::toArchive() const {
  auto map = ar::Map::make();
  const bool flags[] = {enhance_names,
                        enhance_location_features,
                        enhance_organization_features,
                        enhance_case_features,
                        enhance_numerical_features,
                        find_emails,
                        find_phonenumbers};
  for (size_t i = 0; i < 7; i++) {
    map->set(kFlagKeys[i], ar::Value<bool>::make(flags[i]));
  }
  return map;
}

}  // namespace velmora::data
