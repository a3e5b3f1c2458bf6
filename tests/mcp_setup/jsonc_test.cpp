/*
 * Checks a lenient JSON parser and the in-place edits made to its text. The parse tests look at
 * the node tree, at byte ranges into the kept text, or at the exact wording and position of the
 * first error. The edit tests parse a literal, hand the Document to set_member or remove_member,
 * and compare doc.text byte for byte, because comments, line endings and layout outside the
 * changed member have to survive.
 */
#include "mcp_setup/jsonc.h"

#include <gtest/gtest.h>

#include <string>

namespace lumenfold::jsonc {
namespace {

using json = nlohmann::ordered_json;

// Uses EXPECT, since gtest's fatal ASSERT macros work only in functions that return void. On bad
// text the failure is recorded and the test goes on with a default Document, so a test that isn't
// sure of its text should check root before following it.
Document parsed(const std::string& text) {
  auto doc = parse(text);
  EXPECT_TRUE(doc.ok()) << text << ": " << (doc.ok() ? "" : doc.error().description());
  return doc.ok() ? std::move(doc.value()) : Document{};
}

TEST(JsoncParse, AcceptsTheLenientForms) {
  // Backslashes are doubled so that the parser, not the C++ compiler, sees the escapes. The last
  // value holds a backslash before a real line feed, a line continuation that adds nothing to the
  // string.
  const std::string text =
      "// leading comment\n"
      "{\n"
      "  /* block */ bare_name: 'single \\'quoted\\'',\n"
      "  'quoted name': \"double\\u00e9\\x41\",\n"
      "  numbers: [0x1F, .5, 5., +1, -2e3, Infinity, -Infinity, NaN,],\n"
      "  words: [true, false, null],\n"
      "  \"continued\": 'a\\\nb',\n"
      "}\n";
  Document doc = parsed(text);
  ASSERT_TRUE(doc.root);
  EXPECT_EQ(doc.text, text);
  ASSERT_EQ(doc.root->kind, Kind::Object);
  ASSERT_EQ(doc.root->members.size(), 5u);
  EXPECT_EQ(find_member(*doc.root, "bare_name")->value.string_value, "single 'quoted'");
  EXPECT_EQ(find_member(*doc.root, "quoted name")->value.string_value, "double\xC3\xA9" "A");
  // Eight numbers are listed; the trailing comma must not add a ninth item.
  EXPECT_EQ(find_member(*doc.root, "numbers")->value.items.size(), 8u);
  EXPECT_EQ(find_member(*doc.root, "continued")->value.string_value, "ab");
  const Node& words = find_member(*doc.root, "words")->value;
  EXPECT_EQ(words.items[0].kind, Kind::True);
  EXPECT_EQ(words.items[2].kind, Kind::Null);
  // Byte ranges point into the kept text.
  const Member& quoted = doc.root->members[1];
  // The end is one past the last byte, and the range takes in the quotes and the escapes as
  // written, not the decoded value.
  EXPECT_EQ(doc.text.substr(quoted.value.start, quoted.value.end - quoted.value.start), "\"double\\u00e9\\x41\"");
}

TEST(JsoncParse, FirstMemberOfANameWinsWhicheverWayItIsQuoted) {
  Document doc = parsed("{x: 1, 'x': 2, \"x\": 3, \"\\u0078\": 4}");
  ASSERT_EQ(doc.root->members.size(), 4u);
  for (const auto& member : doc.root->members) EXPECT_EQ(member.name, "x");
  EXPECT_EQ(find_member(*doc.root, "x"), &doc.root->members[0]);
}

TEST(JsoncParse, BlankOrCommentOnlyTextHasNoRoot) {
  // Such text parses without an error, so a caller has to check root as well as ok().
  for (const char* text : {"", "  \n", "// only a comment\n", "/* a */ /* b */"}) {
    Document doc = parsed(text);
    EXPECT_FALSE(doc.root) << text;
  }
}

TEST(JsoncParse, ReportsTheFirstProblemWithLineAndColumn) {
  // Columns start at 1. Input that ends too early is reported one past its last character: `{`
  // gives column 2. An unterminated string or comment is reported where it opens, while a missing
  // hex digit is reported where the digit should have been.
  struct Case {
    const char* text;
    const char* description;
  } cases[] = {
      {"{", "Unterminated object on line 1 column 2"},
      {"{\"a\": 1", "Unterminated object on line 1 column 8"},
      {"[1, 2", "Unterminated array on line 1 column 6"},
      {"{\"a\" 1}", "Expected colon after the string or word in object property on line 1 column 6"},
      {"{\"a\": }", "Expected value after colon in object property on line 1 column 7"},
      {"{\"a\": 1 \"b\": 2}", "Expected comma on line 1 column 9"},
      {"[1 2]", "Expected comma on line 1 column 4"},
      {"{1: 2}", "Expected string for object property on line 1 column 2"},
      {"{,}", "Unexpected comma on line 1 column 2"},
      {"[,]", "Unexpected comma on line 1 column 2"},
      {"}", "Unexpected close brace on line 1 column 1"},
      {"[}", "Unexpected close brace on line 1 column 2"},
      {"]", "Unexpected close bracket on line 1 column 1"},
      {":", "Unexpected colon on line 1 column 1"},
      {"{} {}", "Text cannot contain more than one JSON value on line 1 column 4"},
      {"{\"a\": yes}", "Unexpected word on line 1 column 7"},
      {"[-x]", "Expected digit following negative sign on line 1 column 3"},
      {"[1e]", "Expected plus, minus, or digit in number literal on line 1 column 4"},
      {"[1e+]", "Expected digit on line 1 column 5"},
      {"[0x]", "Expected digit on line 1 column 4"},
      {"\n\n  /* open", "Unterminated comment block on line 3 column 3"},
      {"{\"a\": \"open", "Unterminated string literal on line 1 column 7"},
      {"[\"line\nbreak\"]", "Unterminated string literal on line 1 column 2"},
      {"[\"\\q\"]", "Invalid escape in double quote string on line 1 column 3"},
      {"['\\q']", "Invalid escape in single quote string on line 1 column 3"},
      {"[\"\\u12\"]", "Expected four hex digits on line 1 column 7"},
      {"[\"\\x4\"]", "Expected two hex digits on line 1 column 6"},
      {"[\"\\uD800\"]", "Invalid unicode escape sequence. '\\uD800' is not a valid UTF8 character on line 1 column 3"},
      {"[@]", "Unexpected token on line 1 column 2"},
      // Columns count characters, not bytes.
      {"[\"\xC3\xA9\xC3\xA9\" 1]", "Expected comma on line 1 column 7"},
  };
  for (const auto& c : cases) {
    // Calls parse directly, because the helper above would record the expected error as a failure.
    auto doc = parse(c.text);
    ASSERT_FALSE(doc.ok()) << c.text;
    EXPECT_EQ(doc.error().description(), c.description) << c.text;
  }
}

TEST(JsoncParse, LimitsNesting) {
  // Exactly kMaxDepth open arrays are still accepted; the limit is inclusive.
  std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(ok).ok());
  std::string deep = std::string(100000, '[');
  auto doc = parse(deep);
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().problem, "Maximum nesting depth exceeded");
  // The column shows that parsing stopped at the first bracket over the limit and didn't run
  // through all 100000.
  EXPECT_EQ(doc.error().column, static_cast<std::size_t>(kMaxDepth) + 1);
}

TEST(JsoncParse, TrimsUnicodeWhiteSpace) {
  // The no-break space and the ideographic space at the ends go, but the spaces between x and y
  // stay.
  EXPECT_EQ(trim_space("\xC2\xA0\t x y \xE3\x80\x80\r\n"), "x y");
  EXPECT_EQ(trim_space("\xE2\x80\xA9"), "");
  // This letter ends in the byte A9, as does the paragraph separator above, so trimming by single
  // bytes would damage it.
  EXPECT_EQ(trim_space("\xC3\xA9"), "\xC3\xA9");
}

// The path lists the member names that lead from the root to the object being changed; an empty
// path means the root itself.
struct SetCase {
  const char* name;
  std::string before;
  Path path;
  std::string member;
  json value;
  std::string after;
};

TEST(JsoncEdit, SetMemberChangesOnlyTheMembersBytes) {
  // An added comma goes right after the old last value, since behind `// one` it would become part
  // of the comment. The indent step is taken from the file: with "s" at four spaces the new member
  // lands at eight, and the single space before `* note` is ignored. A file with no indentation to
  // follow gets two spaces.
  const SetCase cases[] = {
      {"append keeps a trailing line comment with its member",
       "{\n    // servers\n    \"a\": 1 // one\n}\n", {}, "b", 2,
       "{\n    // servers\n    \"a\": 1, // one\n    \"b\": 2\n}\n"},
      {"append to a one-line object", "{\"a\": 1}", {}, "b", 2, "{\"a\": 1,\n  \"b\": 2\n}"},
      {"append to an empty object", "{}", {}, "b", 2, "{\n  \"b\": 2\n}"},
      {"append to an empty object holding a comment", "{ /* none yet */ }", {}, "b", 2,
       "{\n  \"b\": 2 /* none yet */ }"},
      {"a trailing comma stays in style", "{\n  \"a\": 1,\n}", {}, "b", 2, "{\n  \"a\": 1,\n  \"b\": 2,\n}"},
      {"tabs and nested layout", "{\n\t\"a\": 1\n}", {}, "m",
       json{{"x", json{{"command", "c"}, {"args", json::array({"--mcp"})}}}},
       "{\n\t\"a\": 1,\n\t\"m\": {\n\t\t\"x\": {\n\t\t\t\"command\": \"c\",\n\t\t\t\"args\": [\"--mcp\"]\n\t\t}\n\t}\n}"},
      {"four-space files get four-space inserts", "{\n    \"s\": {\n    }\n}", {"s"}, "b", json{{"k", true}},
       "{\n    \"s\": {\n        \"b\": {\n            \"k\": true\n        }\n    }\n}"},
      {"comment lines do not set the step", "/*\n * note\n */\n{\n    \"s\": {}\n}", {"s"}, "b", 1,
       "/*\n * note\n */\n{\n    \"s\": {\n        \"b\": 1\n    }\n}"},
      {"replace in place keeps place, name and neighbours",
       "{\n  lumenfold: \"old\", // keep\n  \"z\": 0\n}", {}, "lumenfold", json{{"command", "c"}},
       "{\n  lumenfold: {\n    \"command\": \"c\"\n  }, // keep\n  \"z\": 0\n}"},
      {"CRLF files get CRLF inserts", "{\r\n  \"a\": 1\r\n}\r\n", {}, "b", 2, "{\r\n  \"a\": 1,\r\n  \"b\": 2\r\n}\r\n"},
      {"arrays of objects spread over lines", "{}", {}, "a", json::array({json{{"k", 1}}, 2}),
       "{\n  \"a\": [\n    {\n      \"k\": 1\n    },\n    2\n  ]\n}"},
  };
  for (const auto& c : cases) {
    Document doc = parsed(c.before);
    auto result = set_member(doc, c.path, c.member, c.value);
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
    EXPECT_EQ(doc.text, c.after) << c.name;
    // The tree has to be there after the edit, not just the new text.
    ASSERT_TRUE(doc.root) << c.name;
  }
}

TEST(JsoncEdit, RemoveMemberLeavesTheRestValid) {
  // A member goes together with one comma. If it has its own, that one is cut; a last member
  // without one takes the comma before it, so `{"a": 1, "lumenfold": 2}` becomes `{"a": 1}`. With
  // two members of the name, only the first goes.
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"middle member", "{\n  \"a\": 1,\n  \"lumenfold\": {\n    \"x\": 1\n  },\n  \"b\": 2\n}",
       "{\n  \"a\": 1,\n  \"b\": 2\n}"},
      {"last member takes its predecessor's comma", "{\n  \"a\": 1,\n  \"lumenfold\": 2\n}\n", "{\n  \"a\": 1\n}\n"},
      {"only member", "{\n  \"lumenfold\": 2\n}", "{\n}"},
      {"one-line first", "{\"lumenfold\": 1, \"a\": 2}", "{\"a\": 2}"},
      {"one-line last", "{\"a\": 1, \"lumenfold\": 2}", "{\"a\": 1}"},
      {"a comment before it stays", "{\n  \"a\": 1, // about a\n  \"lumenfold\": 2\n}",
       "{\n  \"a\": 1 // about a\n}"},
      {"trailing comma style", "{\n  \"a\": 1,\n  \"lumenfold\": 2,\n}", "{\n  \"a\": 1,\n}"},
      {"CRLF lines", "{\r\n  \"lumenfold\": 1,\r\n  \"a\": 2\r\n}", "{\r\n  \"a\": 2\r\n}"},
      {"first of two of the name", "{\"lumenfold\": 1, \"lumenfold\": 2}", "{\"lumenfold\": 2}"},
  };
  for (const auto& c : cases) {
    Document doc = parsed(c.before);
    auto removed = remove_member(doc, {}, "lumenfold");
    ASSERT_TRUE(removed.ok()) << c.name << ": " << removed.error();
    EXPECT_TRUE(removed.value()) << c.name;
    EXPECT_EQ(doc.text, c.after) << c.name;
  }
}

TEST(JsoncEdit, RemovingAMissingMemberChangesNothing) {
  Document doc = parsed("{\"a\": {\"b\": 1}} // end");
  auto removed = remove_member(doc, {"a"}, "lumenfold");
  ASSERT_TRUE(removed.ok());
  // A missing member is a success with the value false, which lets a caller skip writing the file.
  EXPECT_FALSE(removed.value());
  EXPECT_EQ(doc.text, "{\"a\": {\"b\": 1}} // end");
}

TEST(JsoncEdit, RefusesAPathThatIsNotAnObject) {
  Document doc = parsed("{\"a\": []}");
  // Unlike a missing member, a path that leads to an array or to nothing is an error.
  EXPECT_FALSE(set_member(doc, {"a"}, "b", 1).ok());
  EXPECT_FALSE(remove_member(doc, {"missing"}, "b").ok());
  Document array = parsed("[1]");
  EXPECT_FALSE(set_member(array, {}, "b", 1).ok());
}

}  // namespace
}  // namespace lumenfold::jsonc
