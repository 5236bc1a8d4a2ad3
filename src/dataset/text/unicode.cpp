/*
 * Converts between UTF-8 and 16-bit code units stored in std::wstring elements, using utf8proc for
 * decoding and encoding single characters. toUnicode splits characters above the basic plane into
 * surrogate pairs, and fromUnicode joins the pairs again, so text that decodes without error
 * survives a round trip. Malformed input on either side becomes U+FFFD instead of failing.
 * lengthWithoutCutCharacter trims a trailing UTF-8 sequence that was cut short.
 */
#include "dataset/text/unicode.hpp"

#include <utf8proc.h>

namespace velmora::text {

namespace {

constexpr utf8proc_int32_t kReplacementCharacter = 0xFFFD;

bool isHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A buffer of four bytes holds the longest UTF-8 sequence. Only the length reported by
// utf8proc_encode_char is appended.
void appendUtf8(std::string& out, utf8proc_int32_t codepoint) {
  utf8proc_uint8_t bytes[4];
  utf8proc_ssize_t length = utf8proc_encode_char(codepoint, bytes);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
}

}  // namespace

std::wstring toUnicode(std::string_view text) {
  std::wstring wide;
  wide.reserve(text.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  size_t position = 0;
  while (position < text.size()) {
    utf8proc_int32_t codepoint;
    utf8proc_ssize_t length = utf8proc_iterate(
        bytes + position, static_cast<utf8proc_ssize_t>(text.size() - position), &codepoint);
    // utf8proc_iterate returns a negative length for an invalid sequence. Advancing a single byte
    // lets decoding resynchronise at the next byte.
    if (length <= 0) {
      codepoint = kReplacementCharacter;
      length = 1;
    }
    if (codepoint >= 0x10000) {
      // Example: U+1F600 has offset 0xF600, giving the high unit 0xD800 + 0x3D = 0xD83D and the
      // low unit 0xDC00 + 0x200 = 0xDE00.
      uint32_t offset = static_cast<uint32_t>(codepoint) - 0x10000;
      wide.push_back(static_cast<wchar_t>(0xD800 + (offset >> 10)));
      wide.push_back(static_cast<wchar_t>(0xDC00 + (offset & 0x3FF)));
    } else {
      wide.push_back(static_cast<wchar_t>(codepoint));
    }
    position += static_cast<size_t>(length);
  }
  return wide;
}

std::string fromUnicode(const std::wstring& wide) {
  std::string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); i++) {
    // Elements hold 16-bit units; anything wider is not a unit and is
    // treated like a lone surrogate.
    uint32_t unit = static_cast<uint32_t>(wide[i]);
    // A negative wchar_t also lands here, since the cast makes it a value above 0xFFFF.
    if (unit > 0xFFFF) {
      appendUtf8(out, kReplacementCharacter);
    } else if (isHighSurrogate(unit) && i + 1 < wide.size() &&
               isLowSurrogate(static_cast<uint32_t>(wide[i + 1]))) {
      uint32_t low = static_cast<uint32_t>(wide[i + 1]);
      // This reverses the split in toUnicode. 0xD83D followed by 0xDE00 gives back 0x1F600.
      appendUtf8(out, static_cast<utf8proc_int32_t>(0x10000 + ((unit - 0xD800) << 10) +
                                                    (low - 0xDC00)));
      // Skips the low unit that was just consumed.
      i++;
    } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      appendUtf8(out, kReplacementCharacter);
    } else {
      appendUtf8(out, static_cast<utf8proc_int32_t>(unit));
    }
  }
  return out;
}

size_t lengthWithoutCutCharacter(std::string_view text) {
  // The lead byte of the last sequence lies at most three bytes back.
  size_t lead = text.size();
  // At most four bytes are examined. If all of them are continuation bytes, the loop ends and the
  // full length is kept.
  while (lead > 0 && text.size() - lead < 4) {
    lead--;
    const auto byte = static_cast<unsigned char>(text[lead]);
    if ((byte & 0xC0) == 0x80) {
      continue;  // a continuation byte
    }
    // The lead byte's top bits give the sequence length. Anything that is neither a continuation
    // byte nor a multi-byte lead counts as 1.
    const size_t expected = (byte & 0xE0) == 0xC0   ? 2
                            : (byte & 0xF0) == 0xE0 ? 3
                            : (byte & 0xF8) == 0xF0 ? 4
                                                    : 1;
    // Example: "ab" followed by E2 82 has its lead byte at 2 and expects 3 bytes, but only 2 are
    // present, so 2 is returned. With the third byte present, the full length 5 is kept.
    return text.size() - lead < expected ? lead : text.size();
  }
  return text.size();
}

}  // namespace velmora::text
