/*
 * The tests here hold the JSON-RPC front of the MCP server to exact answers and exact log entries.
 * Lines go through answer_mcp_line in process, and what it did is then read back from the log file
 * below a temporary configuration directory, so answers and log are checked against one another.
 * The later tests skip the message layer: they build log entries from given times and values,
 * append lines under size limits, and derive the label of a process from ps. The client label
 * outlives a single test because it belongs to the process, while the log and the preferences file
 * are fresh for each fixture test. Where log entries are checked by index, the order of the
 * requests before them matters.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mcp/mcp.h"
#include "mcp/mcp_log.h"
#include "mcp/session.h"
#include "mcp/tools.h"
#include "common/utf8.h"
#include "config/config.h"
#include "helpers/temp_env.h"

namespace lumenfold {
namespace {

using test_helpers::ScopedEnv;
using test_helpers::TempDir;
using test_helpers::read_text;
using test_helpers::write_text;
namespace fs = std::filesystem;

// Each test gets its own configuration directory, so the log starts empty.
class McpMessages : public testing::Test {
 protected:
  // The order of these members counts: config reads dir.path() in its initializer, so dir has to
  // be declared first. Destruction runs the other way, so the variable is given up before its
  // directory goes.
  TempDir dir;
  ScopedEnv config{"XDG_CONFIG_HOME", dir.path().string()};
  std::filesystem::path app_dir = dir.path() / "net.brackwell.lumenfold";

  std::string answer(const std::string& line) {
    auto result = answer_mcp_line(line);
    return result ? compact_json(*result) : "<none>";
  }
  // Parses the log line by line, in the order the entries were appended. Only text before a line
  // feed becomes an entry; after the loop start lies just behind the last line feed, so a
  // half-written last line leaves start short of the size and fails the check below.
  std::vector<Json> log_entries() {
    std::vector<Json> entries;
    std::string text = read_text(app_dir / "mcp-log.jsonl");
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      entries.push_back(parse_json_text(text.substr(start, end - start)).value());
    EXPECT_EQ(start, text.size()) << "the log ends with a line feed";
    return entries;
  }
};

// Pins what a client may rely on: the id comes back with its own type and value (true, 2.5, "x",
// null), the version a request states is ignored, and a method that is missing or not a string
// counts as the empty name. Method names are case-sensitive, so "Ping" is unknown.
TEST_F(McpMessages, ExamplesAnsweredByteForByte) {
  struct Case {
    std::string line, answer;
  };
  const std::string not_an_object =
      "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"Invalid Request: the message is not an "
      "object\"}}";
  // The column in a parse error counts from 1: {"id":1} fills columns 1 to 8 and the space is 9,
  // so the second object is reported at column 10. In the batch, six elements give five answers in
  // their order: the notification gets none, and the nested array is refused as one element
  // without being opened.
  const std::vector<Case> cases = {
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}", "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}"},
      {"{\"id\":7,\"method\":\"ping\",\"params\":[1,2]}", "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}"},
      {"hello", "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse error: expected value at line 1 column 1\"}}"},
      {"{\"id\":1} {\"id\":2}", "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse error: trailing characters at line 1 column 10\"}}"},
      {"{\"id\":null,\"method\":\"prompts/list\"}", "{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":{\"prompts\":[]}}"},
      {"{\"id\":true,\"method\":\"resources/list\",\"jsonrpc\":\"1.0\"}", "{\"jsonrpc\":\"2.0\",\"id\":true,\"result\":{\"resources\":[]}}"},
      {"{\"id\":\"x\",\"method\":\"Ping\"}", "{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"error\":{\"code\":-32601,\"message\":\"Method not found: Ping\"}}"},
      {"{\"id\":false}", "{\"jsonrpc\":\"2.0\",\"id\":false,\"error\":{\"code\":-32601,\"message\":\"Method not found: \"}}"},
      {"{\"id\":2.5,\"method\":7}", "{\"jsonrpc\":\"2.0\",\"id\":2.5,\"error\":{\"code\":-32601,\"message\":\"Method not found: \"}}"},
      {"{\"id\":3,\"method\":\"notifications/initialized\"}", "{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{\"code\":-32601,\"message\":\"Method not found: notifications/initialized\"}}"},
      {"{\"id\":4,\"method\":\"tools/call\"}", "{\"jsonrpc\":\"2.0\",\"id\":4,\"error\":{\"code\":-32602,\"message\":\"Unknown tool: \"}}"},
      {"{\"id\":5,\"method\":\"tools/call\",\"params\":{\"name\":\"resize\"}}", "{\"jsonrpc\":\"2.0\",\"id\":5,\"error\":{\"code\":-32602,\"message\":\"Unknown tool: resize\"}}"},
      {"[{\"id\":1,\"method\":\"ping\"},{\"method\":\"ping\"},42,\"s\",[{\"id\":9,\"method\":\"ping\"}],{\"id\":2,\"method\":\"prompts/list\"}]",
       "[{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}," + not_an_object + "," + not_an_object + "," + not_an_object +
           ",{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"prompts\":[]}}]"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.line), c.answer) << c.line;
}

// Blank lines are skipped, also when the blanks are not ASCII: the fourth line is a no-break space
// and an em space in UTF-8. A batch of notifications alone gives no answer at all rather than an
// empty array, and a tool call without an id is neither answered nor logged.
TEST_F(McpMessages, SilentLines) {
  for (std::string line : {"", "   ", "\t \f", "\xC2\xA0\xE2\x80\x83", "[{\"method\":\"ping\"},{\"method\":\"x\"}]",
                           "{\"method\":\"tools/call\",\"params\":{\"name\":\"compress_image\"}}"})
    EXPECT_EQ(answer(line), "<none>") << line;
  EXPECT_FALSE(std::filesystem::exists(app_dir / "mcp-log.jsonl")) << "nothing of these is logged";
}

// What holds no request is refused with -32600 and the id null: an empty batch once,
// each element of a batch that is not an object, a line that is one, and a request
// whose id is an object or an array. Only requests are logged (ping apart), and a
// refused one runs nothing: no tool, no client label.
TEST_F(McpMessages, InvalidRequestsAreRefusedWithTheIdNull) {
  // Builds the whole expected answer from the reason alone. The id is null even where the request
  // carried one, since an object or array can't be echoed as an id.
  const auto refused = [](const std::string& reason) {
    return "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"Invalid Request: " + reason + "\"}}";
  };
  const std::string no_object = refused("the message is not an object");
  const std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}";
  struct Case {
    std::string line, answer;
  };
  // The order of the cases fixes the log indexes used further down. The ping with an object as id
  // leaves no entry, so the three entries are the tools/call, the initialize, and the prompts/list
  // inside the last batch. That batch has four elements and three answers, because its last one is
  // a notification.
  const std::vector<Case> cases = {
      {"[]", refused("the batch is empty")},
      {" [ ] ", refused("the batch is empty")},
      {"[1,2,3]", "[" + no_object + "," + no_object + "," + no_object + "]"},
      {"[[" + ping + "]]", "[" + no_object + "]"},
      {"[{\"method\":\"ping\"},1,null]", "[" + no_object + "," + no_object + "]"},
      {"42", no_object},
      {"null", no_object},
      {"\"s\"", no_object},
      {"true", no_object},
      {"{\"id\":{\"a\":1},\"method\":\"ping\"}", refused("the id is an object")},
      {"{\"id\":[],\"method\":\"tools/call\",\"params\":{\"name\":\"compress_image\",\"arguments\":{\"path\":\"" +
           (dir / "a.png").string() + "\"}}}",
       refused("the id is an array")},
      {"{\"id\":[1],\"method\":\"initialize\",\"params\":{\"clientInfo\":{\"name\":\"Refused\"}}}",
       refused("the id is an array")},
      {"[" + ping + ",[],{\"id\":{},\"method\":\"prompts/list\"},{\"method\":\"ping\"}]",
       "[{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}," + no_object + "," + refused("the id is an object") + "]"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.line), c.answer) << c.line;

  auto entries = log_entries();
  ASSERT_EQ(entries.size(), 3u) << "the refused requests but ping";
  // Drops the fields that differ from run to run. The client stays in this copy, and its value may
  // come from an earlier test; the comparison below therefore starts at "method", which follows
  // it.
  const auto tail = [](const Json& entry) {
    Json copy = entry;
    for (const char* key : {"ts", "ms", "session", "parent"}) copy.erase(key);
    return compact_json(copy);
  };
  EXPECT_EQ(entries[0]["method"], "tools/call");
  // Tool and arguments are logged as null although the request named both: the id is judged before
  // the parameters are looked at.
  EXPECT_EQ(entries[0]["tool"], nullptr);
  EXPECT_EQ(entries[0]["args"], nullptr);
  EXPECT_EQ(entries[0]["error"], "Invalid Request: the id is an array");
  EXPECT_EQ(entries[1]["method"], "initialize");
  // The label is process-wide, so an earlier test may have left one. The check therefore asks only
  // that the refused name was not taken over, not that the client is null.
  EXPECT_NE(entries[1]["client"], "Refused");
  EXPECT_EQ(tail(entries[2]).substr(tail(entries[2]).find("\"method\"")),
            "\"method\":\"prompts/list\",\"tool\":null,\"args\":null,\"ok\":false,\"blocked\":false,\"result\":null,"
            "\"error\":\"Invalid Request: the id is an object\"}");
  EXPECT_FALSE(std::filesystem::exists(dir / "a-optimized.png"));
}

// A known protocol version is echoed, and anything else gets the newest one in this table: an
// unknown version, a number in place of a string, params that are null, or no params at all. None
// of these makes initialize fail.
TEST_F(McpMessages, InitializeNegotiatesTheVersion) {
  struct Case {
    std::string params, version;
  };
  for (const auto& c : std::vector<Case>{{"{\"protocolVersion\":\"2024-11-05\"}", "2024-11-05"},
                                         {"{\"protocolVersion\":\"2025-03-26\"}", "2025-03-26"},
                                         {"{\"protocolVersion\":\"2025-06-18\"}", "2025-06-18"},
                                         {"{\"protocolVersion\":\"2030-01-01\"}", "2025-06-18"},
                                         {"{\"protocolVersion\":20241105}", "2025-06-18"},
                                         {"null", "2025-06-18"}}) {
    auto response = answer_mcp_line("{\"id\":1,\"method\":\"initialize\",\"params\":" + c.params + "}");
    ASSERT_TRUE(response);
    EXPECT_EQ((*response)["result"]["protocolVersion"], c.version) << c.params;
  }
  auto response = answer_mcp_line("{\"id\":1,\"method\":\"initialize\"}");
  // This refers into response, which has to stay alive and unchanged while the checks below use
  // it.
  const auto& result = (*response)["result"];
  EXPECT_EQ(compact_json(result["capabilities"]), "{\"tools\":{\"listChanged\":false}}");
  EXPECT_EQ(compact_json(result["serverInfo"]), "{\"name\":\"lumenfold\",\"title\":\"Lumenfold\",\"version\":\"1.0.2\"}");
  EXPECT_EQ(result["instructions"],
            "Lossy image compression that keeps transparency (palette quantization engine). Use image_info to look at "
            "an image, then compress_image to write a smaller PNG, WebP or AVIF beside it (or to `output`). Paths must "
            "be absolute. Fewer colors means smaller files; 256 colors with dithering is usually indistinguishable from "
            "the original.");
  // The order of the keys is part of the contract. A JSON type that sorts its keys would put
  // capabilities first and fail here.
  std::vector<std::string> keys;
  for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"protocolVersion", "capabilities", "serverInfo", "instructions"}));

  // Six requests from the table and the one without params make seven entries. The log keeps only
  // the negotiated version of the result: entry 3 asked for 2030-01-01 and shows 2025-06-18.
  auto entries = log_entries();
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_EQ(compact_json(entries[0]["result"]), "{\"protocolVersion\":\"2024-11-05\"}");
  EXPECT_EQ(compact_json(entries[3]["result"]), "{\"protocolVersion\":\"2025-06-18\"}");
}

// Clients may keep the list and compare it, so two requests must give the same bytes, and the
// tools, their fields and their parameters keep a fixed order. A new parameter or a changed
// default has to be entered here too.
TEST_F(McpMessages, ToolListIsStable) {
  std::string first = answer("{\"id\":1,\"method\":\"tools/list\"}");
  EXPECT_EQ(first, answer("{\"id\":1,\"method\":\"tools/list\"}"));
  Json tools = mcp_tool_list();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["name"], "image_info");
  EXPECT_EQ(tools[1]["name"], "compress_image");
  EXPECT_EQ(compact_json(tools[1]["inputSchema"]["properties"]["dither_level"]),
            "{\"type\":\"number\",\"minimum\":0,\"maximum\":1,\"default\":1}");
  EXPECT_EQ(compact_json(tools[1]["inputSchema"]["properties"]["width"]),
            "{\"type\":\"integer\",\"minimum\":1,\"description\":\"Resize to this width (keeps the aspect ratio unless height is also given).\"}");
  // Path is the one required argument of both tools; the others can be left out.
  for (const auto& tool : tools) {
    EXPECT_EQ(compact_json(tool["inputSchema"]["required"]), "[\"path\"]");
    std::vector<std::string> keys;
    for (auto it = tool.begin(); it != tool.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "title", "description", "inputSchema", "annotations"}));
  }
  std::vector<std::string> properties;
  for (auto it = tools[1]["inputSchema"]["properties"].begin(); it != tools[1]["inputSchema"]["properties"].end(); ++it)
    properties.push_back(it.key());
  EXPECT_EQ(properties, (std::vector<std::string>{"path", "output", "overwrite", "format", "method", "colors", "dither",
                                                   "dither_level", "webp_lossy", "quality", "min_quality", "speed",
                                                   "compression", "posterize_bits", "keep_dpi", "trim", "width",
                                                   "height"}));
  // The log holds the number of tools in place of the list, which keeps the entry short.
  EXPECT_EQ(compact_json(log_entries()[0]["result"]), "{\"tools\":2}");
}

// The label is the title, or the name where there is no title, followed by the version if that is
// a string with something in it. Each expected value builds on the one before, because an
// initialize that yields no label leaves the old one standing; reordering the cases changes what
// they should give.
TEST_F(McpMessages, ClientLabelFromInitialize) {
  struct Case {
    std::string client_info;
    Json expected;  // the label after this initialize
  };
  const std::vector<Case> cases = {
      {"{\"name\":\"n\",\"title\":\"T\",\"version\":\"2.1\"}", "T 2.1"},
      {"{\"name\":\"n\",\"version\":\"\"}", "n"},
      {"{\"name\":\"n\",\"title\":5,\"version\":\"1\"}", "n"},   // no label: the earlier one stays
      {"{\"name\":\"m\",\"version\":3}", "m"},
      {"\"not an object\"", "m"},
  };
  // No entry before the first initialize that names its client has a label.
  answer("{\"id\":0,\"method\":\"prompts/list\"}");
  // The entry of an initialize already shows the label which that same request set, so the label
  // has to be updated before the entry is written. With the prompts/list first, case i is found in
  // entry i + 1.
  for (const auto& c : cases)
    answer("{\"id\":1,\"method\":\"initialize\",\"params\":{\"clientInfo\":" + c.client_info + "}}");
  auto entries = log_entries();
  ASSERT_EQ(entries.size(), 6u);
  // The label is shared by the whole process, so the first entry may carry a
  // label of an earlier test; from here on the entries follow the cases.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(entries[i + 1]["client"], cases[i].expected) << i;
  // The session id is made once for the process: the first and the last initialize carry the same
  // eight characters, though the client label changed between them.
  EXPECT_EQ(entries[1]["session"], entries[5]["session"]);
  EXPECT_EQ(entries[1]["session"].get<std::string>().size(), 8u);
}

// Six requests leave five entries, so an entry's index is its request's id minus 2. The pairs to
// compare are a missing params, logged as tool "" and args {}, and arguments given as null, logged
// as null.
TEST_F(McpMessages, LogEntriesPerRequest) {
  answer("{\"id\":1,\"method\":\"ping\"}");
  answer("{\"id\":2,\"method\":\"resources/list\"}");
  answer("{\"id\":3,\"method\":\"nope\"}");
  answer("{\"id\":4,\"method\":\"tools/call\"}");
  answer("{\"id\":5,\"method\":\"tools/call\",\"params\":{\"name\":\"image_info\",\"arguments\":null}}");
  answer("{\"id\":6,\"method\":\"tools/call\",\"params\":{\"name\":7,\"arguments\":{\"path\":\"/x\"}}}");
  auto entries = log_entries();
  ASSERT_EQ(entries.size(), 5u) << "ping leaves no entry";
  std::vector<std::string> keys;
  for (auto it = entries[0].begin(); it != entries[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "ms", "session", "client", "parent", "method", "tool", "args", "ok",
                                             "blocked", "result", "error"}));
  // Removes what depends on the clock, the process and the tests that ran before; the rest of the
  // entry is compared as bytes.
  const auto tail = [](const Json& entry) {
    Json copy = entry;
    for (const char* key : {"ts", "ms", "session", "client", "parent"}) copy.erase(key);
    return compact_json(copy);
  };
  EXPECT_EQ(tail(entries[0]), "{\"method\":\"resources/list\",\"tool\":null,\"args\":null,\"ok\":true,\"blocked\":false,\"result\":null,\"error\":null}");
  EXPECT_EQ(tail(entries[1]), "{\"method\":\"nope\",\"tool\":null,\"args\":null,\"ok\":false,\"blocked\":false,\"result\":null,\"error\":\"Method not found: nope\"}");
  EXPECT_EQ(tail(entries[2]), "{\"method\":\"tools/call\",\"tool\":\"\",\"args\":{},\"ok\":false,\"blocked\":false,\"result\":null,\"error\":\"Unknown tool: \"}");
  // A tool that ran into an error is logged with ok false and its message, although the client
  // receives it as a result with isError and not as a JSON-RPC error.
  EXPECT_EQ(tail(entries[3]), "{\"method\":\"tools/call\",\"tool\":\"image_info\",\"args\":null,\"ok\":false,\"blocked\":false,\"result\":null,\"error\":\"`path` is required.\"}");
  EXPECT_EQ(tail(entries[4]), "{\"method\":\"tools/call\",\"tool\":\"\",\"args\":{\"path\":\"/x\"},\"ok\":false,\"blocked\":false,\"result\":null,\"error\":\"Unknown tool: \"}");
  // The time counts milliseconds since the epoch. A count of seconds would be a thousand times
  // smaller and fail this bound.
  EXPECT_GT(entries[0]["ts"].get<uint64_t>(), 1600000000000u);
}

// A batch is answered as a whole up to its bound of answers; one more and none of
// its messages is handled. Every element that is answered counts, a request or one
// refused as not an object; notifications don't.
TEST_F(McpMessages, BatchesAreBoundedByTheirAnswers) {
  // Lays the notifications first, then the non-objects, then the requests with ids from 1 up. Each
  // element ends in a comma, and the last comma becomes the closing bracket; with three zeros that
  // would overwrite the opening one, so at least one element is needed. For example batch(2, 0, 1)
  // gives 7, then id 1, then id 2.
  const auto batch = [](size_t requests, size_t notifications, size_t non_objects) {
    std::string line = "[";
    for (size_t i = 0; i < notifications; ++i) line += "{\"method\":\"prompts/list\"},";
    for (size_t i = 0; i < non_objects; ++i) line += "7,";
    for (size_t i = 1; i <= requests; ++i) line += "{\"id\":" + std::to_string(i) + ",\"method\":\"prompts/list\"},";
    line.back() = ']';
    return line;
  };
  // The 1000 notifications go far beyond the bound and must not count towards it. The last answer
  // has the highest id, so nothing was dropped or reordered, and the log gains one entry for each
  // request and none for the notifications.
  auto full = answer_mcp_line(batch(kMaxMcpBatchRequests, 1000, 0));
  ASSERT_TRUE(full && full->is_array());
  ASSERT_EQ(full->size(), kMaxMcpBatchRequests);
  EXPECT_EQ((*full)[kMaxMcpBatchRequests - 1]["id"], kMaxMcpBatchRequests);
  EXPECT_EQ(log_entries().size(), kMaxMcpBatchRequests);

  // Ten refusals and the remaining requests together fill the bound exactly. Answers follow the
  // order of the elements: the refusals take indexes 0 to 9, and the request with id 1 is at index
  // 10.
  auto mixed = answer_mcp_line(batch(kMaxMcpBatchRequests - 10, 1000, 10));
  ASSERT_TRUE(mixed && mixed->is_array());
  ASSERT_EQ(mixed->size(), kMaxMcpBatchRequests);
  EXPECT_EQ((*mixed)[9]["error"]["code"], -32600);
  EXPECT_EQ((*mixed)[10]["id"], 1);

  const std::string too_many =
      "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse error: the batch holds "
      "more than 100 requests\"}}";
  // The two batches above have filled the log. Without this removal the check that the file is
  // missing could not show that the refused batches wrote nothing.
  std::filesystem::remove(app_dir / "mcp-log.jsonl");
  // Three ways to be one answer over the bound: requests alone, one non-object on top of a full
  // set of requests, and non-objects alone. The refusal is a single object with the id null, not
  // an array. The ping at the end shows that the next line is served as usual.
  EXPECT_EQ(answer(batch(kMaxMcpBatchRequests + 1, 0, 0)), too_many);
  EXPECT_EQ(answer(batch(kMaxMcpBatchRequests, 0, 1)), too_many);
  EXPECT_EQ(answer(batch(0, 0, kMaxMcpBatchRequests + 1)), too_many);
  EXPECT_FALSE(std::filesystem::exists(app_dir / "mcp-log.jsonl")) << "no request of a refused batch is handled";
  EXPECT_EQ(answer("{\"id\":1,\"method\":\"ping\"}"), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}");
}

// The refusal is a normal result marked isError, so that a client can show its text to the user,
// and not a JSON-RPC error. Its arrows are expected as plain UTF-8 bytes, not as escapes.
TEST_F(McpMessages, SwitchOffRefusesEveryToolCall) {
  const std::string call = "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"image_info\",\"arguments\":{}}}";
  const std::string refusal =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"Lumenfold's MCP server is "
      "turned off. Turn it on in Lumenfold \xE2\x86\x92 Settings \xE2\x86\x92 MCP.\"}],\"isError\":true}}";
  struct Case {
    // No value means that no preferences file is laid at all, which is different from an empty
    // object in it.
    std::optional<std::string> preferences;
    bool refused;
  };
  // Only a boolean false in an object that parses turns the server off. The text "false", 0 and
  // null leave it on, and so does a file that is cut off, starts with a byte-order mark or ends in
  // a stray byte. {"mcpEnabled":false} is 20 bytes long, so padding of the bound minus 20 fills
  // the file to exactly the bound.
  const std::vector<Case> cases = {
      {"{\n  \"mcpEnabled\": false\n}", true},
      {"{\"theme\":\"dark\",\"mcpEnabled\":false}", true},
      {"{\"mcpEnabled\":true}", false},
      {"{\"mcpEnabled\":\"false\"}", false},
      {"{\"mcpEnabled\":0}", false},
      {"{\"mcpEnabled\":null}", false},
      {"[false]", false},
      {"{\"mcpEnabled\":false", false},
      {"\xEF\xBB\xBF{\"mcpEnabled\":false}", false},
      {"{\"mcpEnabled\":false}\xFF", false},
      {"{}", false},
      {std::nullopt, false},
      // Up to its bound the file is read; a byte more and it counts as unreadable.
      {"{\"mcpEnabled\":false}" + std::string(kMaxPreferencesBytes - 20, ' '), true},
      {"{\"mcpEnabled\":false}" + std::string(kMaxPreferencesBytes - 19, ' '), false},
  };
  // One process answers these calls in turn and follows the file each time, so a changed switch
  // takes effect without a restart. The file of the case before is removed first, since the case
  // without a file would otherwise find it.
  for (const auto& c : cases) {
    std::filesystem::remove(app_dir / "preferences.json");
    if (c.preferences) write_text(app_dir / "preferences.json", *c.preferences);
    std::string got = answer(call);
    const std::string shown = c.preferences.value_or("<missing>").substr(0, 40);
    // Where the server is on, the call still fails for want of a path. The test therefore asks
    // only for an answer other than the refusal.
    if (c.refused) EXPECT_EQ(got, refusal) << shown;
    else EXPECT_NE(got, refusal) << shown;
  }
  // A refused call to a tool that does not exist, and one without params.
  write_text(app_dir / "preferences.json", "{\"mcpEnabled\":false}");
  std::filesystem::remove(app_dir / "mcp-log.jsonl");
  // The switch is checked before the tool's name is looked up: an unknown tool gets the refusal
  // here and not "Unknown tool: nope".
  EXPECT_EQ(answer("{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"nope\",\"arguments\":{\"a\":1}}}"), refusal);
  EXPECT_EQ(answer("{\"id\":1,\"method\":\"tools/call\"}"), refusal);
  auto entries = log_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["tool"], "nope");
  EXPECT_EQ(compact_json(entries[0]["args"]), "{\"a\":1}");
  EXPECT_EQ(entries[0]["ok"], false);
  // This field sets a call stopped by the switch apart from one that ran and failed, which has ok
  // false as well.
  EXPECT_EQ(entries[0]["blocked"], true);
  EXPECT_EQ(entries[0]["result"], nullptr);
  EXPECT_EQ(entries[0]["error"], "Lumenfold's MCP server is turned off. Turn it on in Lumenfold \xE2\x86\x92 Settings \xE2\x86\x92 MCP.");
  // A refused call without params is logged with nulls. With the server on, the same request is
  // logged as tool "" and args {}.
  EXPECT_EQ(entries[1]["tool"], nullptr);
  EXPECT_EQ(entries[1]["args"], nullptr);
}

// The window shows the switch as the desktop reads the file, and the server refuses
// as it reads it: the two read it alike, within one bound, whatever lies there, and
// what can't be read (a file past the bound included) leaves the server on for both.
// A special file is refused unread, and a file of /proc that streams is read no
// further than the size it states.
TEST_F(McpMessages, DesktopAndServerReadTheSwitchAlike) {
  const fs::path file = app_dir / "preferences.json";
  const std::string off = "{\"mcpEnabled\":false}";
  // The outer object is the first level, so the arrays add levels - 1 more: nested(3) has
  // "deep":[[]]. At least 2 is needed, since with 1 the member would have no value and the text
  // would not parse.
  const auto nested = [&](int levels) {
    return "{\"mcpEnabled\":false,\"deep\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // A FIFO whose writer holds it open and full: a read would take what it holds.
  const auto fifo_with_writer = [&] {
    EXPECT_EQ(::mkfifo(file.c_str(), 0644), 0);
    // Opening for reading and writing doesn't wait for another end, and O_NONBLOCK makes the write
    // fail once the pipe is full, which ends the loop. The descriptor is handed back open because
    // a FIFO loses its contents when its last descriptor is closed.
    const int writer = ::open(file.c_str(), O_RDWR | O_NONBLOCK);
    while (::write(writer, off.data(), off.size()) > 0) {
    }
    return writer;
  };
  struct Case {
    const char* what;
    std::function<int()> place;  // lays the file; a descriptor to close afterwards, or -1
    bool off;
  };
  // The content is captured by value: the parameter is gone when text returns, long before the
  // case is placed. The file's path belongs to the test itself and can be captured by reference.
  const auto text = [&](std::string content) {
    return [&, content] {
      write_text(file, content);
      return -1;
    };
  };
  const auto link = [&](const char* target) {
    return [&, target] {
      fs::create_symlink(target, file);
      return -1;
    };
  };
  // The file may be as long as the bound and nested 128 levels deep; one byte or one level more
  // and it can't be read, which counts as on. Of two equal keys the last one wins, so "off, then
  // on" is on and "on, then off" is off.
  const std::vector<Case> cases = {
      {"off", text(off), true},
      {"off, at the bound", text(off + std::string(kMaxPreferencesBytes - off.size(), ' ')), true},
      {"off, a byte past the bound", text(off + std::string(kMaxPreferencesBytes - off.size() + 1, ' ')), false},
      {"off, 2 MiB", text(off + std::string(2 << 20, '\n')), false},
      {"off, 128 levels deep", text(nested(128)), true},
      {"off, 129 levels deep", text(nested(129)), false},
      {"off after a byte-order mark", text("\xEF\xBB\xBF" + off), false},
      {"off, then on", text("{\"mcpEnabled\":false,\"mcpEnabled\":true}"), false},
      {"on, then off", text("{\"mcpEnabled\":true,\"mcpEnabled\":false}"), true},
      {"the text false", text("{\"mcpEnabled\":\"false\"}"), false},
      {"a FIFO with a writer", fifo_with_writer, false},
      {"a link to /dev/zero", link("/dev/zero"), false},
      {"a link to a file of /proc that states 0 bytes and streams", link("/proc/self/pagemap"), false},
      {"a link to a file of /proc that states 0 bytes", link("/proc/self/status"), false},
      {"a folder",
       [&] {
         fs::create_directories(file / "inside");
         return -1;
       },
       false},
  };
  const std::string call = "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"image_info\"}}";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // This removes a link itself and not its target, so the /dev and /proc cases touch nothing
    // outside the test directory. It also clears the folder case, whose directory isn't empty. The
    // parent directory is then made sure of, because neither mkfifo nor create_symlink would
    // create it.
    fs::remove_all(file);
    fs::create_directories(app_dir);
    const int keep = c.place();
    const auto shown = load_preferences();
    // Judges the loaded preferences by the rule that the server's side must follow too: only a
    // boolean false is off. Preferences that are not an object have no such member and count as
    // on.
    const Json* enabled = shown.is_object() ? json_member(shown, "mcpEnabled") : nullptr;
    const bool desktop_off = enabled && enabled->is_boolean() && !enabled->get<bool>();
    const bool server_off = answer(call).find("turned off") != std::string::npos;
    EXPECT_EQ(desktop_off, c.off);
    EXPECT_EQ(server_off, c.off);
    // Closed only after both sides have looked at the file, so that the FIFO was held open and
    // full for each of them.
    if (keep >= 0) ::close(keep);
  }
}

// A path of the wrong type is treated like a missing one. The failure is reported inside a result,
// so the answer has no error member, and nothing beside content and isError.
TEST_F(McpMessages, ToolErrorIsAResultWithoutStructuredContent) {
  EXPECT_EQ(answer("{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"compress_image\",\"arguments\":{\"path\":5}}}"),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"`path` is required.\"}],\"isError\":true}}");
}

// Pairs each method with each params value, among them wrong types where strings, numbers or
// objects are expected, a number far beyond an integer's range and a negative width. The id is 1
// throughout, so an answer is due each time whatever else is wrong.
TEST_F(McpMessages, WrongTypesAlwaysGetAnAnswer) {
  const std::vector<std::string> methods = {"initialize", "tools/list", "tools/call", "ping", "prompts/list", "x"};
  const std::vector<std::string> params = {
      "null", "1", "-2.5", "\"s\"", "[]", "{}", "{\"name\":5}", "{\"name\":\"image_info\",\"arguments\":[1]}",
      "{\"name\":\"compress_image\",\"arguments\":{\"path\":\"/none\",\"format\":[],\"colors\":1e300,"
      "\"width\":-1,\"dither_level\":\"x\",\"output\":{}}}",
      "{\"name\":\"compress_image\",\"arguments\":{\"path\":\"~\",\"method\":null}}",
      "{\"protocolVersion\":{},\"clientInfo\":{\"title\":null,\"name\":[]}}"};
  for (const auto& method : methods)
    for (const auto& param : params) {
      std::string line = "{\"id\":1,\"method\":\"" + method + "\",\"params\":" + param + "}";
      auto response = answer_mcp_line(line);
      ASSERT_TRUE(response) << line;
      EXPECT_EQ((*response)["jsonrpc"], "2.0") << line;
      // Comparing the two booleans with != is an exclusive or: an answer with both members fails
      // as much as one with neither.
      EXPECT_TRUE(response->contains("result") != response->contains("error")) << line;
    }
}

// The start and end are passed in, so the duration can be checked exactly: 1250 - 1000 gives 250.
// An absent client is written as null and not left out, which keeps the set of keys the same.
TEST(McpLog, EntryMsAndOutcome) {
  McpLogSessionFields session{"0123abcd", std::nullopt, "pid 1"};
  Json args = {{"path", "/a"}};
  auto ok = mcp_log_entry(session, "tools/call", std::string("image_info"), &args,
                          LogOutcome::success({{"colors", 3}}), 1000, 1250, false);
  EXPECT_EQ(compact_json(ok),
            "{\"ts\":1000,\"ms\":250,\"session\":\"0123abcd\",\"client\":null,\"parent\":\"pid 1\",\"method\":\"tools/call\","
            "\"tool\":\"image_info\",\"args\":{\"path\":\"/a\"},\"ok\":true,\"blocked\":false,\"result\":{\"colors\":3},"
            "\"error\":null}");
  // A clock set back during the request, or one before the epoch, gives 0.
  EXPECT_EQ(mcp_log_entry(session, "x", std::nullopt, nullptr, LogOutcome::success(nullptr), 1000, 900, false)["ms"], 0);
  EXPECT_EQ(mcp_log_entry(session, "x", std::nullopt, nullptr, LogOutcome::success(nullptr), 0, 0, false)["ms"], 0);
}

// A string of the entry past 4 KiB keeps its first and last 2 KiB, at whole
// characters, around a mark saying how many bytes were cut; a path keeps its name.
TEST(McpLog, LongStringsAreCutWithAMark) {
  // 1 + 3145728 + 10 bytes, 3145739 in all. After the first and last 2048 are kept, the mark names
  // 3141643 cut bytes.
  const std::string path = "/" + std::string(3 << 20, 'd') + "/photo.png";
  const std::string cut_path = path.substr(0, 2048) + "\u2026[" + std::to_string(path.size() - 4096) + " bytes cut]\u2026" +
                               path.substr(path.size() - 2048);
  // The leading x shifts the 3-byte characters so that neither cut falls between two of them. Of
  // 9001 bytes the head keeps 1 + 682 * 3 = 2047 and the tail 682 * 3 = 2046, both a little under
  // 2048, and the mark names 4908.
  const std::string euros = "x" + [] { std::string s; for (int i = 0; i < 3000; ++i) s += "\u20ac"; return s; }();  // 3-byte characters
  McpLogSessionFields session{"0123abcd", std::string(5000, 'c'), "pid 1"};
  Json args = {{"path", path}, {"names", {euros, "short"}}, {std::string(5000, 'k'), 1}};
  auto entry = mcp_log_entry(session, "tools/call", std::string("image_info"), &args,
                             LogOutcome::failure("Couldn't read " + path + ": File name too long"), 0, 0, false);

  EXPECT_EQ(entry["args"]["path"], cut_path);
  const std::string error = entry["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with("Couldn't read /ddd")) << error.substr(0, 40);
  EXPECT_TRUE(error.ends_with("ddd/photo.png: File name too long")) << error.substr(error.size() - 40);
  // The text around the path adds 34 bytes: 14 for "Couldn't read " and 20 for ": File name too
  // long". The message is cut as one string after it is put together, so its start and the reason
  // at its end both survive.
  EXPECT_NE(error.find("\u2026[" + std::to_string(path.size() + 34 - 4096) + " bytes cut]\u2026"), std::string::npos);
  EXPECT_EQ(entry["args"]["names"][1], "short");
  const std::string cut_euros = entry["args"]["names"][0].get<std::string>();
  EXPECT_TRUE(is_valid_utf8(cut_euros));
  EXPECT_EQ(cut_euros.substr(0, 2047), euros.substr(0, 2047)) << "x and 682 whole euro signs";
  EXPECT_NE(cut_euros.find("\u2026[" + std::to_string(euros.size() - 2047 - 2046) + " bytes cut]\u2026"), std::string::npos);
  // 5000 bytes less the 4096 kept leaves the 904 in the mark. The mark comes on top of the kept
  // bytes, so a cut string is a little longer than 4 KiB.
  EXPECT_EQ(entry["client"].get<std::string>().size(), 4096 + std::string("\u2026[904 bytes cut]\u2026").size());
  ASSERT_EQ(entry["args"].size(), 3u);
  EXPECT_EQ(entry["args"].back(), 1) << "a key is cut too, its member kept in place";
  EXPECT_LT(compact_json(entry).size(), 5 * (kMcpLogStringBytes + 100) + 500) << "five cut strings and the rest";
}

// An entry whose strings are all short can still be long: its arguments and result
// are then kept as cut JSON text, and the entry stays far below the rotation size.
TEST(McpLog, AnEntryStaysSmallWhateverItsArguments) {
  McpLogSessionFields session{"0123abcd", std::nullopt, "pid 1"};
  Json args = {{"path", "/a.png"}, {"many", Json::array()}};
  for (int i = 0; i < 20000; ++i) args["many"].push_back("ab");  // 100 KB
  Json result = {{"list", args["many"]}};
  auto entry = mcp_log_entry(session, "tools/call", std::string("image_info"), &args, LogOutcome::success(result), 0, 0, false);
  // The object has turned into a string that holds the beginning of its own JSON text. A reader of
  // the log has to expect either form in args and in result.
  ASSERT_TRUE(entry["args"].is_string());
  EXPECT_TRUE(entry["args"].get<std::string>().starts_with("{\"path\":\"/a.png\",\"many\":[\"ab\",\"ab\","));
  EXPECT_NE(entry["args"].get<std::string>().find(" bytes cut]\u2026"), std::string::npos);
  EXPECT_TRUE(entry["result"].is_string());
  EXPECT_LT(compact_json(entry).size(), kMcpLogEntryBytes);

  // Arguments that are short as a whole stay a JSON object, equal to what was passed in.
  Json small = {{"path", "/a.png"}, {"many", {"ab", "cd"}}};
  EXPECT_EQ(mcp_log_entry(session, "tools/call", std::string("image_info"), &small, LogOutcome::success(nullptr), 0, 0, false)["args"], small);
}

TEST(McpLog, RotatesOnlyPastTwoMebibytes) {
  TempDir dir;
  const auto current = dir.path() / "cfg" / "mcp-log.jsonl";
  const auto previous = dir.path() / "cfg" / "mcp-log.1.jsonl";
  append_mcp_log_line(dir.path() / "cfg", "first");  // creates the missing directory
  EXPECT_EQ(read_text(current), "first\n");

  // With its line feed the file is 2097152 bytes, exactly 2 MiB. The size before the append
  // decides, so "x" and its line feed still go in, which makes 2097154, and the older log stays
  // untouched.
  write_text(current, std::string(2097151, 'a') + "\n");
  write_text(previous, "old\n");
  append_mcp_log_line(dir.path() / "cfg", "x");
  EXPECT_EQ(std::filesystem::file_size(current), 2097154u) << "exactly 2 MiB is appended to";
  EXPECT_EQ(read_text(previous), "old\n");

  // One byte over 2 MiB: the full log takes the place of the older one, and the new entry starts
  // an empty file. Only one older generation is kept.
  write_text(current, std::string(2097152, 'b') + "\n");
  append_mcp_log_line(dir.path() / "cfg", "y");
  EXPECT_EQ(read_text(current), "y\n");
  EXPECT_EQ(std::filesystem::file_size(previous), 2097153u) << "the older generation is replaced";
}

// Under a file-size limit an entry is written whole or not at all: never half a
// line that would take the next entry with it.
TEST(McpLog, AnEntryPastTheFileSizeLimitIsNotBegun) {
  struct Case {
    std::string before;
    rlim_t limit;
    std::string after;
  };
  // "entry" and its line feed take 6 bytes. After "one\n" that ends at 10, which a limit of 10
  // allows and 9 does not. After "half" a line feed must come first, so 4 + 1 + 6 = 11 is needed;
  // at 10 nothing is written, not even that line feed.
  const std::vector<Case> cases = {
      {"one\n", 100, "one\nentry\n"},
      {"one\n", 10, "one\nentry\n"},  // exactly the limit
      {"one\n", 9, "one\n"},
      {"half", 11, "half\nentry\n"},  // the line feed that ends the half line counts
      {"half", 10, "half"},
      {std::string(200, 'x') + "\n", 100, std::string(200, 'x') + "\n"},  // already past the limit
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_text(dir.path() / "mcp-log.jsonl", c.before);
    {
      // The limit covers the append alone and ends with this block, before the file is read back.
      test_helpers::ScopedFileSizeLimit limit(c.limit);
      append_mcp_log_line(dir.path(), "entry");
    }
    EXPECT_EQ(read_text(dir.path() / "mcp-log.jsonl"), c.after) << c.before.substr(0, 10) << " under " << c.limit;
  }
}

// The log directory would have to lie inside a regular file, so it can't be created. The entry is
// dropped without an exception, because a log that can't be written must not stop a request, and
// the file in the way keeps its content.
TEST(McpLog, UnwritableDirectoryIsSilent) {
  TempDir dir;
  write_text(dir.path() / "file", "x");
  append_mcp_log_line(dir.path() / "file" / "cfg", "entry");
  EXPECT_EQ(read_text(dir.path() / "file"), "x");
}

TEST(McpSessionLabel, ParentLabelFromPsOutput) {
  struct Case {
    std::string output, label;
  };
  // Blanks around the output are trimmed and only what follows the last slash is kept, so "dir/"
  // leaves an empty name before the number. Blank output gives the number alone. An invalid byte
  // becomes U+FFFD; the literal is split after it because c is a hex digit and would be read as
  // part of the escape.
  for (const auto& c : std::vector<Case>{{"editor\n", "editor (pid 42)"},
                                         {"  /usr/bin/node \n", "node (pid 42)"},
                                         {"dir/\n", " (pid 42)"},
                                         {"", "pid 42"},
                                         {" \t\n", "pid 42"},
                                         {"ab\xFF" "c\n", "ab\xEF\xBF\xBD" "c (pid 42)"}})
    EXPECT_EQ(parent_label_from_ps(c.output, 42), c.label) << c.output;
}

TEST(McpSessionLabel, RunsTheSystemsPsNeverOneOnPath) {
  // Our own process is certainly there; ps may be missing on a bare machine.
  const std::string pid = std::to_string(getpid());
  // Taken with the normal PATH, this is the value to compare with below. Both forms are accepted,
  // but a label naming another program is not.
  const std::string label = parent_label(getpid());
  EXPECT_TRUE(label == "pid " + pid || label == "mcp_tests (pid " + pid + ")") << label;

  // A ps planted in a folder on PATH, first, is never run.
  TempDir planted;
  const std::string marker = (planted.path() / "ran").string();
  // The planted script betrays itself twice: its output would change the label, and the marker
  // file would remain even if that output were thrown away. It has to be executable, or its not
  // being run would prove nothing.
  write_text(planted.path() / "ps", "#!/bin/sh\necho planted\n: > '" + marker + "'\n");
  ASSERT_EQ(::chmod((planted.path() / "ps").c_str(), 0755), 0);
  {
    ScopedEnv path("PATH", planted.path().string() + ":/usr/bin:/bin");
    EXPECT_EQ(parent_label(getpid()), label);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));

  // Without a ps in the system's folders the label is the number alone.
  const char* const missing[] = {"/no/such/folder/ps"};
  // The second argument replaces the list of places where ps is looked for, so a machine without
  // one can be tested anywhere.
  EXPECT_EQ(parent_label(getpid(), missing), "pid " + pid);
}

}  // namespace
}  // namespace lumenfold
