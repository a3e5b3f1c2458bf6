// Following a line's bytes far enough to find its top-level "id", with nothing but
// the scan's own record.
#include "mcp/request_id.h"

#include <cstring>

namespace lumenfold {
namespace {

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A JSON string with its quotes: no raw control character, every escape whole.
bool is_json_string(std::string_view text) {
  // The length test comes first: front() and back() need a byte, and a lone quote would pass as
  // both ends.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) < 0x20 || c == '"') return false;
    if (c != '\\') continue;
    // The escaped byte must lie before the closing quote: in the three bytes "\" the escape takes
    // that quote, so the string never ends.
    if (++i + 1 >= text.size()) return false;
    if (text[i] == 'u') {
      if (i + 4 >= text.size()) return false;
      for (size_t j = 1; j <= 4; ++j)
        if (!is_hex(text[i + j])) return false;
      i += 4;
    } else if (!std::strchr("\"\\/bfnrt", text[i])) {
      return false;
    }
  }
  return true;
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view text) {
  size_t i = 0;
  // Moves `i` past a run of digits and tells whether there was at least one.
  const auto digits = [&] {
    const size_t from = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    return i > from;
  };
  if (i < text.size() && text[i] == '-') ++i;
  // A leading zero stands alone: "01" stops at the 1 and fails the final test that the whole text
  // was used.
  if (i < text.size() && text[i] == '0') ++i;
  else if (!digits()) return false;
  if (i < text.size() && text[i] == '.' && (++i, !digits())) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == text.size();
}

bool is_json_scalar(std::string_view text) {
  return text == "null" || text == "true" || text == "false" || is_json_string(text) || is_json_number(text);
}

// One byte of the id's value; white space outside a string is kept only between others.
void keep(IdScan& scan, char c, bool counts) {
  // Bytes past the buffer are counted but not stored, so finish_id can tell that an id was too
  // long.
  if (scan.id_size < kMaxScannedIdBytes) scan.id[scan.id_size] = c;
  ++scan.id_size;
  if (counts) scan.id_kept = scan.id_size;
}

// An id that can't be used still counts as seen, so scanned_id answers Unknown and doesn't take
// the request for a notification.
void finish_id(IdScan& scan) {
  scan.in_id = false;
  scan.id_seen = true;
  // The length is tested before the view is made, which would otherwise reach past the array.
  scan.id_usable = scan.id_kept <= kMaxScannedIdBytes && is_json_scalar(std::string_view(scan.id, scan.id_kept));
}

void in_string(IdScan& scan, char c) {
  using Where = IdScan::Where;
  if (scan.in_id) keep(scan, c, true);
  const bool in_key = scan.where == Where::InKey;
  // An escaped byte is passed over before the tests for a backslash or quote, so \" doesn't end
  // the string.
  if (scan.escaped) {
    scan.escaped = false;
  } else if (c == '\\') {
    scan.escaped = true;
    // A key written with escapes is not decoded: it may be "id" itself.
    if (in_key) {
      scan.key_is_id = false;
      scan.key_escaped = true;
    }
  } else if (c == '"') {
    scan.in_string = false;
    if (in_key) {
      // Each byte matched so far, but a key such as "i" is only a beginning: it takes exactly two.
      scan.key_is_id = scan.key_is_id && scan.key_bytes == 2;
      scan.where = Where::Colon;
    }
  } else if (in_key) {
    if (scan.key_bytes >= 2 || c != "id"[scan.key_bytes]) scan.key_is_id = false;
    ++scan.key_bytes;
  }
}

void outside_strings(IdScan& scan, char c) {
  using Where = IdScan::Where;
  const bool white = is_white_space(c);
  switch (scan.where) {
    case Where::Start:
      if (white) return;
      scan.where = c == '{' ? Where::Key : Where::NotAnObject;
      scan.depth = 1;
      return;
    case Where::Key:
      if (white) return;
      if (c == '"') {
        scan.in_string = true;
        scan.where = Where::InKey;
        scan.key_is_id = true;
        scan.key_bytes = 0;
      } else {
        scan.where = c == '}' ? Where::Closed : Where::NotAnObject;
      }
      return;
    case Where::Colon:
      if (white) return;
      if (c != ':') {
        scan.where = Where::NotAnObject;
        return;
      }
      scan.where = Where::Value;
      scan.in_id = scan.key_is_id;
      // A repeated "id" starts afresh, so {"id":1,"id":2} is answered under 2.
      if (scan.in_id) scan.id_size = scan.id_kept = 0;
      return;
    case Where::Value:
      // Only at depth 1 do these bytes end a member: the comma in {"id":[1,2]} comes at depth 2
      // and belongs to the value.
      if (scan.depth == 1 && (c == ',' || c == '}')) {
        if (scan.in_id) finish_id(scan);
        scan.where = c == ',' ? Where::Key : Where::Closed;
        return;
      }
      // For {"id": 7 } the first space is skipped, the 7 makes both counts 1, and the next space
      // raises only id_size to 2: the id is "7".
      if (scan.in_id && !(white && scan.id_size == 0)) keep(scan, c, !white);
      if (c == '"') scan.in_string = true;
      else if (c == '{' || c == '[') ++scan.depth;
      else if ((c == '}' || c == ']') && --scan.depth < 1) scan.where = Where::NotAnObject;
      return;
    case Where::Closed:
      if (!white) scan.where = Where::NotAnObject;  // trailing characters
      return;
    // A key's bytes go to in_string, since `in_string` is set and cleared together with this
    // state.
    case Where::InKey:
    case Where::NotAnObject:
      return;
  }
}

}  // namespace

// All progress is kept in `scan`, so a line may come in pieces of any size; batch_byte feeds
// single bytes.
void scan_for_id(IdScan& scan, std::string_view bytes) noexcept {
  for (const char c : bytes) {
    if (scan.where == IdScan::Where::NotAnObject) return;
    if (scan.in_string) in_string(scan, c);
    else outside_strings(scan, c);
  }
}

// `id` is set only for Usable and points into `scan`, so it must be used before the scan is reset,
// in scan_batch within the `ended` call.
ScannedId scanned_id(const IdScan& scan, std::string_view& id) noexcept {
  if (scan.where == IdScan::Where::NotAnObject) return ScannedId::Unknown;
  // Tested before Closed, so a line cut short after its id, such as {"id":7,"me, is still answered
  // under 7.
  if (scan.id_seen) {
    if (!scan.id_usable) return ScannedId::Unknown;
    id = std::string_view(scan.id, scan.id_kept);
    return ScannedId::Usable;
  }
  // An escaped key might have spelled "id", so its object can't be called a notification.
  return scan.where == IdScan::Where::Closed && !scan.key_escaped ? ScannedId::None : ScannedId::Unknown;
}

bool batch_byte(BatchScan& scan, char c) noexcept {
  using Where = BatchScan::Where;
  switch (scan.where) {
    case Where::Start:
      if (!is_white_space(c)) scan.where = c == '[' ? Where::Between : Where::NotABatch;
      return false;
    case Where::Between:
      if (is_white_space(c)) return false;
      if (c == ']') {
        scan.where = Where::Ended;
        return false;
      }
      // In [1,,2] the second comma ends an element with no bytes, whose untouched scan answers
      // Unknown; it still takes a place.
      if (c == ',') return true;  // an element missing
      scan.where = Where::Element;
      scan.depth = 0;
      scan.in_string = scan.escaped = false;
      // The element's first byte goes on to the code below, as it may open a string or bracket.
      // `element` itself is reset by scan_batch.
      break;
    case Where::Element:
      break;
    case Where::Ended:
    case Where::NotABatch:
      return false;
  }
  if (scan.in_string) {
    if (scan.escaped) scan.escaped = false;
    else if (c == '\\') scan.escaped = true;
    else if (c == '"') scan.in_string = false;
  } else if (c == '"') {
    scan.in_string = true;
  } else if (c == '{' || c == '[') {
    ++scan.depth;
  } else if ((c == '}' || c == ']') && scan.depth > 0) {
    // Closers at depth above 0 are the element's own; a `]` at depth 0 falls through to end the
    // batch.
    --scan.depth;
  } else if ((c == ',' || c == ']') && scan.depth == 0) {
    scan.where = c == ',' ? Where::Between : Where::Ended;
    // Returns before the scan is fed: the separator is no part of the element.
    return true;
  }
  scan_for_id(scan.element, std::string_view(&c, 1));
  return false;
}

// `id` is copied as it stands, without escaping, so it must already be JSON text. The answer gets
// no terminating NUL: the caller goes by the size.
size_t no_memory_answer(std::string_view id, char* out, size_t capacity) noexcept {
  constexpr std::string_view head = "{\"jsonrpc\":\"2.0\",\"id\":";
  constexpr std::string_view tail =
      ",\"error\":{\"code\":-32603,\"message\":\"Couldn't answer the request: it ran out of memory.\"}}\n";
  if (id.empty()) id = "null";
  const size_t size = head.size() + id.size() + tail.size();
  // Checked before the first copy, so `out` is left untouched when the answer doesn't fit.
  if (size > capacity) return 0;
  std::memcpy(out, head.data(), head.size());
  std::memcpy(out + head.size(), id.data(), id.size());
  std::memcpy(out + head.size() + id.size(), tail.data(), tail.size());
  return size;
}

}  // namespace lumenfold
