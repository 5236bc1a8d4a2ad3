#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The one conversion between UTF-8 and wide text used by every text path.
// Wide text is a sequence of UTF-16 code units, one per element of a
// std::wstring whatever the platform's wchar_t width (this is also the form
// the archive tree stores). Characters outside the basic plane become
// surrogate pairs.
namespace velmora::text {

// Decodes UTF-8 into UTF-16 code units. A byte that does not start a valid
// UTF-8 sequence becomes U+FFFD and decoding resumes at the next byte.
std::wstring toUnicode(std::string_view text);

// Encodes UTF-16 code units as UTF-8. A surrogate pair becomes the one 4-byte
// sequence of its character; a surrogate without its partner becomes U+FFFD,
// so the result is always valid UTF-8.
std::string fromUnicode(const std::wstring& wide);

// The length of `text` without a multi-byte UTF-8 sequence that is cut off at
// its end (a prefix of a word taken by byte length can end inside a
// character); text that ends on a character boundary keeps its length, and
// so does text whose last bytes are no UTF-8 sequence at all.
size_t lengthWithoutCutCharacter(std::string_view text);

}  // namespace velmora::text
