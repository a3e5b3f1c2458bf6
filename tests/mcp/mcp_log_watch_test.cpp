// The activity watcher's look at the log and the log commands' bodies.
#include <gtest/gtest.h>

#include <filesystem>

#include "mcp/mcp_log.h"
#include "mcp/mcp_log_watch.h"
#include "common/json.h"
#include "helpers/temp_env.h"

namespace lumenfold {
namespace {

using Json = nlohmann::ordered_json;
using test_helpers::TempDir;
using test_helpers::write_text;

// A log file in memory that the looks read, as the watcher reads the real one.
struct Log {
  std::string bytes;
  bool readable = true;
  uint64_t offset = 0;
  int reads = 0;
  Json look() {
    McpWatchLook step = mcp_watch_look(offset, bytes.size(), [this]() -> std::optional<std::string> {
      ++reads;
      if (!readable) return std::nullopt;
      return bytes;
    });
    offset = step.offset;
    return step.batch;
  }
};

TEST(McpWatchLook, SendsOnlyCompleteNewLinesOldestFirst) {
  Log log{R"({"old":1})" "\n"};
  log.offset = log.bytes.size();  // entries before the start are never sent
  EXPECT_EQ(log.look(), Json::array());
  EXPECT_EQ(log.reads, 0) << "an unchanged size costs no read";

  log.bytes += "{\"n\":1}\n{\"n\":2}\r\n{\"n\":3}\n";
  EXPECT_EQ(log.look().dump(), R"([{"n":1},{"n":2},{"n":3}])");

  log.bytes += R"({"n":4,"half")";  // still being written
  EXPECT_EQ(log.look(), Json::array());
  log.bytes += ":true}\n";
  EXPECT_EQ(log.look().dump(), R"([{"n":4,"half":true}])");
}

TEST(McpWatchLook, AnyJsonValueIsSentAndOtherLinesAreSkipped) {
  Log log;
  log.bytes = "42\n[1,2]\nnot json\n\n  {\"b\":1,\"a\":2}  \n";
  EXPECT_EQ(log.look().dump(), R"([42,[1,2],{"b":1,"a":2}])");
  log.bytes += "garbage\n\n";
  EXPECT_EQ(log.look(), Json::array()) << "only unparsable lines: no event";
  const uint64_t after = log.offset;
  EXPECT_EQ(after, log.bytes.size()) << "they are never tried again";
  log.bytes += "{\"s\":\"caf\xff\"}\n";
  EXPECT_EQ(log.look()[0]["s"], "caf\xef\xbf\xbd");
}

TEST(McpWatchLook, RotationClearAndSameSizeReplacement) {
  Log log;
  log.bytes = "{\"n\":1}\n{\"n\":2}\n";
  log.look();
  // Rotated: a new, smaller file with one entry is read from its start.
  log.bytes = "{\"n\":3}\n";
  EXPECT_EQ(log.look().dump(), R"([{"n":3}])");
  // Cleared: a missing file reads as size 0 and the offset returns to 0.
  log.bytes.clear();
  EXPECT_EQ(log.look(), Json::array());
  EXPECT_EQ(log.offset, 0u);
  log.bytes = "{\"n\":4}\n";
  EXPECT_EQ(log.look().dump(), R"([{"n":4}])");
  // Replaced by a file of the same size: nothing is new.
  log.bytes = "{\"n\":5}\n";
  EXPECT_EQ(log.look(), Json::array());
}

TEST(McpWatchLook, FailedReadIsRetriedAndLateBytesWait) {
  Log log;
  log.bytes = "{\"n\":1}\n";
  log.readable = false;
  EXPECT_EQ(log.look(), Json::array());
  EXPECT_EQ(log.offset, 0u);
  log.readable = true;
  EXPECT_EQ(log.look().dump(), R"([{"n":1}])");

  // Bytes that arrive between the size and the read wait for the next look.
  McpWatchLook step = mcp_watch_look(log.offset, log.offset + 8, [&] { return log.bytes + "{\"n\":2}\n{\"n\":3}\n"; });
  EXPECT_EQ(step.batch.dump(), R"([{"n":2}])");

  // Starting inside a half-written entry: its remainder is not JSON.
  McpWatchLook middle = mcp_watch_look(3, 16, [] { return std::optional<std::string>("{\"n\":1}\n{\"n\":2}\n"); });
  EXPECT_EQ(middle.batch.dump(), R"([{"n":2}])");
}

class McpLogCommands : public ::testing::Test {
 protected:
  void write(const char* name, const std::string& text) { write_text(dir / name, text); }
  TempDir dir;
};

TEST_F(McpLogCommands, NewestFirstAcrossBothFiles) {
  EXPECT_EQ(read_mcp_log(dir.path(), 200), Json::array());
  EXPECT_EQ(mcp_log_stats_job(dir.path()).dump(), R"({"count":0,"latest":null})");

  write("mcp-log.1.jsonl", "{\"n\":1}\n{\"n\":2}\n");
  write("mcp-log.jsonl", "{\"n\":3}\nbroken\n{\"n\":4}\n{\"n\":5}");  // the last one has no line feed yet
  EXPECT_EQ(read_mcp_log(dir.path(), 200).dump(), R"([{"n":5},{"n":4},{"n":3},{"n":2},{"n":1}])");
  EXPECT_EQ(read_mcp_log(dir.path(), 2).dump(), R"([{"n":5},{"n":4}])");
  EXPECT_EQ(read_mcp_log(dir.path(), 0), Json::array());
  EXPECT_EQ(mcp_log_stats_job(dir.path()).dump(), R"({"count":5,"latest":{"n":5}})")
      << "count takes line feeds, latest the newest entry";
}

TEST_F(McpLogCommands, InvalidCurrentFileFallsBackToThePreviousGeneration) {
  write("mcp-log.1.jsonl", "{\"n\":1}\n");
  write("mcp-log.jsonl", "not json\n");
  EXPECT_EQ(mcp_log_stats_job(dir.path()).dump(), R"({"count":2,"latest":{"n":1}})");

  write("mcp-log.jsonl", "{\"n\":2}\n\xff\xfe\n");  // not UTF-8: read as empty, still counted
  EXPECT_EQ(read_mcp_log(dir.path(), 200).dump(), R"([{"n":1}])");
  EXPECT_EQ(mcp_log_stats_job(dir.path()).dump(), R"({"count":3,"latest":{"n":1}})");
}

TEST_F(McpLogCommands, ClearDeletesBothAndStopsAtTheFirstFailure) {
  write("mcp-log.1.jsonl", "{}\n");
  ASSERT_TRUE(mcp_log_clear(dir.path()).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "mcp-log.1.jsonl"));
  ASSERT_TRUE(mcp_log_clear(dir.path()).ok()) << "missing files are no error";

  // A folder in place of the current log cannot be deleted as a file (also by root).
  std::filesystem::create_directory(dir / "mcp-log.jsonl");
  write("mcp-log.1.jsonl", "{}\n");
  auto cleared = mcp_log_clear(dir.path());
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error(), "Couldn't clear the log: Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::exists(dir / "mcp-log.1.jsonl"));
}

// An append cut short (a full disk) leaves half a line: the next entry starts on a
// line of its own, and the watcher and the readers skip the torn one.
TEST_F(McpLogCommands, AnEntryAfterHalfALineIsALineOfItsOwn) {
  const std::string torn = R"({"n":1,"method":"tools/ca)";
  struct Case {
    std::string before, after;
  };
  const Case cases[] = {
      {torn, torn + "\n{\"n\":2}\n"},
      {"{\"n\":1}\n", "{\"n\":1}\n{\"n\":2}\n"},  // a whole last line gets no blank one
      {"", "{\"n\":2}\n"},
  };
  for (const Case& c : cases) {
    write("mcp-log.jsonl", c.before);
    append_mcp_log_line(dir.path(), R"({"n":2})");
    EXPECT_EQ(test_helpers::read_text(dir / "mcp-log.jsonl"), c.after) << c.before;
  }

  write("mcp-log.jsonl", "{\"n\":0}\n" + torn);
  append_mcp_log_line(dir.path(), R"({"n":2})");
  append_mcp_log_line(dir.path(), R"({"n":3})");
  EXPECT_EQ(read_mcp_log(dir.path(), 200).dump(), R"([{"n":3},{"n":2},{"n":0}])");
  const std::string bytes = test_helpers::read_text(dir / "mcp-log.jsonl");
  // A watcher that started before the torn line, or after it.
  for (uint64_t offset : {uint64_t{8}, uint64_t{8 + torn.size()}}) {
    McpWatchLook look = mcp_watch_look(offset, bytes.size(), [&] { return std::optional<std::string>(bytes); });
    EXPECT_EQ(look.batch.dump(), R"([{"n":2},{"n":3}])") << offset;
  }
}

// An entry whose path was cut for the log reads back like any other, its mark and
// the path's ends intact, for the commands and for the watcher.
TEST_F(McpLogCommands, AnEntryWithACutPathReadsBack) {
  const std::string path = "/home/u/" + std::string(1 << 20, 'd') + "/photo.png";
  const Json args = {{"path", path}};
  const Json entry = mcp_log_entry({"0123abcd", std::nullopt, "pid 1"}, "tools/call", std::string("image_info"), &args,
                                   LogOutcome::failure("Couldn't read " + path + ": File name too long"), 1, 2, false);
  append_mcp_log_line(dir.path(), compact_json(entry));
  EXPECT_LT(std::filesystem::file_size(dir / "mcp-log.jsonl"), 3 * kMcpLogStringBytes);

  const Json read = read_mcp_log(dir.path(), 10);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0], entry);
  const std::string kept = read[0]["args"]["path"].get<std::string>();
  EXPECT_TRUE(kept.starts_with("/home/u/ddd"));
  EXPECT_TRUE(kept.ends_with("ddd/photo.png"));
  EXPECT_NE(kept.find("\u2026[" + std::to_string(path.size() - 4096) + " bytes cut]\u2026"), std::string::npos);
  EXPECT_EQ(mcp_log_stats_job(dir.path())["latest"], entry);

  const std::string bytes = test_helpers::read_text(dir / "mcp-log.jsonl");
  McpWatchLook look = mcp_watch_look(0, bytes.size(), [&] { return std::optional<std::string>(bytes); });
  EXPECT_EQ(look.batch, Json::array({entry}));
}

}  // namespace
}  // namespace lumenfold
