// A lossless editor for JSON with comments.
//
// The parser is lenient (comments, trailing commas, single-quoted strings, bare
// member names, hexadecimal numbers, leading or trailing decimal points, a unary
// plus, Infinity and NaN) and keeps the document's text as it was read: the tree
// only records where every value lies in that text. Edits splice new text into
// the document and parse it again, so every byte outside the changed member stays
// exactly as it was, comments and layout included.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace lumenfold::jsonc {

// Objects and arrays nested deeper than this are refused.
inline constexpr int kMaxDepth = 128;

enum class Kind { Object, Array, String, Number, True, False, Null };

struct Member;

struct Node {
  Kind kind = Kind::Null;
  std::size_t start = 0;  // byte range of the value's own text
  std::size_t end = 0;
  std::vector<Member> members;  // objects, in text order
  std::vector<Node> items;      // arrays, in text order
  std::string string_value;     // strings, escapes decoded
};

struct Member {
  std::string name;  // decoded, whichever way it was quoted
  std::size_t name_start = 0;
  Node value;
  std::optional<std::size_t> comma;  // offset of the comma that follows the value
};

struct ParseError {
  std::string problem;
  std::size_t line = 1;    // 1-based
  std::size_t column = 1;  // 1-based, in characters
  // "{problem} on line {line} column {column}"
  std::string description() const;
};

struct Document {
  std::string text;
  std::optional<Node> root;  // none when the text holds no value (blank or comments only)
};

// Parses UTF-8 text; the document keeps the text unchanged.
Result<Document, ParseError> parse(std::string text);

// The first member of that decoded name, or none. `object` must be an object.
const Member* find_member(const Node& object, std::string_view name);

// Member names leading from the root object to an object.
using Path = std::vector<std::string>;

// Gives the object at `path` a member `name` holding `value`: an existing member
// (the first of the name) keeps its place and written name and gets the new value
// in place of its old one; otherwise the member is appended at the end of the object.
Result<void> set_member(Document& doc, const Path& path, std::string_view name,
                        const nlohmann::ordered_json& value);

// Removes the first member `name` of the object at `path`, keeping the remaining
// members validly separated. False when there is no such member (nothing changed).
Result<bool> remove_member(Document& doc, const Path& path, std::string_view name);

// White space as Unicode counts it: the byte length of the character at `pos`
// when it is white space, else 0.
std::size_t space_length(std::string_view text, std::size_t pos);
// The text without Unicode white space at either end.
std::string_view trim_space(std::string_view text);

}  // namespace lumenfold::jsonc
