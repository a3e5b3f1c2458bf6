// Small text helpers the components share: Unicode white space, UTF-8 encoding
// of a code point, Base64.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumenfold {

// Whether a code point has Unicode's White_Space property.
bool is_unicode_white_space(uint32_t code_point);

// The text without Unicode White_Space at either end. Bytes that are not
// well-formed UTF-8 count as non-space characters.
std::string_view trim_unicode_white_space(std::string_view text);

// Appends the UTF-8 bytes of a code point (at most U+10FFFF).
void append_utf8(std::string& out, uint32_t code_point);

// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);

}  // namespace lumenfold
