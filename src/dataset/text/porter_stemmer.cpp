/*
 * Reduces English words to stems by passing each word through eight suffix-stripping steps in a
 * fixed order, each step rewriting the previous one's output. Most steps are Rule lists handled by
 * applyRules, where the first rule whose suffix matches decides the result. Rule conditions test
 * the remaining stem with measure, endsCvc and isConsonant. An exception table is consulted first
 * and bypasses the steps, and the rule tables are built once and only read afterwards.
 */
#include "dataset/text/porter_stemmer.hpp"

#include <functional>
#include <string_view>
#include <unordered_map>

#include "dataset/text/text.hpp"

namespace velmora::text::porter_stemmer {

namespace {

bool isVowelLetter(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

bool containsVowel(const std::string& stem) {
  for (size_t i = 0; i < stem.size(); i++) {
    // A y counts as a vowel here when isConsonant says so, as in "cry", where it follows r.
    if (!isConsonant(stem, i)) return true;
  }
  return false;
}

bool endsDoubleConsonant(const std::string& word) {
  size_t n = word.size();
  return n >= 2 && word[n - 1] == word[n - 2] && isConsonant(word, n - 1);
}

using Condition = bool (*)(const std::string& stem);

// A suffix rule; the special suffix "*d" matches a doubled final consonant.
struct Rule {
  Condition condition;  // null: always applies
  std::string_view suffix;
  std::string_view replacement;
};

constexpr std::string_view kDoubleConsonant = "*d";

bool measureAboveZero(const std::string& stem) { return measure(stem) > 0; }
bool measureAboveOne(const std::string& stem) { return measure(stem) > 1; }
// The suffix's own l is appended before measuring: for "ologi" the stem "o" has measure 0 but "ol"
// has 1, so "ologi" becomes "olog".
bool measureAboveZeroWithL(const std::string& stem) { return measure(stem + "l") > 0; }
// For "controll" the stem "contro" has measure 1 but "control" has 2, so step5b gives "control";
// "roll" ("rol", measure 1) stays.
bool measureAboveOneWithL(const std::string& stem) { return measure(stem + "l") > 1; }
bool measureAboveOneEndingST(const std::string& stem) {
  return measure(stem) > 1 && !stem.empty() && (stem.back() == 's' || stem.back() == 't');
}
bool longerThanOneEndingConsonant(const std::string& stem) {
  return stem.size() > 1 && isConsonant(stem, stem.size() - 1);
}
// Given the word less one of its doubled final bytes.
bool doubledNotLSZ(const std::string& undoubled) {
  char c = undoubled.back();
  return c != 'l' && c != 's' && c != 'z';
}
bool measureOneAndCvc(const std::string& stem) { return measure(stem) == 1 && endsCvc(stem); }

std::string applyRules(const std::string& word, const std::vector<Rule>& rules) {
  // Only the first rule whose suffix matches is considered. If its condition fails, the word is
  // returned unchanged and later rules are not tried, so list order matters: "sses", "ational" and
  // "ement" sit before "ss", "tional" and "ment".
  for (const auto& rule : rules) {
    // A "*d" rule decides every word with a doubled final consonant, returning either the
    // undoubled form or the word, so rules after it only see other words.
    if (rule.suffix == kDoubleConsonant) {
      if (!endsDoubleConsonant(word)) continue;
      // Undoubling keeps one of the two bytes.
      std::string undoubled = word.substr(0, word.size() - 1);
      if (rule.condition == nullptr || rule.condition(undoubled)) {
        return undoubled;
      }
      return word;
    }
    // An empty suffix matches every word, making such a rule a catch-all at the end of its list.
    if (!endsWith(word, std::string(rule.suffix))) continue;
    std::string stem = word.substr(0, word.size() - rule.suffix.size());
    if (rule.condition == nullptr || rule.condition(stem)) {
      return stem + std::string(rule.replacement);
    }
    return word;
  }
  return word;
}

const std::unordered_map<std::string, std::string>& exceptions() {
  // The table is looked up after lower-casing and before any step. A hit is returned as is, which
  // also keeps the listed base forms from being stemmed further.
  static const std::unordered_map<std::string, std::string> table = {
      {"skies", "sky"},         {"sky", "sky"},         {"dying", "die"},
      {"lying", "lie"},         {"tying", "tie"},       {"news", "news"},
      {"innings", "inning"},    {"inning", "inning"},   {"outings", "outing"},
      {"outing", "outing"},     {"cannings", "canning"}, {"canning", "canning"},
      {"howe", "howe"},         {"proceed", "proceed"}, {"exceed", "exceed"},
      {"succeed", "succeed"},
  };
  return table;
}

// The rule tables are built once; the steps only read them.
const std::vector<Rule> kStep1aRules = {
    {nullptr, "sses", "ss"},
    {nullptr, "ies", "i"},
    {nullptr, "ss", "ss"},
    {nullptr, "s", ""},
};

}  // namespace

bool isConsonant(const std::string& word, size_t i) {
  char c = word[i];
  if (isVowelLetter(c)) return false;
  // A y at the start or after a vowel is a consonant, and after a consonant it is a vowel, found
  // by recursing left; a run of y bytes therefore alternates.
  if (c == 'y') return i == 0 || !isConsonant(word, i - 1);
  return true;
}

size_t measure(const std::string& word) {
  // Counts the changes from vowel to consonant: "trouble" (CCVVCCV) gives 1, "tree" gives 0 and
  // "oaten" gives 2.
  if (word.size() <= 1) return 0;
  size_t transitions = 0;
  bool previousConsonant = isConsonant(word, 0);
  for (size_t i = 1; i < word.size(); i++) {
    bool consonant = isConsonant(word, i);
    if (consonant && !previousConsonant) transitions++;
    previousConsonant = consonant;
  }
  return transitions;
}

bool endsWith(const std::string& word, const std::string& suffix) {
  return word.size() >= suffix.size() &&
         word.compare(word.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool endsCvc(const std::string& word) {
  size_t n = word.size();
  if (n >= 3) {
    char last = word[n - 1];
    return isConsonant(word, n - 3) && !isConsonant(word, n - 2) && isConsonant(word, n - 1) &&
           last != 'w' && last != 'x' && last != 'y';
  }
  if (n == 2) {
    return isVowelLetter(word[0]) && isConsonant(word, 1);
  }
  return false;
}

std::string replaceSuffix(const std::string& word, const std::string& suffix,
                          const std::string& replacement) {
  return word.substr(0, word.size() - suffix.size()) + replacement;
}

std::string step1a(const std::string& word) {
  // A four-byte "ies" word keeps its e, so "ties" gives "tie", while "ponies" falls to the rules
  // and gives "poni".
  if (word.size() == 4 && endsWith(word, "ies")) {
    return replaceSuffix(word, "ies", "ie");
  }
  return applyRules(word, kStep1aRules);
}

std::string step1b(const std::string& word) {
  static const std::vector<Rule> rules = {
      {nullptr, "at", "ate"},
      {nullptr, "bl", "ble"},
      {nullptr, "iz", "ize"},
      {doubledNotLSZ, kDoubleConsonant, ""},
      {measureOneAndCvc, "", "e"},
  };
  if (word.size() > 2 && endsWith(word, "ied")) {
    return replaceSuffix(word, "ied", word.size() == 4 ? "ie" : "i");
  }
  if (endsWith(word, "eed")) {
    std::string stem = word.substr(0, word.size() - 3);
    // Every "eed" word is decided here without trying "ed": "agreed" gives "agree", while "feed"
    // (stem "f", measure 0) stays.
    return measure(stem) > 0 ? stem + "ee" : word;
  }
  for (const char* suffix : {"ed", "ing"}) {
    std::string suffixText(suffix);
    if (endsWith(word, suffixText)) {
      std::string stem = word.substr(0, word.size() - suffixText.size());
      // A stem without a vowel keeps the word, so "bled" stays. With a vowel, the rules fix the
      // ending: "hopping" undoubles to "hop", "falling" keeps "fall" because of its l, and
      // "hoping" gets "hope" from the catch-all rule.
      if (containsVowel(stem)) {
        return applyRules(stem, rules);
      }
    }
  }
  return word;
}

std::string step1c(const std::string& word) {
  static const std::vector<Rule> rules = {{longerThanOneEndingConsonant, "y", "i"}};
  return applyRules(word, rules);
}

std::string step2(const std::string& word) {
  static const std::vector<Rule> rules = {
      {measureAboveZero, "ational", "ate"}, {measureAboveZero, "tional", "tion"},
      {measureAboveZero, "enci", "ence"},   {measureAboveZero, "anci", "ance"},
      {measureAboveZero, "izer", "ize"},    {measureAboveZero, "bli", "ble"},
      {measureAboveZero, "alli", "al"},     {measureAboveZero, "entli", "ent"},
      {measureAboveZero, "eli", "e"},       {measureAboveZero, "ousli", "ous"},
      {measureAboveZero, "ization", "ize"}, {measureAboveZero, "ation", "ate"},
      {measureAboveZero, "ator", "ate"},    {measureAboveZero, "alism", "al"},
      {measureAboveZero, "iveness", "ive"}, {measureAboveZero, "fulness", "ful"},
      {measureAboveZero, "ousness", "ous"}, {measureAboveZero, "aliti", "al"},
      {measureAboveZero, "iviti", "ive"},   {measureAboveZero, "biliti", "ble"},
      {measureAboveZero, "fulli", "ful"},   {measureAboveZeroWithL, "logi", "log"},
  };
  // "alli" is rewritten to "al" and the step is rerun on the result, so a suffix ending there is
  // removed as well: "conditionalli" becomes "conditional" and then "condition".
  if (endsWith(word, "alli") && measure(word.substr(0, word.size() - 4)) > 0) {
    return step2(replaceSuffix(word, "alli", "al"));
  }
  return applyRules(word, rules);
}

std::string step3(const std::string& word) {
  static const std::vector<Rule> rules = {
      {measureAboveZero, "icate", "ic"}, {measureAboveZero, "ative", ""},
      {measureAboveZero, "alize", "al"}, {measureAboveZero, "iciti", "ic"},
      {measureAboveZero, "ical", "ic"},  {measureAboveZero, "ful", ""},
      {measureAboveZero, "ness", ""},
  };
  return applyRules(word, rules);
}

std::string step4(const std::string& word) {
  // The "ion" rule also needs the stem to end in s or t, so "adoption" gives "adopt". Because "al"
  // comes first, every word ending in "al" is settled by that rule.
  static const std::vector<Rule> rules = {
      {measureAboveOne, "al", ""},   {measureAboveOne, "ance", ""},
      {measureAboveOne, "ence", ""}, {measureAboveOne, "er", ""},
      {measureAboveOne, "ic", ""},   {measureAboveOne, "able", ""},
      {measureAboveOne, "ible", ""}, {measureAboveOne, "ant", ""},
      {measureAboveOne, "ement", ""}, {measureAboveOne, "ment", ""},
      {measureAboveOne, "ent", ""},  {measureAboveOneEndingST, "ion", ""},
      {measureAboveOne, "ou", ""},   {measureAboveOne, "ism", ""},
      {measureAboveOne, "ate", ""},  {measureAboveOne, "iti", ""},
      {measureAboveOne, "ous", ""},  {measureAboveOne, "ive", ""},
      {measureAboveOne, "ize", ""},
  };
  return applyRules(word, rules);
}

std::string step5a(const std::string& word) {
  if (!endsWith(word, "e")) return word;
  std::string stem = word.substr(0, word.size() - 1);
  if (stem.size() > 1) {
    size_t m = measure(stem);
    // A final e is dropped when the stem's measure is above 1, or is 1 without a
    // consonant-vowel-consonant ending: "probate" gives "probat" and "cease" gives "ceas", while
    // "rate" stays.
    if (m > 1 || (m == 1 && !endsCvc(stem))) return stem;
  }
  return word;
}

std::string step5b(const std::string& word) {
  static const std::vector<Rule> rules = {{measureAboveOneWithL, "ll", "l"}};
  return applyRules(word, rules);
}

std::string stem(const std::string& word, bool lowercase) {
  std::string w = lowercase ? text::lower(word) : word;
  const auto& table = exceptions();
  if (auto found = table.find(w); found != table.end()) {
    return found->second;
  }
  // Words of one or two bytes skip the steps and come back only lower-cased.
  if (w.size() > 2) {
    for (auto step : {step1a, step1b, step1c, step2, step3, step4, step5a, step5b}) {
      w = step(w);
    }
  }
  return w;
}

std::vector<std::string> stem(const std::vector<std::string>& words, bool lowercase) {
  std::vector<std::string> stems;
  stems.reserve(words.size());
  for (const auto& word : words) {
    stems.push_back(stem(word, lowercase));
  }
  return stems;
}

}  // namespace velmora::text::porter_stemmer
