#pragma once

#include <string>
#include <vector>

// English suffix stripping in the Porter manner, with a small exception table
// and the rule lists of this system (which differ from the published ones in
// a few places).
namespace velmora::text::porter_stemmer {

// Lower-cases the word first when `lowercase` is set (ASCII only).
std::string stem(const std::string& word, bool lowercase);
std::vector<std::string> stem(const std::vector<std::string>& words, bool lowercase);

std::string step1a(const std::string& word);
std::string step1b(const std::string& word);
std::string step1c(const std::string& word);
std::string step2(const std::string& word);
std::string step3(const std::string& word);
std::string step4(const std::string& word);
std::string step5a(const std::string& word);
std::string step5b(const std::string& word);

// Whether position i of the word is a consonant (y after a consonant is a
// vowel; every byte that is not a lower-case letter is a consonant).
bool isConsonant(const std::string& word, size_t i);
// The number of vowel-to-consonant transitions.
size_t measure(const std::string& word);
bool endsWith(const std::string& word, const std::string& suffix);
// *o: consonant-vowel-consonant ending whose last byte is not w, x or y (or a
// two-byte vowel-consonant word).
bool endsCvc(const std::string& word);
std::string replaceSuffix(const std::string& word, const std::string& suffix,
                          const std::string& replacement);

}  // namespace velmora::text::porter_stemmer
