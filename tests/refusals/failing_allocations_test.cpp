// Every allocation of a job made to fail in turn, on a small picture of each road:
// the job fails in words that say it ran out of memory (or succeeds), gives back its
// room, and the next job is done. Through the server's answer to a tool call and the
// desktop's image command bodies.
#include "refusals/failing_allocations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "common/files.h"
#include "helpers/image_writers.h"
#include "helpers/temp_env.h"
#include "mcp/mcp.h"
#include "pipeline/document.h"

#include <brimvale/brimvale.h>
#include <tbb/task_arena.h>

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

// Runs `job` once with no failure to count its allocations, then once for each
// (sampled, at most `most_runs`) allocation made to fail, then once more with none.
void sweep(const std::string& road, const Job& job, uint64_t most_runs = kMostRuns) {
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
        job({[nth] { failing_allocations::arm(nth); }, [&] { reached = failing_allocations::disarm(); }});
    if (!reached) continue;  // this run made fewer allocations
    if (!outcome.ok) {
      EXPECT_NE(outcome.error.find("ran out of memory"), std::string::npos)
          << road << ", allocation " << nth << " of " << made << ": " << outcome.error;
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

class FailingAllocations : public ::testing::Test {
 protected:
  void SetUp() override {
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
  if (!result.value("isError", false)) return {true, ""};
  return {false, result["content"][0].value("text", "")};
}

std::string tool_call(const char* tool, const Json& arguments) {
  Json line = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"},
               {"params", {{"name", tool}, {"arguments", arguments}}}};
  return line.dump();
}

// A tool call through the server's answer to its line: the tool, the log and the reply.
Outcome answered(const std::string& line, const Window& window) {
  window.start();
  std::optional<Json> answer = answer_mcp_line(line);
  window.stop();
  return tool_outcome(answer);
}

TEST_F(FailingAllocations, ServerToolCallsFailInWords) {
  for (const Road& road : roads()) {
    Json arguments = road.arguments;
    arguments["path"] = source_;
    arguments["output"] = (dir_ / "out").string();
    arguments["overwrite"] = true;
    const std::string line = tool_call("compress_image", arguments);
    sweep(road.name, [&](const Window& window) { return answered(line, window); }, road.most_runs);
  }
  const std::string info = tool_call("image_info", {{"path", source_}});
  sweep("image_info", [&](const Window& window) { return answered(info, window); });
}

template <typename T>
Outcome outcome_of(const Result<T>& result) {
  if (result.ok()) return {true, ""};
  return {false, result.error()};
}

// A command on a document opened before the window, in a state of its own (a render
// done once would be answered from the cache); what the command held is given back.
template <typename Command>
Outcome on_open_document(const std::string& source, const Window& window, Command command) {
  DocumentState state;
  auto opened = open_image(state, source, run_inline);
  if (!opened.ok()) return {false, "open: " + opened.error()};
  const uint64_t id = opened.value()["id"].get<uint64_t>();
  window.start();
  auto result = command(state, id);
  window.stop();
  EXPECT_EQ(state.memory.jobs(), 0u);
  return outcome_of(result);
}

TEST_F(FailingAllocations, DesktopImageCommandsFailInWordsAndGiveBackTheirRoom) {
  sweep("open", [&](const Window& window) {
    DocumentState state;
    window.start();
    auto opened = open_image(state, source_, run_inline);
    window.stop();
    EXPECT_EQ(state.memory.jobs(), 0u);
    return outcome_of(opened);
  });
  const std::string output = (dir_ / "saved").string();
  for (const Road& road : roads()) {
    sweep(std::string("render, ") + road.name, [&](const Window& window) {
      return on_open_document(source_, window, [&](DocumentState& state, uint64_t id) {
        return render(state, id, road.settings, run_inline);
      });
    }, road.most_runs);
    sweep(std::string("save, ") + road.name, [&](const Window& window) {
      return on_open_document(source_, window, [&](DocumentState& state, uint64_t id) {
        return save_image(state, id, road.settings, output, false, run_inline);
      });
    }, road.most_runs);
  }
  sweep("count colors", [&](const Window& window) {
    return on_open_document(source_, window,
                            [&](DocumentState& state, uint64_t id) { return count_colors(state, id, run_inline); });
  });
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
    std::thread fresh([&] {
      tbb::task_arena alone(1);
      alone.execute([&] {
        window.start();
        const auto file = brimvale::optimize_to_png(raw.value(), options);
        window.stop();
        outcome.ok = file.ok();
        if (!file.ok()) outcome.error = file.error().kind == brimvale::PngOptimizeError::Kind::OutOfMemory
                                            ? "ran out of memory"
                                            : brimvale::png_error_text(file.error());
      });
    });
    fresh.join();
    return outcome;
  });
}

}  // namespace
}  // namespace lumenfold
