// A request's id found in its raw bytes without allocating, so that a request whose
// reading or answer found no memory is still refused under its own id: the client
// waits on that id, never on the id null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lumenfold {

// The longest id kept: longer ones are answered under the id null.
inline constexpr size_t kMaxScannedIdBytes = 256;

// What a line's bytes, fed in as they come, tell of its top-level object's last
// "id" member. Only the nesting, the strings and the top level's keys are followed;
// the line is not checked as JSON beyond that.
struct IdScan {
  enum class Where : uint8_t { Start, Key, InKey, Colon, Value, NotAnObject, Closed };
  Where where = Where::Start;
  int depth = 0;  // brackets open, the top-level object's own included
  bool in_string = false, escaped = false;
  bool key_is_id = false;   // of the key being read, then of the value after it
  size_t key_bytes = 0;
  bool key_escaped = false;  // a key held an escape: whether it was "id" is not known
  bool in_id = false;        // the value being read is the id's
  bool id_seen = false;      // an "id" member's value was read whole
  bool id_usable = false;    // and it is a JSON string, number, boolean or null kept whole
  size_t id_size = 0, id_kept = 0;  // bytes of the value so far; up to the last one that's not white space
  char id[kMaxScannedIdBytes];
};

// Feeds the next bytes of the line.
void scan_for_id(IdScan& scan, std::string_view bytes) noexcept;

// What the line's bytes so far answer.
enum class ScannedId : uint8_t {
  Usable,        // the id's text, as written in the line, answers under it
  None,          // an object closed without an id: a notification, answered by nothing
  Unknown,       // anything else: not an object, an id that's no scalar or too long, a line cut short
};
ScannedId scanned_id(const IdScan& scan, std::string_view& id) noexcept;

// The -32603 answer that the request's memory ran out, under `id` (JSON text; empty
// for null), with its line feed, written into `out`: its size, 0 if it doesn't fit.
size_t no_memory_answer(std::string_view id, char* out, size_t capacity) noexcept;

}  // namespace lumenfold
