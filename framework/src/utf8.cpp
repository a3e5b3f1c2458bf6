// The one UTF-8 decoder and what is built on it: the validity check, the lossy
// repair of file names and process output, and the encoder of code points.
#include "framework/utf8.h"

namespace lumenfold::framework {

namespace {

// The byte count a lead byte announces, 0 when it cannot start a character.
size_t sequence_length(unsigned char lead, Utf8Rules rules) {
  if (rules == Utf8Rules::Lenient) return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  return lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
}

}  // namespace

Utf8Char decode_utf8(std::string_view text, size_t i, Utf8Rules rules) {
  const unsigned char lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) return {lead, 1, true};
  const size_t length = sequence_length(lead, rules);
  if (length == 0) return {};

  // Under Strict the second byte's range rules out overlong forms, surrogates and
  // code points past U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (rules == Utf8Rules::Strict) {
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  uint32_t code = lead & (0x7F >> length);
  size_t taken = 1;
  for (; taken < length && i + taken < text.size(); ++taken) {
    const unsigned char next = static_cast<unsigned char>(text[i + taken]);
    if (next < (taken == 1 ? low : 0x80) || next > (taken == 1 ? high : 0xBF)) break;
    code = code << 6 | (next & 0x3F);
  }
  if (taken < length) return {0xFFFD, rules == Utf8Rules::Strict ? taken : 1, false};
  return {code, length, true};
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const Utf8Char c = decode_utf8(bytes, i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    // An invalid sequence becomes one U+FFFD for its longest valid-looking prefix.
    const Utf8Char c = decode_utf8(bytes, i);
    if (c.valid) out.append(bytes.substr(i, c.length));
    else out += "\xEF\xBF\xBD";
    i += c.length;
  }
  return out;
}

void append_utf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += char(code);
  } else if (code < 0x800) {
    out += char(0xC0 | (code >> 6));
    out += char(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += char(0xE0 | (code >> 12));
    out += char(0x80 | ((code >> 6) & 0x3F));
    out += char(0x80 | (code & 0x3F));
  } else {
    out += char(0xF0 | (code >> 18));
    out += char(0x80 | ((code >> 12) & 0x3F));
    out += char(0x80 | ((code >> 6) & 0x3F));
    out += char(0x80 | (code & 0x3F));
  }
}

}  // namespace lumenfold::framework
