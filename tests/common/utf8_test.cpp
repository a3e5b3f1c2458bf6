// The one UTF-8 decoder under its two rules, and what is built on it.
#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "common/utf8.h"

namespace lumenfold {
namespace {

TEST(Utf8, StrictRulesAcceptOnlyWellFormedText) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ASCII", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},    // U+10FFFF
      {"\xED\x9F\xBF", true},         // U+D7FF, just below the surrogates
      {"\x80", false},                 // a lone continuation byte
      {"\xC0\x80", false},             // overlong NUL
      {"\xC1\xBF", false},
      {"\xE0\x9F\xBF", false},         // overlong three-byte form
      {"\xED\xA0\x80", false},         // a surrogate
      {"\xF0\x8F\xBF\xBF", false},     // overlong four-byte form
      {"\xF4\x90\x80\x80", false},     // past U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xE2\x82", false},             // cut short
      {"\xE2\x82" "A", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << text;
}

TEST(Utf8, DecodesOneCharacterAndTellsItsLength) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  const size_t starts[] = {0, 1, 3, 6};
  const uint32_t codes[] = {0x61, 0xE9, 0x20AC, 0x1F600};
  const size_t lengths[] = {1, 2, 3, 4};
  for (int i = 0; i < 4; ++i) {
    const Utf8Char c = decode_utf8(text, starts[i]);
    EXPECT_TRUE(c.valid) << i;
    EXPECT_EQ(c.code, codes[i]) << i;
    EXPECT_EQ(c.length, lengths[i]) << i;
  }
}

TEST(Utf8, LenientRulesReadOverlongFormsAsTheirCharacter) {
  const Utf8Char strict = decode_utf8("\xC0\xA0", 0, Utf8Rules::Strict);
  EXPECT_FALSE(strict.valid);
  EXPECT_EQ(strict.length, 1u);
  const Utf8Char lenient = decode_utf8("\xC0\xA0", 0, Utf8Rules::Lenient);
  EXPECT_TRUE(lenient.valid);
  EXPECT_EQ(lenient.code, 0x20u);
  EXPECT_EQ(lenient.length, 2u);
  // Cut short or broken sequences are one unit under either rule set.
  EXPECT_FALSE(decode_utf8("\xE2\x82", 0, Utf8Rules::Lenient).valid);
  EXPECT_EQ(decode_utf8("\xE2\x82", 0, Utf8Rules::Lenient).length, 1u);
  EXPECT_EQ(decode_utf8("\xE2\x82", 0, Utf8Rules::Strict).length, 2u);
  // Trimming reads characters leniently.
  EXPECT_EQ(trim_unicode_white_space("\xC0\xA0x\xE0\x80\xA0"), "x");
}

TEST(Utf8LossyTest, InvalidSequencesBecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + fffd + "b"},
      {"\xE2\x82", fffd},                       // truncated three-byte sequence: one replacement
      {"\xE2\x82" "A", fffd + "A"},
      {"\xED\xA0\x80", fffd + fffd + fffd},     // surrogate: each byte on its own
      {"\xC0\xAF", fffd + fffd},                // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

}  // namespace
}  // namespace lumenfold
