// UTF-8 in one place: decoding one character, checking a text, replacing what is
// not UTF-8, and encoding a code point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumenfold::framework {

// How strictly a byte sequence must follow UTF-8 to count as a character.
enum class Utf8Rules : uint8_t {
  // Well-formed UTF-8 only: no overlong forms, no surrogates, nothing past U+10FFFF.
  Strict,
  // Any lead byte with enough continuation bytes, decoded as its bits say
  // (overlong forms included); what white-space trimming has always accepted.
  Lenient,
};

struct Utf8Char {
  uint32_t code = 0xFFFD;  // U+FFFD when not valid
  size_t length = 1;       // bytes taken; for an invalid sequence under Strict the
                           // longest prefix that could have begun a character
  bool valid = false;
};

// The character whose first byte is at `i` (i < text.size()).
Utf8Char decode_utf8(std::string_view text, size_t i, Utf8Rules rules = Utf8Rules::Strict);

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 bytes of a code point (at most U+10FFFF).
void append_utf8(std::string& out, uint32_t code_point);

}  // namespace lumenfold::framework
