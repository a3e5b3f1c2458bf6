// The editor of JSON with comments: a lenient parser that records where each value
// lies, and member edits spliced into the text.
#include "mcp_setup/jsonc.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "common/utf8.h"

namespace lumenfold::jsonc {

namespace {

using json = nlohmann::ordered_json;

// The cast matters because a byte from 0x80 up may be negative as a plain char, and passing a
// negative value to the character functions is undefined.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Expects a character that is_hex has accepted; anything else would fall through to the uppercase
// branch and give a meaningless number.
unsigned hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}


// A character that may appear in a bare member name or word.
bool is_word_byte(char c) {
  // All bytes from 0x80 up count, so names in UTF-8 pass without being decoded. Non-ASCII white
  // space passes too, which is why bare_name also asks space_length.
  auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
}

// Thrown anywhere inside Parser and caught only in parse, which turns the byte offset `at` into a
// line and column.
struct Failed {
  const char* problem;
  std::size_t at;
  std::string detail;  // replaces "{}" in the problem when set
};

// A recursive-descent parser for one pass over one text. Each token routine starts with pos_ on
// the first byte of its token and leaves it just past the last one, so a node's start and end are
// simply pos_ before and after. Errors leave by throwing Failed, with pos_ and depth_ left as they
// stand, so a parser is not reused after one.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::optional<Node> document() {
    skip_trivia();
    // Blank text or comments alone give no root instead of an error.
    if (pos_ >= s_.size()) return std::nullopt;
    Node root = value();
    skip_trivia();
    if (pos_ < s_.size()) throw Failed{"Text cannot contain more than one JSON value", pos_, {}};
    return root;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  // The number of objects and arrays open at pos_; enter raises it and the normal exits of object
  // and array lower it.
  int depth_ = 0;

  bool at_end() const { return pos_ >= s_.size(); }
  // Yields a NUL past the end, so callers may look ahead without a bounds check. A NUL byte in the
  // text looks the same, hence the separate at_end tests where the end matters.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }

  // White space and comments between tokens.
  void skip_trivia() {
    while (!at_end()) {
      // A byte-order mark counts as space here, so a leading one is skipped with the rest.
      if (std::size_t n = space_length(s_, pos_)) {
        pos_ += n;
      } else if (peek() == '/' && peek(1) == '/') {
        while (!at_end() && peek() != '\n' && peek() != '\r') ++pos_;
      } else if (peek() == '/' && peek(1) == '*') {
        std::size_t close = s_.find("*/", pos_ + 2);
        if (close == std::string_view::npos) throw Failed{"Unterminated comment block", pos_, {}};
        pos_ = close + 2;
      } else {
        return;
      }
    }
  }

  // Names a stray punctuation mark precisely when pos_ is on one; otherwise the caller's message
  // is used.
  [[noreturn]] void unexpected(const char* fallback) {
    switch (peek()) {
      case '}': throw Failed{"Unexpected close brace", pos_, {}};
      case ']': throw Failed{"Unexpected close bracket", pos_, {}};
      case ':': throw Failed{"Unexpected colon", pos_, {}};
      case ',': throw Failed{"Unexpected comma", pos_, {}};
      default: throw Failed{fallback, pos_, {}};
    }
  }

  // Chooses the routine from the first byte alone. Digits must be tested before word bytes,
  // because is_word_byte accepts digits as well.
  Node value() {
    char c = peek();
    if (c == '{') return object();
    if (c == '[') return array();
    if (c == '"' || c == '\'') {
      Node node;
      node.kind = Kind::String;
      node.start = pos_;
      node.string_value = string();
      node.end = pos_;
      return node;
    }
    if (is_digit(c) || c == '-' || c == '+' || c == '.') return number();
    if (is_word_byte(c)) return word();
    // skip_trivia has already consumed real comments, so a slash here begins neither comment form.
    if (c == '/') throw Failed{"Unexpected token", pos_, {}};
    unexpected("Unexpected token");
  }

  void enter() {
    // The outermost container makes depth_ 1, so 128 nested levels pass and the 129th throws. This
    // bounds the recursion through value, and with it later walks over the tree.
    if (++depth_ > kMaxDepth) throw Failed{"Maximum nesting depth exceeded", pos_, {}};
  }

  Node object() {
    enter();
    Node node;
    node.kind = Kind::Object;
    node.start = pos_++;
    for (;;) {
      skip_trivia();
      if (at_end()) throw Failed{"Unterminated object", pos_, {}};
      // Tested at the top of each round, so both an empty object and a comma before the closing
      // brace are accepted.
      if (peek() == '}') break;
      Member member;
      member.name_start = pos_;
      char c = peek();
      if (c == '"' || c == '\'') {
        member.name = string();
      } else if (is_word_byte(c) && !is_digit(c)) {
        member.name = std::string(bare_name());
      } else {
        unexpected("Expected string for object property");
      }
      skip_trivia();
      if (at_end()) throw Failed{"Unterminated object", pos_, {}};
      if (peek() != ':') throw Failed{"Expected colon after the string or word in object property", pos_, {}};
      ++pos_;
      skip_trivia();
      if (at_end()) throw Failed{"Unterminated object", pos_, {}};
      // Checked before value() so that `{"a":}` reports the missing value, not an unexpected
      // brace.
      if (peek() == '}' || peek() == ',') throw Failed{"Expected value after colon in object property", pos_, {}};
      member.value = value();
      skip_trivia();
      // The comma's offset is kept because removing or appending a member has to edit that very
      // byte; comments may lie between it and the value.
      if (peek() == ',') member.comma = pos_++;
      node.members.push_back(std::move(member));
      // Another member can only follow a comma, so every member except possibly the last has
      // `comma` set. remove_member dereferences the predecessor's comma on the strength of this.
      if (node.members.back().comma) continue;
      skip_trivia();
      if (at_end()) throw Failed{"Unterminated object", pos_, {}};
      if (peek() != '}') throw Failed{"Expected comma", pos_, {}};
    }
    node.end = ++pos_;
    --depth_;
    return node;
  }

  Node array() {
    enter();
    Node node;
    node.kind = Kind::Array;
    node.start = pos_++;
    for (;;) {
      skip_trivia();
      if (at_end()) throw Failed{"Unterminated array", pos_, {}};
      if (peek() == ']') break;
      node.items.push_back(value());
      skip_trivia();
      if (at_end()) throw Failed{"Unterminated array", pos_, {}};
      // Unlike in objects, the comma's offset is not kept: edits address object members only. In
      // `[1,,2]` the second comma reaches value() and is refused there.
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() != ']') throw Failed{"Expected comma", pos_, {}};
    }
    node.end = ++pos_;
    --depth_;
    return node;
  }

  // A view into the text, which outlives the parser.
  std::string_view bare_name() {
    std::size_t start = pos_;
    while (!at_end() && is_word_byte(peek()) && space_length(s_, pos_) == 0) ++pos_;
    return s_.substr(start, pos_ - start);
  }

  Node word() {
    Node node;
    node.start = pos_;
    // The whole run of word bytes is read before comparing, so `nullable` is an unexpected word
    // and not null with leftovers.
    std::string_view w = bare_name();
    node.end = pos_;
    if (w == "true") node.kind = Kind::True;
    else if (w == "false") node.kind = Kind::False;
    else if (w == "null") node.kind = Kind::Null;
    else if (w == "Infinity" || w == "NaN") node.kind = Kind::Number;
    else throw Failed{"Unexpected word", node.start, {}};
    return node;
  }

  // Moves pos_ over a run of digits and returns its length; zero is not an error here, and the
  // callers decide what it means.
  std::size_t digits(bool hex) {
    std::size_t start = pos_;
    while (!at_end() && (hex ? is_hex(peek()) : is_digit(peek()))) ++pos_;
    return pos_ - start;
  }

  // Checks the form and records the range only; the numeric value is never computed, so a number
  // of any size or precision stays as written.
  Node number() {
    Node node;
    node.kind = Kind::Number;
    node.start = pos_;
    if (peek() == '-' || peek() == '+') {
      bool minus = peek() == '-';
      ++pos_;
      if (s_.substr(pos_, 8) == "Infinity" || s_.substr(pos_, 3) == "NaN") {
        // Only the first letter is needed to tell the two words apart, since one of them has just
        // matched.
        pos_ += peek() == 'I' ? 8 : 3;
        node.end = pos_;
        return node;
      }
      if (!is_digit(peek()) && peek() != '.')
        throw Failed{minus ? "Expected digit following negative sign" : "Expected digit", pos_, {}};
    }
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
      pos_ += 2;
      if (digits(true) == 0) throw Failed{"Expected digit", pos_, {}};
      node.end = pos_;
      return node;
    }
    // Digits before and after the point are added up, so `.5` and `5.` each count one and pass,
    // while a lone `.` counts none and fails.
    std::size_t count = digits(false);
    if (peek() == '.') {
      ++pos_;
      count += digits(false);
    }
    if (count == 0) throw Failed{"Expected digit", pos_, {}};
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') {
        ++pos_;
        if (digits(false) == 0) throw Failed{"Expected digit", pos_, {}};
      } else if (digits(false) == 0) {
        throw Failed{"Expected plus, minus, or digit in number literal", pos_, {}};
      }
    }
    node.end = pos_;
    return node;
  }

  // Reads exactly `count` digits, each shifting the value by four bits: `00e9` gives 0xE9. The
  // callers pass 2 or 4, so 32 bits cannot overflow.
  std::uint32_t hex_digits(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      if (!is_hex(peek())) throw Failed{count == 4 ? "Expected four hex digits" : "Expected two hex digits", pos_, {}};
      value = value * 16 + hex_value(peek());
      ++pos_;
    }
    return value;
  }

  // A quoted string; leaves pos_ after the closing quote.
  std::string string() {
    const char quote = peek();
    // The opening quote's offset is kept so that an unterminated string is reported where it
    // began, not at the line's end.
    const std::size_t start = pos_++;
    std::string out;
    for (;;) {
      if (at_end() || peek() == '\n' || peek() == '\r') throw Failed{"Unterminated string literal", start, {}};
      char c = s_[pos_++];
      if (c == quote) return out;
      if (c != '\\') {
        // Copying byte by byte keeps UTF-8 intact, because no byte of a multi-byte character
        // equals a quote, a backslash or a line break.
        out += c;
        continue;
      }
      escape(out, quote);
    }
  }

  // Called with pos_ just past the backslash. It appends the decoded character, or nothing for a
  // line continuation; `quote` only selects the error message.
  void escape(std::string& out, char quote) {
    const std::size_t at = pos_ - 1;
    if (at_end()) throw Failed{"Unterminated string literal", at, {}};
    char c = s_[pos_++];
    switch (c) {
      case '"': case '\'': case '\\': case '/': out += c; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'v': out += '\v'; return;
      case '\n': return;  // line continuation
      case '\r':
        // A CRLF is one line break; leaving the line feed behind would make string() report an
        // unterminated literal.
        if (peek() == '\n') ++pos_;
        return;
      case '0':
        // `\0` stands for NUL only when no digit follows; `\01` falls out of the switch and is
        // refused.
        if (!is_digit(peek())) {
          out += '\0';
          return;
        }
        break;
      // The two digits are passed on as a code point, not copied as a raw byte.
      case 'x': append_utf8(out, hex_digits(2)); return;
      case 'u': unicode_escape(out, at); return;
      default:
        // U+2028 and U+2029 continue the line like a line feed.
        if (c == '\xE2' && peek() == '\x80' && (peek(1) == '\xA8' || peek(1) == '\xA9')) {
          pos_ += 2;
          return;
        }
        break;
    }
    throw Failed{quote == '"' ? "Invalid escape in double quote string" : "Invalid escape in single quote string", at, {}};
  }

  void unicode_escape(std::string& out, std::size_t at) {
    std::uint32_t cp = hex_digits(4);
    if (cp >= 0xD800 && cp <= 0xDBFF && peek() == '\\' && peek(1) == 'u') {
      std::size_t save = pos_;
      pos_ += 2;
      std::uint32_t low = hex_digits(4);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
        return;
      }
      pos_ = save;
    }
    if (cp >= 0xD800 && cp <= 0xDFFF)
      throw Failed{"Invalid unicode escape sequence. '{}' is not a valid UTF8 character", at,
                   std::string(s_.substr(at, 6))};
    append_utf8(out, cp);
  }
};

// ---- Positions and layout of the existing text ----

std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t at) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < at && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return {line, column};
}

// Stops after either a line feed or a carriage return, so it works for any of the usual line
// endings.
std::size_t line_start(std::string_view text, std::size_t pos) {
  while (pos > 0 && text[pos - 1] != '\n' && text[pos - 1] != '\r') --pos;
  return pos;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The spaces and tabs that begin the line holding `pos`.
std::string line_indent(std::string_view text, std::size_t pos) {
  std::size_t start = line_start(text, pos), end = start;
  while (end < text.size() && is_blank(text[end])) ++end;
  return std::string(text.substr(start, end - start));
}

// Whether only spaces and tabs stand between the start of its line and `pos`.
bool starts_line(std::string_view text, std::size_t pos) {
  for (std::size_t i = line_start(text, pos); i < pos; ++i)
    if (!is_blank(text[i])) return false;
  return true;
}

// The indentation step the file uses: the first place where a member or element
// on a line of its own is indented deeper than the line that opens its container.
std::optional<std::string> step_below(std::string_view text, const Node& node) {
  // The comparison is with the indentation of the line that opens the container, wherever on that
  // line the brace stands.
  const std::string outer = line_indent(text, node.start);
  auto deeper = [&](std::size_t pos) -> std::optional<std::string> {
    if (!starts_line(text, pos)) return std::nullopt;
    std::string inner = line_indent(text, pos);
    // The inner indentation must begin with the outer one, so that a mix of tabs and spaces gives
    // no false step. An outer of 2 spaces and an inner of 6 yield a step of 4.
    if (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0) return inner.substr(outer.size());
    return std::nullopt;
  };
  for (const auto& member : node.members) {
    if (auto step = deeper(member.name_start)) return step;
    if (auto step = step_below(text, member.value)) return step;
  }
  for (const auto& item : node.items) {
    if (auto step = deeper(item.start)) return step;
    if (auto step = step_below(text, item)) return step;
  }
  return std::nullopt;
}

std::string indent_step(const Document& doc) {
  if (doc.root)
    if (auto step = step_below(doc.text, *doc.root)) return *step;
  // Two spaces serve when no member or element shows a step, as in a file written on one line.
  return "  ";
}

// The first line feed decides for the whole file; text without one gets a plain "\n".
std::string newline_style(std::string_view text) {
  std::size_t lf = text.find('\n');
  return lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r' ? "\r\n" : "\n";
}

// The layout taken from the existing text before an edit, so that new lines match it: one
// indentation step and the line ending.
struct Layout {
  std::string step;
  std::string nl;
};

// Compact output with non-ASCII characters left as they are. Invalid UTF-8 is replaced instead of
// making dump throw. It also quotes and escapes member names.
std::string scalar_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool is_container_with_members(const json& value) {
  return (value.is_object() || value.is_array()) && !value.empty();
}

// New text for a value whose first line starts at `indent`.
std::string render(const json& value, const std::string& indent, const Layout& layout) {
  // The first line gets no indentation of its own because the caller puts it after a name or an
  // inner indent. With an empty indent and a two-space step, {"a":[1,2]} becomes "{", then `  "a":
  // [1, 2]`, then "}".
  const std::string inner = indent + layout.step;
  if (value.is_object()) {
    if (value.empty()) return "{}";
    std::string out = "{" + layout.nl;
    std::size_t i = 0;
    for (const auto& [key, member] : value.items()) {
      out += inner + scalar_text(json(key)) + ": " + render(member, inner, layout);
      out += (++i < value.size() ? "," : "") + layout.nl;
    }
    return out + indent + "}";
  }
  if (value.is_array()) {
    // An array stays on one line unless some element is a non-empty object or array; empty ones do
    // not break it up.
    bool one_line = std::none_of(value.begin(), value.end(), is_container_with_members);
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (one_line) {
        out += (i ? ", " : "") + render(value[i], indent, layout);
      } else {
        out += layout.nl + inner + render(value[i], inner, layout) + (i + 1 < value.size() ? "," : "");
      }
    }
    return out + (one_line || value.empty() ? "]" : layout.nl + indent + "]");
  }
  return scalar_text(value);
}

// ---- Edits ----

struct Splice {
  // Replaces the bytes from start up to, but not including, end. Equal offsets insert, and an
  // empty text deletes. Offsets refer to the text before the edit.
  std::size_t start;
  std::size_t end;
  std::string text;
};

// Applies splices that do not overlap, then parses the result again.
Result<void> apply(Document& doc, std::vector<Splice> splices) {
  // Working from the back of the text keeps the offsets of the splices still to come valid.
  std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.start > b.start; });
  std::string text = doc.text;
  for (const auto& s : splices) text.replace(s.start, s.end - s.start, s.text);
  // The copy is parsed before `doc` is touched, so a failure leaves the document as it was. On
  // success the whole tree is replaced, and pointers to old nodes and members are dead.
  auto parsed = parse(std::move(text));
  if (!parsed) return fail("the edited text no longer parses: " + parsed.error().description());
  doc = std::move(parsed.value());
  return {};
}

// Walks from the root by name; an empty path gives the root itself. Missing steps are an error and
// are not created. The pointer leads into doc.root, so it lasts only until the next successful
// apply.
Result<const Node*> object_at(const Document& doc, const Path& path) {
  if (!doc.root || doc.root->kind != Kind::Object) return fail("the document's root is not an object");
  const Node* node = &*doc.root;
  for (const auto& name : path) {
    const Member* member = find_member(*node, name);
    if (!member || member->value.kind != Kind::Object) return fail(fmt::format("`{}` is not an object", name));
    node = &member->value;
  }
  return node;
}

// Where text appended after the last member goes: past spaces and comments that
// end on the same line, so a comment stays with the member it annotates.
std::size_t end_of_member_line(std::string_view text, std::size_t pos) {
  for (;;) {
    while (pos < text.size() && is_blank(text[pos])) ++pos;
    if (text.substr(pos, 2) == "//") {
      while (pos < text.size() && text[pos] != '\n' && text[pos] != '\r') ++pos;
      return pos;
    }
    if (text.substr(pos, 2) == "/*") {
      std::size_t close = text.find("*/", pos + 2);
      std::string_view body = text.substr(pos, close - pos);
      // A block comment that runs over several lines is not taken as the member's own, so the
      // insertion point stays before it.
      if (body.find('\n') != std::string_view::npos || body.find('\r') != std::string_view::npos) return pos;
      pos = close + 2;
      continue;
    }
    return pos;
  }
}

// Builds the edits that add a member after the last one. `member_text_for` is the name already
// quoted and escaped.
std::vector<Splice> append_splices(const Document& doc, const Node& object, const std::string& member_text_for,
                                   const json& value, const Layout& layout) {
  std::string_view text = doc.text;
  const std::string outer = line_indent(text, object.start);
  std::string indent = outer + layout.step;
  // A last member on its own line sets the indentation, even where it differs from the file's
  // general step.
  if (!object.members.empty() && starts_line(text, object.members.back().name_start))
    indent = line_indent(text, object.members.back().name_start);
  const std::string member = member_text_for + ": " + render(value, indent, layout);
  // `end` is one past the closing brace, so this is the offset of the brace itself.
  const std::size_t close = object.end - 1;

  if (object.members.empty()) {
    std::string_view inside = text.substr(object.start + 1, close - object.start - 1);
    bool blank = std::all_of(inside.begin(), inside.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
    // Whatever white space stood between the braces is replaced, so `{ }` opens up with the member
    // on a line of its own.
    if (blank) return {{object.start + 1, close, layout.nl + indent + member + layout.nl + outer}};
    // Here the braces hold a comment, so the member goes right behind the opening brace and the
    // comment is kept after it.
    return {{object.start + 1, object.start + 1, layout.nl + indent + member}};
  }

  const Member& last = object.members.back();
  const bool trailing_comma = last.comma.has_value();
  std::size_t at = end_of_member_line(text, trailing_comma ? *last.comma + 1 : last.value.end);
  // A file that writes trailing commas keeps doing so: the new last member gets one too.
  std::string inserted = layout.nl + indent + member + (trailing_comma ? "," : "");
  // The closing brace stood on the last member's line; it moves to its own line at the indentation
  // of the opening line.
  if (at == close) inserted += layout.nl + outer;
  std::vector<Splice> splices{{at, at, inserted}};
  // The separating comma is a splice of its own because a comment may lie between the value and
  // the insertion point: `"a": 1 // note` becomes `"a": 1, // note`, with the new member on the
  // next line.
  if (!trailing_comma) splices.push_back({last.value.end, last.value.end, ","});
  return splices;
}

}  // namespace

std::string ParseError::description() const {
  return fmt::format("{} on line {} column {}", problem, line, column);
}

std::size_t space_length(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return 0;
  // Bytes past the end read as 0, so a character cut off by the end of the text matches nothing.
  auto b = [&](std::size_t i) { return pos + i < s.size() ? static_cast<unsigned char>(s[pos + i]) : 0u; };
  unsigned c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;                  // U+1680
  // The test up to 0x8A also lets through third bytes below 0x80, including the 0 for a missing
  // byte; the return below sorts those out.
  if (c == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return b(2) >= 0x80 ? 3 : 0;                                             // U+2000..200A, 2028, 2029, 202F
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;                  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;                  // U+3000
  if (c == 0xEF && b(1) == 0xBB && b(2) == 0xBF) return 3;                  // U+FEFF, a byte-order mark
  return 0;
}

std::string_view trim_space(std::string_view text) {
  std::size_t start = 0;
  while (std::size_t n = space_length(text, start)) start += n;
  std::size_t end = text.size();
  // Walk back character by character: find the start of the last character.
  while (end > start) {
    std::size_t ch = end - 1;
    while (ch > start && (static_cast<unsigned char>(text[ch]) & 0xC0) == 0x80) --ch;
    std::size_t n = space_length(text, ch);
    // The white-space character must reach exactly to `end`; otherwise the text's last character
    // is not space and the trimming stops.
    if (n == 0 || ch + n != end) break;
    end = ch;
  }
  return text.substr(start, end - start);
}

Result<Document, ParseError> parse(std::string text) {
  // The text is moved into the document first because the parser only views it. Nodes store
  // offsets, not pointers, so the tree stays right when the document is moved.
  Document doc{std::move(text), std::nullopt};
  try {
    Parser parser(doc.text);
    doc.root = parser.document();
  } catch (const Failed& failed) {
    auto [line, column] = line_and_column(doc.text, failed.at);
    std::string problem = failed.problem;
    // Only messages with a detail are run through the formatter; the others are used word for
    // word.
    if (!failed.detail.empty()) problem = fmt::format(fmt::runtime(problem), failed.detail);
    return fail(ParseError{problem, line, column});
  }
  return doc;
}

const Member* find_member(const Node& object, std::string_view name) {
  for (const auto& member : object.members)
    if (member.name == name) return &member;
  return nullptr;
}

Result<void> set_member(Document& doc, const Path& path, std::string_view name, const json& value) {
  auto object = object_at(doc, path);
  if (!object) return fail(object.error());
  const Layout layout{indent_step(doc), newline_style(doc.text)};
  if (const Member* member = find_member(**object, name)) {
    // Only the value's range is replaced, so the name, the comma and comments around them survive,
    // while comments inside the old value go with it. Further lines are indented from the line
    // that holds the name.
    std::string text = render(value, line_indent(doc.text, member->name_start), layout);
    return apply(doc, {{member->value.start, member->value.end, std::move(text)}});
  }
  return apply(doc, append_splices(doc, **object, scalar_text(json(std::string(name))), value, layout));
}

Result<bool> remove_member(Document& doc, const Path& path, std::string_view name) {
  auto found = object_at(doc, path);
  if (!found) return fail(found.error());
  const Node& object = **found;
  const Member* member = find_member(object, name);
  if (!member) return false;
  const std::string_view text = doc.text;
  // find_member returns a pointer into this same vector, so the difference is the member's index.
  const std::size_t index = static_cast<std::size_t>(member - object.members.data());
  const Member* previous = index > 0 ? &object.members[index - 1] : nullptr;

  std::vector<Splice> splices;
  std::size_t start = member->name_start;
  // The member's own comma goes with it. If it was a trailing comma, the predecessor's comma takes
  // over that role, which the parser accepts.
  std::size_t end = member->comma ? *member->comma + 1 : member->value.end;

  if (!member->comma && previous) {
    // The last member: its predecessor's comma goes too, with the white space up to
    // this member when nothing else lies between them.
    std::string_view gap = text.substr(*previous->comma + 1, start - *previous->comma - 1);
    bool plain = std::all_of(gap.begin(), gap.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
    if (plain) {
      // One cut from the predecessor's comma through the value: removing b from `{"a": 1, "b": 2}`
      // leaves `{"a": 1}`.
      auto applied = apply(doc, {{*previous->comma, end, ""}});
      if (!applied) return fail(applied.error());
      return true;
    }
    // A comment lies in the gap, so only the comma is cut here and the comment stays; the member
    // itself goes by the splice below.
    splices.push_back({*previous->comma, *previous->comma + 1, ""});
  }

  std::size_t after = end;
  while (after < text.size() && is_blank(text[after])) ++after;
  // False when a comment, another member or the closing brace follows on the line; then only the
  // member's own range is cut and what follows stays.
  bool line_ends = after == text.size() || text[after] == '\n' || text[after] == '\r';
  if (starts_line(text, start) && line_ends) {
    // The member had its own line(s): drop them whole.
    start = line_start(text, start);
    // Both bytes of a CRLF go together, so no stray line feed is left as an empty line.
    if (text.substr(after, 2) == "\r\n") after += 2;
    else if (after < text.size()) after += 1;
    end = after;
  } else if (member->comma) {
    // The blanks after the comma go as well, so removing a from `{"a": 1, "b": 2}` leaves `{"b":
    // 2}` without a gap.
    end = after;
  }
  splices.push_back({start, end, ""});
  auto applied = apply(doc, std::move(splices));
  if (!applied) return fail(applied.error());
  return true;
}

}  // namespace lumenfold::jsonc
