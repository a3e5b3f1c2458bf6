/*
 * Checks three text helpers against tables of input and expected output: base64 encoding, trimming
 * of Unicode white space, and appending a code point as UTF-8.
 */
#include "common/text.h"
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace lumenfold {
namespace {

TEST(Base64, StandardAlphabetWithPadding) {
  // Lengths 1, 2 and 3 give two, one and no padding characters. FB FF BF splits into the six-bit
  // values 62, 63, 62, 63, which reach the last two symbols of the alphabet, + and /.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},     {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/"}, {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA=="},
  };
  for (const auto& [plain, encoded] : cases) EXPECT_EQ(base64_encode(plain), encoded) << encoded;
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\r\n Ada \x0b\x0c", "Ada"},
      {"\u00a0\u2003name\u3000\u2029", "name"},
      {"\u0085\u1680\u202f\u205f\u2028x", "x"},
      {"line one\n\nline two\n", "line one\n\nline two"},
      {" \n ", ""},
      {"\u200bzero width\u200b", "\u200bzero width\u200b"},  // not white space
      {"caf\u00e9 ", "caf\u00e9"},
      {"\xff ok \xfe", "\xff ok \xfe"},  // stray bytes are kept
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_unicode_white_space(text), trimmed) << text;
}

TEST(AppendUtf8, EncodesEachLength) {
  const std::pair<uint32_t, std::string> cases[] = {
      {0x41, "A"}, {0xE9, "\xC3\xA9"}, {0x20AC, "\xE2\x82\xAC"}, {0x1F600, "\xF0\x9F\x98\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [code, bytes] : cases) {
    // Starting with a character shows that the bytes are added after what was there instead of
    // replacing it.
    std::string out = "x";
    append_utf8(out, code);
    EXPECT_EQ(out, "x" + bytes) << code;
  }
}

}  // namespace
}  // namespace lumenfold
