// PNG at the best compression runs Zopfli's slices in processes of their own: the
// file is the one Zopfli makes in this process, and a compressor that crashes, can't
// be started or can't be handed its slice fails the job in words, leaving no child.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "helpers/open_file_room.h"
#include "pipeline/encoders.h"
#include "pipeline/zopfli_apart.h"

namespace lumenfold {
namespace {

// Noisy gradients with a flat band: Zopfli finds matches near and far.
std::vector<uint8_t> picture(uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgba;
  uint32_t state = 5;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      state = state * 1103515245 + 12345;
      const uint8_t noise = uint8_t(state >> 29);
      const bool band = y % 40 < 8;
      rgba.insert(rgba.end(), {uint8_t(band ? 40 : x + noise), uint8_t(band ? 90 : y * 2), uint8_t((x ^ y) + noise),
                               uint8_t(x < 4 ? 0 : 255)});
    }
  return rgba;
}

bool no_child_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// The same file from slices apart as from Zopfli here, over inputs of one slice and
// of several (each with the window before it).
TEST(ZopfliApart, SlicesApartMakeTheFileZopfliMakesHere) {
  struct Case {
    uint32_t width, height;
  };
  for (const Case c : {Case{24, 16}, Case{180, 185}}) {  // one slice; 133,385 bytes filtered: two
    const auto raw = brimvale::new_raw_png_image(c.width, c.height, brimvale::PngColorType::rgba(),
                                                 picture(c.width, c.height));
    ASSERT_TRUE(raw.ok());
    brimvale::PngOptimizeOptions options = png_options(Compression::Best);
    options.filter_set = {brimvale::RowFilterStrategy::fixed(brimvale::PngFilterType::Sub)};
    options.deflate_method.iterations = 1;
    ASSERT_EQ(options.deflate_method.slices, compress_zopfli_slice_apart);
    const auto apart = brimvale::optimize_to_png(raw.value(), options);
    options.deflate_method.slices = nullptr;
    const auto here = brimvale::optimize_to_png(raw.value(), options);
    ASSERT_TRUE(apart.ok()) << brimvale::png_error_text(apart.error());
    ASSERT_TRUE(here.ok());
    EXPECT_EQ(apart.value(), here.value()) << c.width << " x " << c.height;
  }
  EXPECT_TRUE(no_child_left());
}

// What fails the compressor fails the job in words, and the next job is done.
TEST(ZopfliApart, ACompressorThatFailsFailsTheJobInWords) {
  struct Case {
    const char* name;
    ZopfliCompressorAction action;
    const char* program;
    rlim_t file_limit;  // 0: none
    const char* text;
  };
  const Case cases[] = {
      {"crashes", ZopfliCompressorAction::Crash, "", 0,
       "Couldn't compress the image: the Zopfli compressor stopped on this picture (Segmentation fault, SIGSEGV); it may compress if tried "
       "again, or choose another compression."},
      {"can't be run", ZopfliCompressorAction::Compress, "/nonexistent/lumenfold-zopfli-compressor", 0,
       "Couldn't compress the image: the Zopfli compressor couldn't be started for this picture (No such file or directory (os error 2)); "
       "choose another compression."},
      {"past the file-size limit", ZopfliCompressorAction::Compress, "", 6000,
       "Couldn't compress the image: the Zopfli compressor is handed this picture in files past this process's file-size limit of 6000 "
       "bytes; choose another compression."},
      {"answers garbage that says it succeeded", ZopfliCompressorAction::Compress, FAKE_ZOPFLI_COMPRESSOR, 0,
       "Couldn't compress the image: the encoded file didn't read back (its image data doesn't inflate)."},
  };
  const std::vector<uint8_t> rgba = picture(24, 16);
  // The compressor program is unpacked at the first compression, past the limits below.
  ASSERT_TRUE(encode_png(24, 16, std::span<const uint8_t>(rgba), Compression::Best).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_zopfli_compressor_action(c.action);
    set_zopfli_compressor_program(c.program);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    if (c.file_limit) {
      const rlimit tight{c.file_limit, before.rlim_max};
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    }
    const auto out = encode_png(24, 16, std::span<const uint8_t>(rgba), Compression::Best);
    ::setrlimit(RLIMIT_FSIZE, &before);
    set_zopfli_compressor_action(ZopfliCompressorAction::Compress);
    set_zopfli_compressor_program("");
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), c.text);
    EXPECT_TRUE(no_child_left());
    EXPECT_TRUE(encode_png(24, 16, std::span<const uint8_t>(rgba), Compression::Best).ok());
  }
}

// The highest descriptor this process has open.
// Under a limit on open files that leaves room for one compressor's start at a time,
// the slices whose starts find no descriptor wait for a running one to end: the
// file is the one made without the limit.
TEST(ZopfliApart, SlicesWaitForDescriptorsAsForProcesses) {
  constexpr uint32_t kSide = 360;  // 519,480 bytes filtered: four slices
  const std::vector<uint8_t> rgba = picture(kSide, kSide);
  brimvale::PngOptimizeOptions options = png_options(Compression::Best);
  options.filter_set = {brimvale::RowFilterStrategy::fixed(brimvale::PngFilterType::Sub)};
  options.deflate_method.iterations = 1;
  const auto raw = brimvale::new_raw_png_image(kSide, kSide, brimvale::PngColorType::rgba(), rgba);
  ASSERT_TRUE(raw.ok());
  const auto free = brimvale::optimize_to_png(raw.value(), options);
  ASSERT_TRUE(free.ok());

  // The gaps below the highest descriptor filled, so that only the room above it is
  // free.
  // A start takes a memory file, the go's socket pair and, for a moment, copies of
  // them and of the program (seven in all): room for one at a time.
  test_helpers::OpenFileRoom room(8);
  ASSERT_TRUE(room.set());
  const auto limited = brimvale::optimize_to_png(raw.value(), options);
  room.release();
  ASSERT_TRUE(limited.ok()) << brimvale::png_error_text(limited.error());
  EXPECT_EQ(limited.value(), free.value());
  EXPECT_TRUE(no_child_left());
}

// A job no longer wanted stops its slices as an AVIF encode stops its encoder: before
// they start, or while their compressors run (killed at once); no child is left.
TEST(ZopfliApart, ASliceOfAJobNoLongerWantedStops) {
  constexpr uint32_t kSide = 360;  // four slices, each a second or more of Zopfli
  const std::vector<uint8_t> rgba = picture(kSide, kSide);
  for (const int wanted_asks : {0, 12}) {
    SCOPED_TRACE(wanted_asks);
    std::atomic<int> asked = 0;
    const std::function<bool()> still_wanted = [&] { return ++asked <= wanted_asks; };
    const auto out =
        encode_png(kSide, kSide, std::span<const uint8_t>(rgba), Compression::Best, std::nullopt, still_wanted);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "Couldn't compress the image: the Zopfli compression was no longer wanted.");
    EXPECT_GT(asked.load(), wanted_asks);
    EXPECT_TRUE(no_child_left());
  }
}

TEST(ZopfliApart, AFailedProcessIsToldInWords) {
  struct Case {
    ChildFailure failure;
    const char* text;
  };
  const Case cases[] = {
      {{ChildFailureKind::Signalled, SIGKILL, true},
       "the Zopfli compressor was stopped on this picture (Killed, SIGKILL), most likely for want of memory; choose "
       "another compression"},
      {{ChildFailureKind::Signalled, SIGABRT, false},
       "the Zopfli compressor stopped on this picture (Aborted, SIGABRT); it may compress if tried again, or choose "
       "another compression"},
      {{ChildFailureKind::NotStarted, EAGAIN, false},
       "the Zopfli compressor couldn't be started for this picture (Resource temporarily unavailable (os error 11)): "
       "the system would start no more processes; choose another compression"},
      {{ChildFailureKind::Lost, EIO, false}, "the Zopfli compressor's result was lost (Input/output error (os error 5))"},
  };
  for (const Case& c : cases) EXPECT_EQ(zopfli_child_failure_text(c.failure), c.text);
}

}  // namespace
}  // namespace lumenfold
