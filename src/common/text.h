// Small text helpers the components share: Unicode white space and Base64.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumenfold {

// Whether a code point has Unicode's White_Space property.
bool is_unicode_white_space(uint32_t code_point);

// The text without Unicode White_Space at either end. Bytes that form no
// character count as non-space characters; an overlong form is read as the
// character it spells.
std::string_view trim_unicode_white_space(std::string_view text);

// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);

}  // namespace lumenfold
