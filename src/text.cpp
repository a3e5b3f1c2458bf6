/*
 * Trims, encodes and Base64-packs text held as plain bytes, with no state between calls. Trimming
 * decodes one unit at a time through code_point_at, first from the front and then from the back,
 * and stops at a unit that is not white space. Its result is a view into the caller's buffer,
 * which must outlive it. UTF-8 and Base64 encoding stand apart from that path and produce bytes in
 * a std::string.
 */
#include "text.h"

namespace lumenfold {

bool is_unicode_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

namespace {

// Decodes the code point starting at `i`; sets `length` to its byte count. Bytes
// that are not well-formed UTF-8 count as one non-space unit.
uint32_t code_point_at(std::string_view text, size_t i, size_t& length) {
  unsigned char c = text[i];
  length = 1;
  if (c < 0x80) return c;
  size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (need == 0 || i + need > text.size()) return 0xFFFD;
  // Keeps the payload bits of the lead byte: for three bytes the mask is 0x0F, so E2 80 89 gives
  // 2, then 0x80, then 0x2009, a white space.
  uint32_t code = c & (0x7F >> need);
  for (size_t k = 1; k < need; ++k) {
    unsigned char next = text[i + k];
    // length is still 1 here: the lead byte alone counts as the unit, not the bytes after it.
    if ((next & 0xC0) != 0x80) return 0xFFFD;
    code = code << 6 | (next & 0x3F);
  }
  length = need;
  return code;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t length;
    if (!is_unicode_white_space(code_point_at(text, begin, length))) break;
    begin += length;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4)
      --start;
    size_t length;
    uint32_t code = code_point_at(text, start, length);
    // Bytes left over after the decoded unit are stray continuation bytes, not space: for 20 80
    // the step back lands on the 20, but 0 + 1 is not 2, so nothing is cut.
    if (start + length != end || !is_unicode_white_space(code)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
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

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t size = bytes.size();
  // Images of megabytes pass through here: write into a sized buffer.
  std::string out((size + 2) / 3 * 4, '=');
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  // The buffer was filled with =, so the padding is what these branches leave alone: "M" gives
  // TQ== and "Ma" gives TWE=.
  if (size - i == 1) {
    uint32_t v = uint32_t(data[i]) << 16;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
  } else if (size - i == 2) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace lumenfold
