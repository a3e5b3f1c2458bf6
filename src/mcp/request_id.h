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

// What a batch's bytes, fed in as they come, tell of its elements: each element's
// top-level id is scanned as its bytes pass (see IdScan), so that each request of a
// batch whose reading or answer found no memory is refused under its own id. Only
// the nesting and the strings are followed.
struct BatchScan {
  enum class Where : uint8_t { Start, Between, Element, Ended, NotABatch };
  Where where = Where::Start;
  int depth = 0;  // brackets open within the element
  bool in_string = false, escaped = false;
  size_t place = 0;  // of the element being read, from 0
  IdScan element;
};

// Feeds one byte: true when it ended an element (the `,` or `]` after it), whose
// scan is then `scan.element`.
bool batch_byte(BatchScan& scan, char c) noexcept;
// Whether the bytes so far began a batch (their first byte past white space is `[`).
inline bool is_batch(const BatchScan& scan) { return scan.where != BatchScan::Where::Start && scan.where != BatchScan::Where::NotABatch; }

// Feeds the next bytes; `ended(place, element)` is called as each element ends.
template <typename Ended>
void scan_batch(BatchScan& scan, std::string_view bytes, const Ended& ended) {
  for (const char c : bytes) {
    if (!batch_byte(scan, c)) continue;
    ended(scan.place++, static_cast<const IdScan&>(scan.element));
    scan.element = IdScan{};
  }
}
// The line's end: an element cut short ends as it stands.
template <typename Ended>
void end_batch(BatchScan& scan, const Ended& ended) {
  if (scan.where != BatchScan::Where::Element) return;
  scan.where = BatchScan::Where::Ended;
  ended(scan.place++, static_cast<const IdScan&>(scan.element));
}

// The -32603 answer that the request's memory ran out, under `id` (JSON text; empty
// for null), with its line feed, written into `out`: its size, 0 if it doesn't fit.
size_t no_memory_answer(std::string_view id, char* out, size_t capacity) noexcept;

}  // namespace lumenfold
