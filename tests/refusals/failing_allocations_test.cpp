// Every allocation of a job made to fail in turn, on a small picture of each road:
// the job fails in words that say it ran out of memory (or succeeds), gives back its
// room, and the next job is done. Through the server's answer to a tool call and the
// desktop's image command bodies; one refusal at a time, and runs of them in a row,
// as memory that has run out refuses them.
#include "refusals/failing_allocations.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/job_failure.h"
#include "common/json.h"
#include "framework/app.h"
#include "helpers/image_writers.h"
#include "helpers/temp_env.h"
#include "mcp/mcp.h"
#include "mcp/mcp_log_watch.h"
#include "pipeline/document.h"
#include "pipeline/encoders.h"
#include "pipeline/parallel_pool.h"

#include <brimvale/brimvale.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <webp/decode.h>

#include <thread>

namespace lumenfold {
namespace {

using test_helpers::ScopedEnv;
using test_helpers::TempDir;
using test_images::Bytes;
using test_images::make_png;
using test_images::PngSpec;

// The most runs of one sweep: every allocation of a job that makes fewer, else an
// even sample across them (sparser under the sanitizer, whose runs are slower).
#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kMostRuns = 40;
#else
constexpr uint64_t kMostRuns = 400;
#endif

struct Outcome {
  bool ok = false;
  std::string error;  // when not ok
};

// Where a job's armed part starts and ends: the work before (an open the command
// needs) and after (reading the answer) is not swept.
struct Window {
  std::function<void()> start;
  std::function<void()> stop;
};
using Job = std::function<Outcome(const Window&)>;

// The lengths of the runs of refusals beside single ones, each swept more sparsely.
constexpr uint64_t kRunLengths[] = {5, 20};
constexpr uint64_t kRunSampling = 8;

// Runs `job` once with no failure to count its allocations, then once for each
// (sampled, at most `most_runs`) allocation made to fail, with the `run` - 1 after
// it, then once more with none.
void sweep(const std::string& road, const Job& job, uint64_t most_runs = kMostRuns, uint64_t run = 1) {
  uint64_t made = 0;
  const Outcome clean = job({[] { failing_allocations::count_from_now(); }, [&] { made = failing_allocations::counted(); }});
  ASSERT_TRUE(clean.ok) << road << ": " << clean.error;
  const uint64_t step = std::max<uint64_t>(1, made / most_runs);
  uint64_t failed_in_words = 0;
  struct Disarmed {
    ~Disarmed() { failing_allocations::disarm(); }
  } disarmed;  // whatever the job lets out, the next test allocates freely
  for (uint64_t nth = 1; nth <= made + step; nth += step) {
    bool reached = false;
    const Outcome outcome =
        job({[nth, run] { failing_allocations::arm(nth, run); }, [&] { reached = failing_allocations::disarm(); }});
    if (!reached) continue;  // this run made fewer allocations
    if (!outcome.ok) {
      // An encoder that says it succeeded after an allocation it was refused is
      // found out by the read-back.
      EXPECT_TRUE(outcome.error.find("ran out of memory") != std::string::npos ||
                  outcome.error.find("didn't read back") != std::string::npos)
          << road << ", allocations " << nth << " to " << nth + run - 1 << " of " << made << ": " << outcome.error;
      ++failed_in_words;
    }
  }
  EXPECT_GT(failed_in_words, 0u) << road;
  const Outcome after = job({[] {}, [] {}});
  EXPECT_TRUE(after.ok) << road << " after the sweep: " << after.error;
}

// A 16x16 picture with transparent edges, many colours and a gradient.
Bytes small_picture() {
  PngSpec spec;
  spec.width = spec.height = 16;
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 16; ++x) {
      const bool edge = x == 0 || y == 0 || x == 15 || y == 15;
      spec.samples.insert(spec.samples.end(),
                          {uint8_t(x * 16), uint8_t(y * 16), uint8_t((x * y) & 0xFF), uint8_t(edge ? 0 : 128 + x * 8)});
    }
  return make_png(spec);
}

// Holds every worker of the pool in one loop until all have come, round after round,
// so that each worker the pool started is running before a sweep begins: on a loaded
// machine the pool's own meeting at its start may end before the last of them came,
// and the pool would then start that one during a sweep.
void wait_for_every_worker() {
  const uint32_t workers = parallel_pool_started();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < deadline) {
    std::mutex mutex;
    std::set<std::thread::id> came;
    std::atomic<uint32_t> arrived{0};
    const auto round_ends = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    tbb::parallel_for(
        tbb::blocked_range<uint32_t>(0, workers + 1, 1),
        [&](const tbb::blocked_range<uint32_t>&) {
          {
            std::lock_guard lock(mutex);
            came.insert(std::this_thread::get_id());
          }
          arrived.fetch_add(1);
          while (arrived.load() <= workers && std::chrono::steady_clock::now() < round_ends)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        tbb::simple_partitioner());
    if (came.size() == workers + 1) return;
  }
}

class FailingAllocations : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pool's workers start with the program, as in the server and the desktop:
    // a worker the pool started later, its allocation refused, would end this process
    // from a thread of the pool's own rather than fail the job.
    start_parallel_pool();
    wait_for_every_worker();
    source_ = (dir_ / "small.png").string();
    ASSERT_TRUE(write_file_atomically(source_, small_picture()).ok());
  }
  TempDir dir_;
  ScopedEnv config_{"XDG_CONFIG_HOME", dir_.path().string()};
  ScopedEnv home_{"HOME", dir_.path().string()};
  std::string source_;
};

// The roads: each a compress_image's arguments beside path and output, and the
// desktop's settings for the same; the slow ones sample fewer allocations.
struct Road {
  const char* name;
  Json arguments;
  Settings settings;
  uint64_t most_runs = kMostRuns;
};

std::vector<Road> roads() {
  const auto with = [](auto change) {
    Settings settings;
    change(settings);
    return settings;
  };
  return {
      {"png quantize", Json::object(), Settings{}},
      {"png posterize", {{"method", "posterize"}}, with([](Settings& s) { s.method = Method::Posterize; })},
      {"png lossy", {{"method", "lossy"}}, with([](Settings& s) { s.method = Method::Lossy; })},
      {"png resized and trimmed", {{"width", 9}, {"trim", true}}, with([](Settings& s) {
         s.resize = std::pair{9u, 9u};
         s.trim = true;
       })},
      {"webp lossless", {{"format", "webp"}}, with([](Settings& s) { s.format = Format::Webp; })},
      {"webp lossy", {{"format", "webp"}, {"webp_lossy", true}}, with([](Settings& s) {
         s.format = Format::Webp;
         s.lossy = true;
       })},
      {"png best", {{"compression", "best"}}, with([](Settings& s) { s.compression = Compression::Best; }),
       kMostRuns / 40},
      {"avif", {{"format", "avif"}}, with([](Settings& s) { s.format = Format::Avif; }), kMostRuns / 4},
  };
}

// The tool call's answer as the client reads it: done, or the error's text.
Outcome tool_outcome(const std::optional<Json>& answer) {
  if (!answer) return {false, "no answer"};
  if (const Json* error = json_member(*answer, "error")) return {false, error->value("message", "")};
  const Json& result = (*answer)["result"];
  const std::string text = result["content"][0].value("text", "");
  if (result.value("isError", false)) return {false, text};
  // A done call's text is its result written out, never left empty.
  const auto written = parse_json_text(text);
  if (!written.ok() || written.value() != result["structuredContent"])
    return {false, "done, but its text is not its result: \"" + text + "\""};
  return {true, ""};
}

std::string tool_call(const char* tool, const Json& arguments, int id = 7) {
  Json line = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
               {"params", {{"name", tool}, {"arguments", arguments}}}};
  return line.dump();
}

// The server's loop over `input`, as one read brings it, with the loop in the window:
// its answers, a line each.
std::vector<std::string> served(const std::string& input, const Window& window) {
  int in[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::write(in[1], input.data(), input.size()), ssize_t(input.size()));
  ::close(in[1]);
  const int out = ::memfd_create("answers", MFD_CLOEXEC);
  window.start();
  serve_mcp(in[0], out);
  window.stop();
  ::close(in[0]);
  std::string text(size_t(::lseek(out, 0, SEEK_END)), '\0');
  EXPECT_EQ(::pread(out, text.data(), text.size(), 0), ssize_t(text.size()));
  ::close(out);
  std::vector<std::string> answers;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    answers.push_back(text.substr(start, end - start));
  return answers;
}

// A tool call through the server's loop: the reading, the tool, the log and the
// reply's text as the server writes it, under the call's own id. A call that writes `output` answers that it
// failed only with the file before still in place.
Outcome answered(const std::string& line, const Window& window, const std::string& output = {}) {
  const std::string before = "the file before";
  if (!output.empty()) {
    EXPECT_TRUE(write_file_atomically(output, std::span(reinterpret_cast<const uint8_t*>(before.data()), before.size())).ok());
  }
  const std::vector<std::string> lines = served(line + "\n", window);
  EXPECT_LE(lines.size(), 1u) << "answered more than once";
  const std::optional<std::string> text = lines.empty() ? std::nullopt : std::optional(lines.front());
  const std::optional<Json> answer = text ? std::optional<Json>(parse_json_text(*text).value()) : std::nullopt;
  if (answer) {
    EXPECT_EQ((*answer)["id"], 7) << "answered under another id: " << *text;
  }
  const Outcome outcome = tool_outcome(answer);
  if (!outcome.ok && !output.empty()) {
    EXPECT_EQ(test_helpers::read_text(output), before) << "failed after writing: " << outcome.error;
  }
  return outcome;
}

// The name of a road swept with runs of `run` refusals.
std::string with_runs(const std::string& road, uint64_t run) {
  return run == 1 ? road : road + ", runs of " + std::to_string(run);
}

// Every road's tool call swept, its allocations refused `run` at a time, sampled at
// most `most_runs / sampling` times.
void sweep_server_roads(const std::string& source, const std::filesystem::path& dir, uint64_t run, uint64_t sampling) {
  const std::string output = (dir / "out").string();
  for (const Road& road : roads()) {
    Json arguments = road.arguments;
    arguments["path"] = source;
    arguments["output"] = output;
    arguments["overwrite"] = true;
    const std::string line = tool_call("compress_image", arguments);
    sweep(with_runs(road.name, run), [&](const Window& window) { return answered(line, window, output); },
          std::max<uint64_t>(1, road.most_runs / sampling), run);
  }
  const std::string info = tool_call("image_info", {{"path", source}});
  sweep(with_runs("image_info", run), [&](const Window& window) { return answered(info, window); },
        kMostRuns / sampling, run);
}

TEST_F(FailingAllocations, ServerToolCallsFailInWords) { sweep_server_roads(source_, dir_.path(), 1, 1); }

// Memory that has run out refuses allocations in runs, not one at a time: a run of
// them, wherever it starts, fails the call in words as one refusal does.
TEST_F(FailingAllocations, ServerToolCallsSurviveRunsOfRefusals) {
  // A run this long can take in an allocation of the pool's own (a worker joining a
  // job's arena), which the pool does not survive: the roads run on this thread alone.
  const tbb::global_control alone(tbb::global_control::max_allowed_parallelism, 1);
  for (const uint64_t run : kRunLengths) sweep_server_roads(source_, dir_.path(), run, kRunSampling);
}

// The server's loop over lines that came in one read, with each allocation from the
// loop's start on refused in turn: every request is answered once, in order, under
// its own id (its result, or a refusal that it ran out of memory), the notification
// by nothing, and the loop goes on to the end of the input.
TEST_F(FailingAllocations, TheServerAnswersEveryRequestUnderItsOwnId) {
  const std::vector<std::string> lines = {
      R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
      tool_call("image_info", {{"path", source_}}),  // id 7
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","id":"three","method":"tools/list"})",
      R"({"jsonrpc":"2.0","id":4.5,"method":"ping"})",
  };
  const std::vector<Json> ids = {1, 7, "three", 4.5};
  std::string input;
  for (const std::string& line : lines) input += line + "\n";

  // The loop's answers, one a line, with the allocation `arm` names refused.
  const auto serve = [&](const std::function<void()>& arm, bool& reached) {
    return served(input, {arm, [&] { reached = failing_allocations::disarm(); }});
  };

  bool reached = false;
  ASSERT_EQ(serve([] { failing_allocations::count_from_now(); }, reached).size(), ids.size());
  const uint64_t made = failing_allocations::counted();
  const uint64_t step = std::max<uint64_t>(1, made / kMostRuns);
  uint64_t refused = 0;
  for (uint64_t nth = 1; nth <= made + step; nth += step) {
    const std::vector<std::string> answers = serve([nth] { failing_allocations::arm(nth); }, reached);
    if (!reached) continue;
    SCOPED_TRACE("allocation " + std::to_string(nth) + " of " + std::to_string(made));
    ASSERT_EQ(answers.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      const Json answer = parse_json_text(answers[i]).value();
      EXPECT_EQ(answer["id"], ids[i]) << answers[i];
      const Json* error = json_member(answer, "error");
      const Json* result = json_member(answer, "result");
      const bool tool_error = result && result->is_object() && result->value("isError", false);
      if (error || tool_error) {
        ++refused;
        EXPECT_NE(answers[i].find("ran out of memory"), std::string::npos) << answers[i];
      }
    }
  }
  EXPECT_GT(refused, 0u);
}

// A batch of every kind of message, its allocations from the read on refused in
// turn, one at a time and in runs: one line answers it, each request under its own
// id and in order (its result, or a refusal in words that it ran out of memory), the
// notification by nothing. Its compress_image call answered as done has replaced its
// file, and one refused has left the file before; a refusal after one request ran
// never loses that request's answer.
TEST_F(FailingAllocations, EachRequestOfABatchIsAnsweredUnderItsOwnId) {
  const std::string output = (dir_ / "batch.png").string();
  const std::string before = "the file before";
  const std::string input = "[" + tool_call("image_info", {{"path", source_}}) + "," +
                            R"({"jsonrpc":"2.0","id":1,"method":"ping"},)" +
                            R"({"jsonrpc":"2.0","method":"notifications/initialized"},)" +
                            tool_call("compress_image", {{"path", source_}, {"output", output}, {"overwrite", true}}, 8) +
                            R"(,{"jsonrpc":"2.0","id":"three","method":"tools/list"}])" + "\n";
  const std::vector<Json> ids = {7, 1, 8, "three"};
  const auto serve = [&](const Window& window) {
    EXPECT_TRUE(write_file_atomically(output, std::span(reinterpret_cast<const uint8_t*>(before.data()), before.size())).ok());
    return served(input, window);
  };

  uint64_t made = 0;
  ASSERT_EQ(serve({[] { failing_allocations::count_from_now(); }, [&] { made = failing_allocations::counted(); }}).size(), 1u);
  for (const uint64_t run : {uint64_t{1}, kRunLengths[0], kRunLengths[1]}) {
    const uint64_t step = std::max<uint64_t>(1, made / (run == 1 ? kMostRuns : kMostRuns / kRunSampling));
    uint64_t refused = 0;
    for (uint64_t nth = 1; nth <= made + step; nth += step) {
      bool reached = false;
      const std::vector<std::string> lines =
          serve({[=] { failing_allocations::arm(nth, run); }, [&] { reached = failing_allocations::disarm(); }});
      if (!reached) continue;
      SCOPED_TRACE("allocations " + std::to_string(nth) + " to " + std::to_string(nth + run - 1) + " of " +
                   std::to_string(made));
      ASSERT_EQ(lines.size(), 1u);
      const Json answers = parse_json_text(lines[0]).value();
      ASSERT_TRUE(answers.is_array()) << lines[0];
      ASSERT_EQ(answers.size(), ids.size()) << lines[0];
      for (size_t i = 0; i < ids.size(); ++i) {
        const Json& answer = answers[i];
        EXPECT_EQ(answer["id"], ids[i]) << lines[0];
        const bool tool = i == 0 || i == 2;
        const Outcome outcome = tool ? tool_outcome(answer) : Outcome{!json_member(answer, "error"), answer.dump()};
        if (outcome.ok) continue;
        ++refused;
        EXPECT_NE(outcome.error.find("ran out of memory"), std::string::npos) << answer.dump();
      }
      const bool compressed = tool_outcome(answers[2]).ok;
      EXPECT_EQ(test_helpers::read_text(output) != before, compressed)
          << (compressed ? "done without replacing its file" : "failed after writing");
    }
    EXPECT_GT(refused, 0u) << "runs of " << run;
  }
}

template <typename T>
Outcome outcome_of(const Result<T>& result) {
  if (result.ok()) return {true, ""};
  return {false, result.error()};
}

// A command's outcome, run as the desktop's edge runs it: a single refusal is told in
// the job's words, made ahead; under a run of refusals those words may be refused too,
// and then the memory failure reaches the edge, which answers it from fixed room.
template <typename Command>
Outcome at_the_edge(uint64_t run, const Window& window, Command command) {
  std::optional<decltype(command())> result;
  window.start();
  try {
    result.emplace(command());
  } catch (const std::bad_alloc&) {
    window.stop();
    if (run == 1) throw;
    return {false, "ran out of memory (answered at the command's edge)"};
  }
  window.stop();
  return outcome_of(*result);
}

// A command on a document opened before the window, in a state of its own (a render
// done once would be answered from the cache); what the command held is given back.
template <typename Command>
Outcome on_open_document(const std::string& source, const Window& window, Command command, uint64_t run = 1) {
  DocumentState state;
  auto opened = open_image(state, source, run_inline);
  if (!opened.ok()) return {false, "open: " + opened.error()};
  const uint64_t id = opened.value()["id"].get<uint64_t>();
  const Outcome outcome = at_the_edge(run, window, [&] { return command(state, id); });
  EXPECT_EQ(state.memory.jobs(), 0u);
  return outcome;
}

constexpr std::string_view kFileBefore = "the file before";

void put_file_before(const std::string& path) {
  ASSERT_TRUE(write_file_atomically(path, std::span(reinterpret_cast<const uint8_t*>(kFileBefore.data()),
                                                    kFileBefore.size())).ok());
}

// A desktop save answers before it puts its file in place: each allocation from the
// rename on refused in turn, the save is done with the new file there, or fails in
// words with the old one still there. Never a failure answered over the new file.
TEST_F(FailingAllocations, ADesktopSaveThatFailsLeavesTheOldFile) {
  const std::string output = (dir_ / "saved").string();
  for (const Road& road : roads()) {
    if (road.most_runs < kMostRuns) continue;  // the slow encodes: the write is the same
    for (uint64_t nth = 1; nth <= 24; ++nth) {
      SCOPED_TRACE(std::string(road.name) + ", allocation " + std::to_string(nth) + " from the rename");
      DocumentState state;
      auto opened = open_image(state, source_, run_inline);
      ASSERT_TRUE(opened.ok()) << opened.error();
      put_file_before(output);
      WriteOptions writer;
      writer.before_rename = [nth] { failing_allocations::arm(nth); };
      auto saved = save_image(state, opened.value()["id"].get<uint64_t>(), road.settings, output, false, run_inline,
                              writer);
      failing_allocations::disarm();
      if (saved.ok()) {
        EXPECT_NE(test_helpers::read_text(output), kFileBefore);
        EXPECT_EQ(saved.value()["bytes"], std::filesystem::file_size(output));
      } else {
        EXPECT_EQ(test_helpers::read_text(output), kFileBefore) << "failed after writing: " << saved.error();
      }
    }
  }
}

// Every desktop image command swept, its allocations refused `run` at a time,
// sampled at most `most_runs / sampling` times.
void sweep_desktop_commands(const std::string& source, const std::string& output, uint64_t run, uint64_t sampling) {
  const auto most = [&](uint64_t most_runs) { return std::max<uint64_t>(1, most_runs / sampling); };
  sweep(with_runs("open", run), [&](const Window& window) {
    DocumentState state;
    const Outcome opened = at_the_edge(run, window, [&] { return open_image(state, source, run_inline); });
    EXPECT_EQ(state.memory.jobs(), 0u);
    return opened;
  }, most(kMostRuns), run);
  for (const Road& road : roads()) {
    sweep(with_runs(std::string("render, ") + road.name, run), [&](const Window& window) {
      return on_open_document(source, window, [&](DocumentState& state, uint64_t id) {
        return render(state, id, road.settings, run_inline);
      }, run);
    }, most(road.most_runs), run);
    sweep(with_runs(std::string("save, ") + road.name, run), [&](const Window& window) {
      put_file_before(output);
      const Outcome saved = on_open_document(source, window, [&](DocumentState& state, uint64_t id) {
        return save_image(state, id, road.settings, output, false, run_inline);
      }, run);
      if (!saved.ok) {
        EXPECT_EQ(test_helpers::read_text(output), kFileBefore) << "failed after writing: " << saved.error;
      }
      return saved;
    }, most(road.most_runs), run);
  }
  sweep(with_runs("count colors", run), [&](const Window& window) {
    return on_open_document(source, window,
                            [&](DocumentState& state, uint64_t id) { return count_colors(state, id, run_inline); }, run);
  }, most(kMostRuns), run);
}

TEST_F(FailingAllocations, DesktopImageCommandsFailInWordsAndGiveBackTheirRoom) {
  // The pool starts a thread of its own now and then while these run (its start
  // refused, it ends the process from that thread): the commands run on this thread
  // alone, as one worker's share of a job does.
  const tbb::global_control alone(tbb::global_control::max_allowed_parallelism, 1);
  sweep_desktop_commands(source_, (dir_ / "saved").string(), 1, 1);
}

TEST_F(FailingAllocations, DesktopImageCommandsSurviveRunsOfRefusals) {
  // A run this long can take in an allocation of the pool's own (a worker joining a
  // job's arena), which the pool does not survive: the roads run on this thread alone.
  const tbb::global_control alone(tbb::global_control::max_allowed_parallelism, 1);
  for (const uint64_t run : kRunLengths) sweep_desktop_commands(source_, (dir_ / "saved").string(), run, kRunSampling);
}

// A PNG optimization in a pool of this thread alone, its allocations in the window.
Outcome optimized_alone(const brimvale::RawPngImage& raw, const brimvale::PngOptimizeOptions& options,
                        const Window& window) {
  Outcome outcome;
  tbb::task_arena alone(1);
  alone.execute([&] {
    window.start();
    const auto file = brimvale::optimize_to_png(raw, options);
    window.stop();
    outcome.ok = file.ok();
    if (!file.ok()) outcome.error = file.error().kind == brimvale::PngOptimizeError::Kind::OutOfMemory
                                        ? "ran out of memory"
                                        : brimvale::png_error_text(file.error());
  });
  return outcome;
}

// The desktop's watcher of the MCP log, each allocation of a look refused in turn:
// nothing leaves the look, and the entries it could not hand on are handed on, once
// each, at the next.
TEST_F(FailingAllocations, TheActivityWatcherLooksAgainAfterARefusal) {
  const std::filesystem::path log = dir_ / "activity.jsonl";
  const std::string lines = "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n";
  ASSERT_TRUE(write_file_atomically(log, std::span(reinterpret_cast<const uint8_t*>(lines.data()), lines.size())).ok());
  std::vector<int> seen;
  seen.reserve(16);  // the hand-off itself allocates nothing
  const auto emit = [&](const Json& batch) {
    for (const Json& entry : batch) seen.push_back(entry["n"].get<int>());
  };
  failing_allocations::count_from_now();
  ASSERT_EQ(mcp_watch_tick(log, 0, emit), lines.size());
  const uint64_t made = failing_allocations::counted();
  ASSERT_EQ(seen, (std::vector<int>{1, 2, 3}));
  uint64_t refused = 0;
  for (uint64_t nth = 1; nth <= made; ++nth) {
    seen.clear();
    failing_allocations::arm(nth);
    const uint64_t offset = mcp_watch_tick(log, 0, emit);
    refused += failing_allocations::disarm();
    if (offset == 0) {
      EXPECT_EQ(mcp_watch_tick(log, offset, emit), lines.size());
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3})) << "allocation " << nth << " of " << made;
  }
  EXPECT_GT(refused, 0u);
}

// A thread's first PNG job makes what the thread keeps for its later ones (the
// compressors); an allocation refused there fails the job like any other, on a
// thread of its own each time, with the job's loops kept on it.
TEST_F(FailingAllocations, AThreadsFirstPngOptimizationFailsInWords) {
  std::vector<uint8_t> samples;
  for (uint32_t i = 0; i < 16 * 16; ++i) samples.insert(samples.end(), {uint8_t(i), uint8_t(i * 7), uint8_t(i * 13), 255});
  const auto raw = brimvale::new_raw_png_image(16, 16, brimvale::PngColorType::rgba(),
                                               samples);
  ASSERT_TRUE(raw.ok());
  const brimvale::PngOptimizeOptions options = brimvale::optimizer_options_for_level(1);
  sweep("a thread's first png optimization", [&](const Window& window) {
    Outcome outcome;
    std::thread fresh([&] { outcome = optimized_alone(raw.value(), options, window); });
    fresh.join();
    return outcome;
  });
}

// A PNG optimization whose own road is refused while trials it started still wait
// for the pool: the trials are given up on as the failure goes out, and those that
// run fail too, since memory has run out for them as well. The run fails in words,
// the process goes on. In a pool of one thread the trials wait until the
// optimization waits for them, so every refusal of the optimization's own that
// comes after one is queued finds it so; the rest of the allocations are refused
// with it, and runs of 5 and 20 besides.
TEST_F(FailingAllocations, AGivenUpPngOptimizationEndsItsTrialsWithoutEndingTheProcess) {
  std::vector<uint8_t> samples;
  for (uint32_t y = 0; y < 24; ++y)
    for (uint32_t x = 0; x < 24; ++x)
      samples.insert(samples.end(), {uint8_t((x / 4) * 40), uint8_t((y / 4) * 40), uint8_t((x / 6) * 60), uint8_t(x < 3 ? 0 : 255)});
  const auto raw = brimvale::new_raw_png_image(24, 24, brimvale::PngColorType::rgba(), samples);
  ASSERT_TRUE(raw.ok());
  for (const int level : {3, 5}) {
    const brimvale::PngOptimizeOptions options = brimvale::optimizer_options_for_level(level);
    for (const uint64_t run : {kRunLengths[0], kRunLengths[1], UINT64_MAX / 2}) {
      sweep(with_runs("png optimization at level " + std::to_string(level), run),
            [&](const Window& window) { return optimized_alone(raw.value(), options, window); }, kMostRuns, run);
    }
  }
}

// libwebp can answer success after an allocation it was refused inside its encoder,
// with a stream that doesn't decode. Each allocation of a WebP encode refused in
// turn: the encode fails in words, or its file decodes to the picture's size.
TEST(WebpReadBack, AWebpThatSaysItWasEncodedDecodes) {
  struct Case {
    const char* name;
    uint32_t size;
    bool lossless;
  };
  for (const Case c : {Case{"lossless, 16 levels", 128, true}, Case{"lossy", 32, false}}) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> rgba;
    for (uint32_t y = 0; y < c.size; ++y)
      for (uint32_t x = 0; x < c.size; ++x)  // posterized: 16 levels a channel
        rgba.insert(rgba.end(), {uint8_t((x * 7 + y) & 0xF0), uint8_t((x ^ y) & 0xF0), uint8_t((y * 3) & 0xF0),
                                 uint8_t(x % 64 < 8 ? 0 : 255)});
    // Guarded as every job is: what the encode lets out is its error.
    const auto encode = [&] {
      return guard_job(kCompressing, [&] {
        return encode_webp(std::span<const uint8_t>(rgba), c.size, c.size, c.lossless, 80, Compression::Fast);
      });
    };
    failing_allocations::count_from_now();
    ASSERT_TRUE(encode().ok());
    const uint64_t made = failing_allocations::counted();
    uint64_t succeeded = 0;
    for (uint64_t nth = 1; nth <= made; ++nth) {
      failing_allocations::arm(nth);
      const auto webp = encode();
      if (!failing_allocations::disarm()) break;
      if (!webp.ok()) {
        EXPECT_TRUE(webp.error().find("ran out of memory") != std::string::npos ||
                    webp.error().find("didn't read back") != std::string::npos)
            << "allocation " << nth << ": " << webp.error();
        continue;
      }
      ++succeeded;
      int width = 0, height = 0;
      uint8_t* pixels = WebPDecodeRGBA(webp.value().data(), webp.value().size(), &width, &height);
      EXPECT_TRUE(pixels && width == int(c.size) && height == int(c.size))
          << "allocation " << nth << " of " << made << " refused: answered done, " << webp.value().size()
          << " bytes that don't decode";
      WebPFree(pixels);
    }
    EXPECT_GT(succeeded, 0u);
  }
}

// A JSON value is freed without allocating, however it nests and wherever it comes
// from (the readers, the program's own building, a page's call), so that a value
// freed where memory ran out can't end the process.
TEST(JsonTeardown, FreesEveryValueWithoutAllocating) {
  const auto nested = [](size_t levels, bool objects) {
    Json value = "the innermost value, a string longer than a short one";
    for (size_t i = 0; i < levels; ++i) value = objects ? Json{{"k", std::move(value)}, {"n", i}} : Json::array({i, std::move(value)});
    return value;
  };
  const auto parsed = [](const std::string& text) { return parse_json_text(text).value(); };
  const std::string deepest_line = std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']');
  struct Case {
    const char* name;
    std::function<Json()> make;
  };
  const std::vector<Case> cases = {
      {"a request line", [&] { return parsed(tool_call("compress_image", {{"path", "/p/a.png"}, {"width", 40}})); }},
      {"the deepest line the reader takes", [&] { return parsed(deepest_line); }},
      {"arrays built 2,000 deep", [&] { return nested(2000, false); }},
      {"objects built 2,000 deep", [&] { return nested(2000, true); }},
      {"10,000 objects in an array", [] {
         Json many = Json::array();
         for (int i = 0; i < 10000; ++i) many.push_back({{"name", "entry " + std::to_string(i)}, {"list", {1, {2, 3}, {}}}});
         return many;
       }},
      {"empty containers in empty containers", [&] { return parsed(R"({"a":{},"b":[[],[{}]],"c":[{"d":[]}]})"); }},
  };
  for (const Case& c : cases) {
    auto* value = new Json(c.make());
    failing_allocations::count_from_now();
    delete value;
    EXPECT_EQ(failing_allocations::counted(), 0u) << c.name;
  }

  // A page's call as the desktop holds it while the command runs.
  auto args = framework::read_call_body(R"({"settings":{"method":"quantize","resize":[40,30]},"path":"/p/a.png"})");
  ASSERT_TRUE(args.ok());
  auto* call = new framework::Invoke{"render", std::move(args.value()), "main", nullptr};
  failing_allocations::count_from_now();
  delete call;
  EXPECT_EQ(failing_allocations::counted(), 0u) << "a page's call";
}

}  // namespace
}  // namespace lumenfold

// What the finished jobs kept is given back when the last one ends, from a destructor
// and in a process that may never have compressed: the giving back allocates
// nothing, so an allocation that would fail there can't end the process. Each test
// runs in a process of its own, so this is the process's first use of the registry.
TEST(KeptDeflaters, AreGivenBackWithoutAllocating) {
  lumenfold::failing_allocations::count_from_now();
  brimvale::release_kept_deflaters();
  EXPECT_EQ(lumenfold::failing_allocations::counted(), 0u);
}
