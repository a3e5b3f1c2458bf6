#include "mcp/request_id.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumenfold {
namespace {

struct Scanned {
  ScannedId kind;
  std::string id;
};

// The scan of `line` fed `piece` bytes at a time, as reads bring it.
Scanned scan_in_pieces(const std::string& line, size_t piece) {
  IdScan scan;
  for (size_t at = 0; at < line.size(); at += piece) scan_for_id(scan, std::string_view(line).substr(at, piece));
  std::string_view id;
  const ScannedId kind = scanned_id(scan, id);
  return {kind, std::string(id)};
}

TEST(RequestId, FoundInTheLinesBytes) {
  using enum ScannedId;
  struct Case {
    std::string line;
    ScannedId kind;
    std::string id;
  };
  const std::string long_id = "\"" + std::string(kMaxScannedIdBytes, 'x') + "\"";
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"x","arguments":{"a":[1,{"id":2}]}}})", Usable, "7"},
      {R"({"method":"ping","params":{"id":3,"list":["}",{"x":"]"}]},"id":"abc"})", Usable, "\"abc\""},
      {R"( { "id" : -1.5e3 , "method" : "ping" } )", Usable, "-1.5e3"},
      {R"({"id":"a\"b\\","method":"ping"})", Usable, R"("a\"b\\")"},
      {R"({"id":"\u00e9t\u00E9"})", Usable, R"("\u00e9t\u00E9")"},
      {R"({"id":null})", Usable, "null"},
      {R"({"id":true})", Usable, "true"},
      {R"({"id":1,"id":2})", Usable, "2"},  // the reader keeps the later one
      {R"({"id":5,"params":{"name":"cut short)", Usable, "5"},
      // Requests without an id: notifications, answered by nothing.
      {R"({"method":"notifications/initialized"})", None, ""},
      {R"({"method":"x","params":{"id":4}})", None, ""},
      {R"({})", None, ""},
      // Nothing to answer under but the id null.
      {R"({"id":{"a":1}})", Unknown, ""},
      {R"({"id":[1]})", Unknown, ""},
      {R"({"id":01})", Unknown, ""},
      {R"({"id":1.})", Unknown, ""},
      {R"({"id":tru})", Unknown, ""},
      {"{\"id\":\"a\tb\"}", Unknown, ""},
      {R"({"id":"\x"})", Unknown, ""},
      {R"({"\u0069d":1})", Unknown, ""},  // a key written with escapes may be "id"
      {"{\"id\":" + long_id + "}", Unknown, ""},
      {R"([{"id":1,"method":"ping"}])", Unknown, ""},
      {R"({"id":1} {"id":2})", Unknown, ""},
      {R"({"method":"ping","id")", Unknown, ""},
      {R"({"id":12)", Unknown, ""},
      {"", Unknown, ""},
      {"hello", Unknown, ""},
  };
  for (const Case& c : cases)
    for (size_t piece : {c.line.size() + 1, size_t{1}, size_t{3}}) {
      const Scanned scanned = scan_in_pieces(c.line, piece);
      EXPECT_EQ(scanned.kind, c.kind) << c.line << " in pieces of " << piece;
      EXPECT_EQ(scanned.id, c.id) << c.line << " in pieces of " << piece;
    }
}

// Each element of a batch fed in pieces, as reads bring it: what each one's id scan
// answers, "-" for a notification and "?" for the id null, in order.
std::vector<std::string> batch_ids_in_pieces(const std::string& line, size_t piece) {
  BatchScan scan;
  std::vector<std::string> ids;
  const auto ended = [&](size_t place, const IdScan& element) {
    EXPECT_EQ(place, ids.size());
    std::string_view id;
    const ScannedId kind = scanned_id(element, id);
    ids.push_back(kind == ScannedId::Usable ? std::string(id) : kind == ScannedId::None ? "-" : "?");
  };
  for (size_t at = 0; at < line.size(); at += piece) scan_batch(scan, std::string_view(line).substr(at, piece), ended);
  end_batch(scan, ended);
  return ids;
}

TEST(RequestId, FoundInEachElementOfABatch) {
  struct Case {
    std::string line;
    bool batch;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {R"([{"id":1,"method":"ping"},{"method":"notifications/initialized"},{"id":"two","method":"tools/list"}])", true,
       {"1", "-", "\"two\""}},
      // Commas and brackets inside strings and nested values are the element's own.
      {R"( [ {"id":3,"params":{"a":[1,2,{"b":"],"}]}} , {"params":"\"]","id":4} ] )", true, {"3", "4"}},
      {R"([1,"x",[{"id":5}],null])", true, {"?", "?", "?", "?"}},
      {R"([{"id":{"a":1}},{"\u0069d":6}])", true, {"?", "?"}},
      {"[]", true, {}},
      {"[ ]", true, {}},
      // Cut short: the element in progress ends with the line.
      {R"([{"id":7},{"id":8,"params":{"name":"cut)", true, {"7", "8"}},
      {R"([{"id":9},{"id":)", true, {"9", "?"}},
      {R"({"id":1})", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases)
    for (size_t piece : {c.line.size() + 1, size_t{1}, size_t{4}}) {
      BatchScan start;
      for (const char ch : c.line) batch_byte(start, ch);
      EXPECT_EQ(is_batch(start), c.batch) << c.line;
      EXPECT_EQ(batch_ids_in_pieces(c.line, piece), c.ids) << c.line << " in pieces of " << piece;
    }
}

TEST(RequestId, TheRefusalIsWrittenUnderTheId) {
  char room[kMaxScannedIdBytes + 160];
  const std::string tail =
      ",\"error\":{\"code\":-32603,\"message\":\"Couldn't answer the request: it ran out of memory.\"}}\n";
  EXPECT_EQ(std::string(room, no_memory_answer("\"x-1\"", room, sizeof room)),
            "{\"jsonrpc\":\"2.0\",\"id\":\"x-1\"" + tail);
  EXPECT_EQ(std::string(room, no_memory_answer("", room, sizeof room)), "{\"jsonrpc\":\"2.0\",\"id\":null" + tail);
  const std::string longest = "\"" + std::string(kMaxScannedIdBytes - 2, 'y') + "\"";
  EXPECT_EQ(no_memory_answer(longest, room, sizeof room), 22 + longest.size() + tail.size());
  EXPECT_EQ(no_memory_answer(longest, room, 40), 0u);
}

}  // namespace
}  // namespace lumenfold
