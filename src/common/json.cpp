// The strict JSON reader (one value, exact error positions and texts, a nesting
// limit) and the compact and pretty writers.
#include "common/json.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <unordered_map>

#include "common/utf8.h"

namespace lumenfold {

std::string JsonParseError::message() const {
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

// Reads by recursive descent: parse_value looks at the next byte and hands over to the reader for
// that kind, which calls back for nested values. `pos_` is the next unread byte and only moves
// forward. The first failure fills `error_` and returns false, which callers pass straight up, so
// nothing is read after a fault and no half-built value is handed out.
class StrictJsonReader {
 public:
  explicit StrictJsonReader(std::string_view text) : text_(text) {}

  Result<Json, JsonParseError> parse_document() {
    Json value;
    if (parse_value(value)) {
      skip_white_space();
      if (pos_ >= text_.size()) return value;
      fail_peek("trailing characters");
    }
    return fail(error_);
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }

  void skip_white_space() {
    while (!at_end()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // `position` counts the bytes up to and including the faulty one.
  bool fail_at(const char* description, size_t position) {
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < position; ++i)
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    error_ = {description, line, position - line_start};
    return false;
  }
  // A fault in the byte not yet consumed (or at the end of the text).
  bool fail_peek(const char* description) { return fail_at(description, std::min(pos_ + 1, text_.size())); }
  // A fault in the byte just consumed.
  bool fail_consumed(const char* description) { return fail_at(description, pos_); }

  bool parse_value(Json& out) {
    skip_white_space();
    if (at_end()) return fail_peek("EOF while parsing a value");
    switch (peek()) {
      case 'n':
        ++pos_;
        if (!expect_ident("ull")) return false;
        out = nullptr;
        return true;
      case 't':
        ++pos_;
        if (!expect_ident("rue")) return false;
        out = true;
        return true;
      case 'f':
        ++pos_;
        if (!expect_ident("alse")) return false;
        out = false;
        return true;
      case '"': {
        ++pos_;
        std::string text;
        if (!parse_string(text)) return false;
        out = std::move(text);
        return true;
      }
      case '[':
      case '{': {
        // The counter starts one above the limit, so kJsonMaxDepth arrays and objects may be open
        // at once: were the limit 2, it would start at 3 and the third bracket would bring it to
        // 0. This bounds the recursion and so the stack.
        if (--remaining_depth_ == 0) return fail_peek("recursion limit exceeded");
        bool is_array = peek() == '[';
        ++pos_;
        bool ok = is_array ? parse_array(out) : parse_object(out);
        // Given back on the way out, so that only nesting counts: "[[],[]]" is two deep, not
        // three.
        ++remaining_depth_;
        return ok;
      }
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number(out);
        return fail_peek("expected value");
    }
  }

  // Checks the letters after the first and not what follows them: "nullx" gives null here, and the
  // caller then fails on the x.
  bool expect_ident(const char* rest) {
    for (const char* c = rest; *c; ++c) {
      if (at_end()) return fail_consumed("EOF while parsing a value");
      if (text_[pos_++] != *c) return fail_consumed("expected ident");
    }
    return true;
  }

  bool is_digit_at(size_t i) const { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; }

  bool parse_number(Json& out) {
    const size_t start = pos_;
    bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end()) return fail_consumed("EOF while parsing a value");
    char first = text_[pos_++];
    if (first == '0') {
      if (is_digit_at(pos_)) return fail_peek("invalid number");
    } else if (first < '1' || first > '9') {
      return fail_consumed("invalid number");
    }
    while (is_digit_at(pos_)) ++pos_;
    const size_t integer_end = pos_;
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++pos_;
      if (!is_digit_at(pos_)) return fail_peek(at_end() ? "EOF while parsing a value" : "invalid number");
      while (is_digit_at(pos_)) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end()) return fail_consumed("EOF while parsing a value");
      if (!is_digit_at(pos_)) {
        ++pos_;
        return fail_consumed("invalid number");
      }
      while (is_digit_at(pos_)) ++pos_;
    }

    // Without a fraction or exponent the value stays exact where it fits: from 0 to 2^64-1 as
    // unsigned, from -2^63 to -1 as signed. Larger magnitudes go on to strtod and may be rounded.
    if (!is_float) {
      uint64_t magnitude = 0;
      bool overflow = false;
      for (size_t i = start + (negative ? 1 : 0); i < integer_end; ++i) {
        unsigned digit = text_[i] - '0';
        // Tests before multiplying, as the product would wrap. With 1844674407370955161 read so
        // far, a next digit 5 still fits (it makes UINT64_MAX), while a 6 overflows.
        if (magnitude > (UINT64_MAX - digit) / 10) {
          overflow = true;
          break;
        }
        magnitude = magnitude * 10 + digit;
      }
      if (!overflow) {
        if (!negative) {
          out = magnitude;
          return true;
        }
        // -0 and magnitudes beyond the signed range are floating-point values.
        if (magnitude != 0 && magnitude <= (uint64_t(1) << 63)) {
          // 2^63 has no positive int64_t to negate, so its negative is given directly.
          out = magnitude == (uint64_t(1) << 63) ? INT64_MIN : -int64_t(magnitude);
          return true;
        }
        if (magnitude == 0) {
          out = -0.0;
          return true;
        }
      }
    }
    // strtod needs a terminating null, which the view doesn't promise, hence the copy. 1e400 comes
    // back infinite and is refused; 1e-400 comes back as 0 and is accepted.
    std::string token(text_.substr(start, pos_ - start));
    errno = 0;
    double value = std::strtod(token.c_str(), nullptr);
    if (std::isinf(value)) return fail_consumed("number out of range");
    out = value;
    return true;
  }

  bool parse_hex4(uint32_t& code) {
    // With fewer than four bytes left the text's end is reported, whatever those bytes are, and
    // `pos_` moves there so that the error points at it.
    if (text_.size() - pos_ < 4) {
      pos_ = text_.size();
      return fail_consumed("EOF while parsing a string");
    }
    code = 0;
    bool valid = true;
    for (int k = 0; k < 4; ++k) {
      char c = text_[pos_ + k];
      int digit = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
      // The loop goes on after a bad digit: all four bytes are consumed, and the error's position
      // is that of the fourth.
      if (digit < 0) valid = false;
      code = (code << 4) | uint32_t(digit & 0xF);
    }
    pos_ += 4;
    if (!valid) return fail_consumed("invalid escape");
    return true;
  }

  bool parse_escape(std::string& out) {
    if (at_end()) return fail_consumed("EOF while parsing a string");
    char c = text_[pos_++];
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return fail_consumed("invalid escape");
    }
    uint32_t first = 0;
    if (!parse_hex4(first)) return false;
    // A low surrogate (DC00 to DFFF) can only be the second half of a pair. Below, anything
    // outside D800 to DBFF is a code point by itself.
    if (first >= 0xDC00 && first <= 0xDFFF) return fail_consumed("lone leading surrogate in hex escape");
    if (first < 0xD800 || first > 0xDBFF) {
      append_utf8(out, first);
      return true;
    }
    for (char expected : {'\\', 'u'}) {
      if (at_end()) return fail_consumed("EOF while parsing a string");
      if (text_[pos_++] != expected) return fail_consumed("unexpected end of hex escape");
    }
    uint32_t second = 0;
    if (!parse_hex4(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) return fail_consumed("lone leading surrogate in hex escape");
    // A pair of surrogates always names a code point up to U+10FFFF.
    append_utf8(out, 0x10000 + (((first - 0xD800) << 10) | (second - 0xDC00)));
    return true;
  }

  bool parse_string(std::string& out) {
    for (;;) {
      size_t run = pos_;
      while (run < text_.size()) {
        // Unsigned, so that the bytes of multi-byte UTF-8 characters, 0x80 and up, don't compare
        // as below 0x20.
        unsigned char c = text_[run];
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++run;
      }
      out.append(text_.substr(pos_, run - pos_));
      pos_ = run;
      if (at_end()) return fail_consumed("EOF while parsing a string");
      unsigned char c = text_[pos_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (!parse_escape(out)) return false;
        continue;
      }
      return fail_consumed("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  bool parse_array(Json& out) {
    out = Json::array();
    for (bool first = true;; first = false) {
      skip_white_space();
      if (at_end()) return fail_peek("EOF while parsing a list");
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      // A closing bracket right after a comma is caught here, as parse_value would only call it
      // "expected value".
      if (!first) {
        if (peek() != ',') return fail_peek("expected `,` or `]`");
        ++pos_;
        skip_white_space();
        if (at_end()) return fail_peek("EOF while parsing a value");
        if (peek() == ']') return fail_peek("trailing comma");
      }
      Json element;
      if (!parse_value(element)) return false;
      out.push_back(std::move(element));
    }
  }

  bool parse_object(Json& out) {
    out = Json::object();
    // Appending to the object's underlying container skips a search for the key; `index` does that
    // instead, mapping each key to its place.
    auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
    std::unordered_map<std::string, size_t> index;  // a later duplicate replaces the value in place
    for (bool first = true;; first = false) {
      skip_white_space();
      if (at_end()) return fail_peek("EOF while parsing an object");
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      if (!first) {
        if (peek() != ',') return fail_peek("expected `,` or `}`");
        ++pos_;
        skip_white_space();
        if (at_end()) return fail_peek("EOF while parsing a value");
      }
      // Reached only after a comma: a brace closing an empty object or following a value has
      // returned above.
      if (peek() == '}') return fail_peek("trailing comma");
      if (peek() != '"') return fail_peek("key must be a string");
      ++pos_;
      std::string key;
      if (!parse_string(key)) return false;
      skip_white_space();
      if (at_end()) return fail_peek("EOF while parsing an object");
      if (peek() != ':') return fail_peek("expected `:`");
      ++pos_;
      Json value;
      if (!parse_value(value)) return false;
      // `index` gets a copy of the key, which is then moved into `members`. For
      // {"a":1,"b":2,"a":3} the second "a" finds place 0, giving a=3, b=2.
      auto [it, inserted] = index.try_emplace(key, members.size());
      if (inserted) members.emplace_back(std::move(key), std::move(value));
      else members[it->second].second = std::move(value);
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  int remaining_depth_ = kJsonMaxDepth + 1;
  JsonParseError error_;
};

}  // namespace

Result<Json, JsonParseError> parse_json_text(std::string_view text) {
  return StrictJsonReader(text).parse_document();
}

// ---- Writers ----

std::string compact_json(const Json& value) {
  // An indent of -1 puts everything on one line. Bytes that aren't valid UTF-8 become the
  // replacement character, where the library's default handler would throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string pretty_json(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

// Null when `object` is no object or lacks the key; a member whose value is JSON null still gives
// a pointer. It points into `object`, so it must not outlive it.
const Json* json_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace lumenfold
