/*
 * Pins what the image tools accept as arguments, which sizes and output paths they work out, and
 * what they answer when an output can't be written or synced. The first tests call the helpers
 * directly, a table of rows at a time. The two compression tests then run tool_compress_image on
 * files in a temporary folder, where those same rules meet the disk. Answers are compared as whole
 * sentences, so a change of wording in the tools shows up here as a failure.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/files.h"
#include "mcp/mcp.h"
#include "mcp/tools.h"
#include "pipeline/transform.h"
#include "helpers/image_writers.h"
#include "helpers/temp_env.h"

namespace lumenfold {
namespace {

using test_helpers::ScopedEnv;
using test_helpers::TempDir;
namespace fs = std::filesystem;

// Folds the three outcomes into one string so that a table row can state any of them. An absent
// argument is "none" and not an error: the caller decides whether it was required.
std::string describe(const Result<std::optional<std::string>>& result) {
  if (!result.ok()) return "error: " + result.error();
  return result.value() ? "path: " + *result.value() : "none";
}

// A leading "~/" is replaced by the home folder, and the outcome must then start with "/". An
// empty HOME still counts as set, so USERPROFILE isn't consulted and "~/a.png" is left as "a.png",
// which is refused. In "~//etc/a.png" the part after "~/" is itself absolute and wins over the
// home folder. "~" alone and "~bob" aren't expanded, and a path that is already absolute keeps its
// "..", "~" and doubled slashes untouched.
TEST(PathArgument, ExpansionAndAbsoluteRule) {
  struct Case {
    // No value means the variable is unset, which the rows treat differently from an empty one.
    std::optional<std::string> home, userprofile;
    // The whole arguments value and not just the path, so that rows can pass null or an object
    // without the key.
    Json args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/home/u", std::nullopt, {{"path", "~/pics/a.png"}}, "path: /home/u/pics/a.png"},
      {"/home/u/", std::nullopt, {{"path", "~/a.png"}}, "path: /home/u/a.png"},
      {std::nullopt, "/users/u", {{"path", "~/pics/a.png"}}, "path: /users/u/pics/a.png"},
      {std::nullopt, std::nullopt, {{"path", "~/pics/a.png"}}, "error: `path` must be an absolute path: ~/pics/a.png"},
      {"", "/users/u", {{"path", "~/a.png"}}, "error: `path` must be an absolute path: a.png"},
      {"/home/u", std::nullopt, {{"path", "~//etc/a.png"}}, "path: /etc/a.png"},
      {"/home/u", std::nullopt, {{"path", "~/"}}, "path: /home/u/"},
      {"/home/u", std::nullopt, {{"path", "~"}}, "error: `path` must be an absolute path: ~"},
      {"/home/u", std::nullopt, {{"path", "~bob/a.png"}}, "error: `path` must be an absolute path: ~bob/a.png"},
      {"/home/u", std::nullopt, {{"path", "/a/~/b/../c//d"}}, "path: /a/~/b/../c//d"},
      {"/home/u", std::nullopt, {{"path", "a.png"}}, "error: `path` must be an absolute path: a.png"},
      {"/home/u", std::nullopt, {{"path", "  "}}, "error: `path` must be an absolute path:   "},
      {"/home/\xFFu", std::nullopt, {{"path", "~/a"}}, "path: /home/\xEF\xBF\xBDu/a"},
      {"/home/u", std::nullopt, {{"path", ""}}, "none"},
      {"/home/u", std::nullopt, {{"path", 5}}, "none"},
      {"/home/u", std::nullopt, {{"path", nullptr}}, "none"},
      {"/home/u", std::nullopt, Json::object(), "none"},
      {"/home/u", std::nullopt, nullptr, "none"},
      {"/home/u", std::nullopt, {{"output", "x"}}, "none"},
  };
  // Both variables are set for each row, because a HOME from the surrounding shell would change
  // the rows that need it unset.
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    ScopedEnv profile("USERPROFILE", c.userprofile);
    EXPECT_EQ(describe(read_path_argument(c.args, "path")), c.expected) << compact_json(c.args);
  }
  // The message names the argument that was asked for, so one reader serves both `path` and
  // `output`.
  ScopedEnv home("HOME", "/h");
  EXPECT_EQ(describe(read_path_argument({{"output", "out.png"}}, "output")),
            "error: `output` must be an absolute path: out.png");
}

// A missing key, an empty string, a wrong type and arguments that aren't an object at all end in
// the same message, from both tools. A wrong type is thus reported as a missing path, not as a
// type error.
TEST(PathArgument, ToolsRequirePath) {
  for (const Json& args : {Json::object(), Json{{"path", ""}}, Json{{"path", 5}}, Json{{"path", nullptr}}, Json(nullptr),
                           Json::array()}) {
    EXPECT_EQ(tool_image_info(args).error(), "`path` is required.") << compact_json(args);
    EXPECT_EQ(tool_compress_image(args).error(), "`path` is required.") << compact_json(args);
  }
}

TEST(UintArgument, OnlyNonNegativeIntegers) {
  // Parsed from text so that each number has the kind a real request would give it: 64.0 and 1e2
  // are whole in value but arrive as floating-point numbers, and the kind is what decides.
  Json args = parse_json_text(
                  "{\"a\":64,\"b\":64.0,\"c\":-5,\"d\":\"64\",\"e\":0,\"f\":18446744073709551615,\"g\":1e2,\"h\":true}")
                  .value();
  EXPECT_EQ(read_uint_argument(args, "a"), 64u);
  EXPECT_EQ(read_uint_argument(args, "b"), std::nullopt);
  EXPECT_EQ(read_uint_argument(args, "c"), std::nullopt);
  EXPECT_EQ(read_uint_argument(args, "d"), std::nullopt);
  EXPECT_EQ(read_uint_argument(args, "e"), 0u);
  // The largest 64-bit value must come through exactly; a detour through a signed integer or a
  // double would spoil it.
  EXPECT_EQ(read_uint_argument(args, "f"), UINT64_MAX);
  EXPECT_EQ(read_uint_argument(args, "g"), std::nullopt);
  EXPECT_EQ(read_uint_argument(args, "h"), std::nullopt);
  EXPECT_EQ(read_uint_argument(args, "missing"), std::nullopt);
}

// The missing side is the asked side times the base's ratio, rounded and at least 1: 100 wide of
// 400x300 gives 100 * 300 / 400 = 75. An asked side of 0 is raised to 1 only after the other side
// has been worked out, so 0 wide of 4x10 gives 1x1, where starting from 1 would give 1x3.
TEST(ResizeRule, MissingSideKeepsTheAspectRatio) {
  struct Case {
    std::optional<uint64_t> width, height;
    uint32_t base_width, base_height;
    std::pair<uint32_t, uint32_t> expected;
  };
  // A pair past 16384 is scaled down as a whole: 500 wide of 10x1000 would be 500x50000, and 16384
  // / 50000 of that is 163.84x16384, hence 164x16384. With both sides given there is no ratio to
  // keep, so each one is limited by itself.
  const std::vector<Case> cases = {
      {100, std::nullopt, 400, 300, {100, 75}},
      {std::nullopt, 100, 400, 300, {133, 100}},
      {1, std::nullopt, 4, 10, {1, 3}},  // 2.5 rounds up
      {1, std::nullopt, 1000, 1, {1, 1}},  // 0.001 becomes 1
      {50, 60, 400, 300, {50, 60}},
      {0, 0, 400, 300, {1, 1}},
      {std::nullopt, 3, 1, 2, {2, 3}},  // 1.5 rounds up
      {0, std::nullopt, 4, 10, {1, 1}},  // the other side follows the side as asked
      // Past the largest side both sides shrink together: the shape holds.
      {40000, std::nullopt, 400, 300, {16384, 12288}},
      {20000, std::nullopt, 1000, 10, {16384, 164}},
      {std::nullopt, 20000, 10, 1000, {164, 16384}},
      {std::nullopt, 20000, 400, 300, {16384, 12288}},  // the computed side is the one past it
      {500, std::nullopt, 10, 1000, {164, 16384}},
      {16384, std::nullopt, 16384, 16385, {16383, 16384}},
      {UINT64_MAX, std::nullopt, 1, 1, {16384, 16384}},
      {20000, std::nullopt, 100000, 1, {16384, 1}},
      // Both given: each as asked, within 1..32768 (the resize then limits each to 16384).
      {40000, 1, 2, 2, {32768, 1}},
      {UINT64_MAX, UINT64_MAX, 400, 300, {32768, 32768}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resize_pair(c.width, c.height, c.base_width, c.base_height), c.expected)
        << c.width.value_or(0) << "x" << c.height.value_or(0) << " of " << c.base_width << "x" << c.base_height;
}

// Whatever one side asks, on any base: both sides within the largest a resize makes,
// and the side worked out from the other within half a pixel of the base's shape.
TEST(ResizeRule, OneSideKeepsTheShapeWithinTheLargestSide) {
  // Very flat and very tall shapes, two bases with a side already past the largest allowed, and
  // some ordinary ones, so that the limit is met both on the asked side and on the computed one.
  const std::vector<std::pair<uint32_t, uint32_t>> bases = {{1000, 10}, {10, 1000}, {400, 300}, {3, 7},
                                                            {16385, 2}, {1, 40000}, {12345, 6789}};
  for (auto [bw, bh] : bases) {
    for (uint64_t asked : {1ull, 99ull, 5000ull, 16384ull, 16385ull, 20000ull, 1000000ull}) {
      for (bool by_width : {true, false}) {
        const auto [w, h] = by_width ? resize_pair(asked, std::nullopt, bw, bh) : resize_pair(std::nullopt, asked, bw, bh);
        SCOPED_TRACE(testing::Message() << (by_width ? "width " : "height ") << asked << " of " << bw << "x" << bh);
        EXPECT_LE(std::max(w, h), kMaxResizeSide);
        EXPECT_GE(std::min(w, h), 1u);
        // Either side may be the one that was rounded, so the smaller of the two distances counts.
        // For 20000 wide of 1000x10 the pair is 16384x164: the height is 0.16 off 163.84, while
        // the width is 16 off 16400.
        const double off = std::min(std::abs(double(h) - double(w) * bh / bw), std::abs(double(w) - double(h) * bw / bh));
        // A side raised to 1 can be further off than half a pixel: 99 wide of 16385x2 would be
        // about 0.01 high. Such pairs are left out.
        if (std::min(w, h) > 1) {
          EXPECT_LE(off, 0.5);
        }
        // The side asked for is kept when the pair fits.
        if (asked <= kMaxResizeSide && std::max(w, h) < kMaxResizeSide) {
          // The strict comparison on the longer side leaves out pairs that were shrunk onto the
          // limit, where the asked side needn't survive: 5000 wide of 10x1000 becomes 164x16384.
          EXPECT_EQ(by_width ? w : h, asked);
        }
      }
    }
  }
}

// The share saved is (before - after) / before in percent, rounded to one decimal, and it is
// negative when the result grew: (1000 - 1234) / 1000 gives -23.4.
TEST(SavedPercent, OneDecimal) {
  EXPECT_DOUBLE_EQ(saved_percent(1000, 1234), -23.4);
  EXPECT_DOUBLE_EQ(saved_percent(1000, 999), 0.1);
  EXPECT_DOUBLE_EQ(saved_percent(1000, 1000), 0.0);
  // An empty source has nothing to take a share of, so the answer is 0 and not a division by zero.
  EXPECT_DOUBLE_EQ(saved_percent(0, 10), 0.0);
  EXPECT_DOUBLE_EQ(saved_percent(3, 2), 33.3);
  EXPECT_DOUBLE_EQ(saved_percent(1000, 995), 0.5);
  // The value stays a floating-point number in the reply: a client reads "0.0", not "0".
  EXPECT_EQ(compact_json(saved_percent(1000, 1000)), "0.0");
}

// Only the last extension gives way to the new one, so "photo.final.jpg" keeps ".final". A leading
// dot doesn't start an extension, and a trailing dot is dropped.
TEST(DefaultOutput, BesideTheSource) {
  struct Case {
    std::string source, format, expected;
  };
  for (const auto& c : std::vector<Case>{{"/p/a.jpg", "png", "/p/a-optimized.png"},
                                         {"/p/photo.final.jpg", "webp", "/p/photo.final-optimized.webp"},
                                         {"/p/.hidden", "png", "/p/.hidden-optimized.png"},
                                         {"/p/noext", "png", "/p/noext-optimized.png"},
                                         {"/p/a.", "avif", "/p/a-optimized.avif"},
                                         {"/a.png", "png", "/a-optimized.png"}})
    EXPECT_EQ(default_output_path(c.source, c.format), c.expected) << c.source;
}

// What the output's place refuses is told before the decode: the source here is no
// image, which the decode would refuse first, and nothing is written anywhere.
TEST(CompressImage, TheOutputsPlaceIsRefusedBeforeTheDecode) {
  TempDir dir;
  const fs::path source = dir / "photo.png";
  test_helpers::write_text(source, "not an image, as the decode would find");
  test_helpers::write_text(dir / "taken.png", "x");
  fs::create_directory(dir / "folder.png");
  // Opening a pipe can wait for its other end, so a check that opened the output instead of
  // looking at its type could hang here.
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0644), 0);
  // The length of 6 is needed: without it the string would end at the NUL and the row would test a
  // plain "a.png".
  const std::string nul_name = (dir / "a.png").string() + std::string("\0.webp", 6);
  struct Case {
    Json output;
    bool overwrite;
    std::string answer;
  };
  // The folder and the pipe are tried with overwrite set, so that the answer comes from what they
  // are and not from the rule on existing files. A missing folder is named by the output's direct
  // parent, even when a folder above it is missing too.
  const std::vector<Case> cases = {
      {(dir / "none" / "out.webp").string(), false, "The folder " + (dir / "none").string() + " doesn't exist."},
      {(dir / "none" / "deeper" / "out.webp").string(), true, "The folder " + (dir / "none" / "deeper").string() + " doesn't exist."},
      {(source / "out.webp").string(), false, "Couldn't save " + (source / "out.webp").string() + ": Not a directory (os error 20)"},
      {"out.webp", false, "`output` must be an absolute path: out.webp"},
      {(dir / "taken.png").string(), false,
       (dir / "taken.png").string() + " already exists. Pass overwrite: true to replace it, or another output path."},
      {(dir / "folder.png").string(), true, "Couldn't save " + (dir / "folder.png").string() + ": Is a directory (os error 21)"},
      {(dir / "pipe.png").string(), true,
       "Couldn't save " + (dir / "pipe.png").string() + ": not a regular file but a device, a pipe or a socket"},
      {nul_name, false, "Couldn't save " + nul_name + ": file name contained an unexpected NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output.get<std::string>());
    auto result = tool_compress_image({{"path", source.string()}, {"format", "webp"}, {"output", c.output},
                                       {"overwrite", c.overwrite}});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.answer);
  }
  // With no output given, the result would go to a free name beside the source, so the call gets
  // as far as the decode.
  EXPECT_EQ(tool_compress_image({{"path", source.string()}}).error(), "Not a supported image format.")
      << "the source is refused once the place is fine";
  std::vector<std::string> names;
  // A directory is listed in no particular order, hence the sort before comparing.
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  // Just the four entries made above: a refused call leaves neither an output nor a temporary file
  // behind.
  EXPECT_EQ(names, (std::vector<std::string>{"folder.png", "photo.png", "pipe.png", "taken.png"}));
  EXPECT_TRUE(fs::is_empty(dir / "folder.png"));
  // A source that can't be read is still told first.
  EXPECT_EQ(tool_compress_image({{"path", (dir / "none" / "a.png").string()}}).error(),
            "Couldn't read " + (dir / "none" / "a.png").string() + ": No such file or directory (os error 2)");
}

// The output is in place before its folder is synced: a failed sync is a saved
// result that says so, so that the caller neither takes it for lost nor retries.
TEST(CompressImage, AFailedFolderSyncIsToldAsSaved) {
  TempDir dir;
  test_images::PngSpec spec;
  spec.width = 2;
  spec.samples = {10, 20, 30, 255, 40, 50, 60, 0};
  const std::filesystem::path source = dir / "photo.png";
  const test_images::Bytes png = test_images::make_png(spec);
  ASSERT_TRUE(write_file_atomically(source, png).ok());
  WriteOptions failing;
  // Replaces the folder sync with one that reports an errno value. EIO is 5 on Linux, which is the
  // number the expected message quotes.
  failing.sync_folder = [](int) { return EIO; };

  struct Case {
    const char* what;
    Json args;
    std::string output;
  };
  // The second row writes over its own source, so it has to come last: the call after the loop
  // compresses that result and no longer the first PNG.
  const std::vector<Case> cases = {
      {"a new file", {{"path", source.string()}}, (dir / "photo-optimized.png").string()},
      {"a replaced file", {{"path", source.string()}, {"output", source.string()}, {"overwrite", true}},
       source.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = tool_compress_image(c.args, failing);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ((*result)["output"], c.output);
    EXPECT_TRUE(std::filesystem::exists(c.output));
    const std::string unsynced = "Saved " + c.output +
                                 ", but its folder couldn't be synced (Input/output error (os error 5)): a power cut "
                                 "soon after may still lose the file.";
    // An output no smaller than its source keeps that warning first.
    const std::string warning = (*result)["warning"].get<std::string>();
    // So small an image may not shrink at all, so both outcomes are allowed for. When two warnings
    // are due they share one string, with the sync warning at the end.
    if ((*result)["larger"].get<bool>()) EXPECT_TRUE(warning.starts_with("The result is no smaller")) << warning;
    else EXPECT_EQ(warning, unsynced);
    EXPECT_TRUE(warning.ends_with(unsynced)) << warning;
  }
  // No write options are passed, so the real folder sync runs and must add no warning.
  auto synced = tool_compress_image({{"path", source.string()}, {"output", (dir / "other.png").string()}});
  ASSERT_TRUE(synced.ok()) << synced.error();
  // Printed as JSON first, so that the search works whether the warning is null or a text.
  EXPECT_EQ(compact_json((*synced)["warning"]).find("synced"), std::string::npos);
}

}  // namespace
}  // namespace lumenfold
