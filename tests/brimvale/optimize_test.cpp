// End to end: raw images through optimize_to_png, decoded back with libpng.
#include <tbb/task_arena.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <random>

#include <gtest/gtest.h>

#include "driver.h"
#include "png_check.h"

using namespace brimvale;
using brimvale_test::clear_transparent;
using brimvale_test::decode_png;

namespace {

// One test input. The name labels failures and is also the key by which
// ChoosesTheExpectedColourTypeAndDepth finds an image, so renaming an image means changing that
// table too.
struct Image {
  std::string name;
  uint32_t width, height;
  PngColorType color_type;
  std::vector<uint8_t> data;
};

// RGBA from a pixel function (x, y) -> rgba.
Image rgba_image(std::string name, uint32_t w, uint32_t h, const std::function<RGBA8(uint32_t, uint32_t)>& f) {
  // The pixel function is called row by row, left to right, once per pixel. Callbacks that draw
  // from a random generator rely on this fixed order to give the same image on each run.
  Image img{std::move(name), w, h, PngColorType::rgba(), {}};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      RGBA8 c = f(x, y);
      img.data.insert(img.data.end(), {c.r, c.g, c.b, c.a});
    }
  return img;
}

// Stores one index byte per pixel, row by row. Indices are not checked here; make_raw reports one
// beyond the palette, because new_raw_png_image refuses it.
Image indexed_image(std::string name, uint32_t w, uint32_t h, std::vector<RGBA8> palette,
                    const std::function<uint8_t(uint32_t, uint32_t)>& f) {
  Image img{std::move(name), w, h, PngColorType::indexed(std::move(palette)), {}};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) img.data.push_back(f(x, y));
  return img;
}

// Builds the shared set of inputs, each aimed at a different reduction. The order matters at the
// end: CompactsAQuantizerPalette takes the last image, so indexed_200 must stay there.
std::vector<Image> corpus() {
  std::vector<Image> images;
  images.push_back(rgba_image("opaque_gradient", 40, 30, [](uint32_t x, uint32_t y) {
    return RGBA8{uint8_t(x * 6), uint8_t(y * 8), uint8_t((x * y) & 0xFF), 255};
  }));
  images.push_back(rgba_image("soft_alpha", 33, 21, [](uint32_t x, uint32_t y) {
    // Alpha runs from 0 to 32 * 7 + 20 = 244, so no pixel is fully opaque and only the top left
    // one is fully transparent. The alpha channel therefore cannot be dropped.
    return RGBA8{uint8_t(x * 7), uint8_t(200 - y), 90, uint8_t(x * 7 + y)};
  }));
  // Pseudo-random choices, so that smaller forms of the image clearly compress better.
  auto noise = [](uint32_t x, uint32_t y) { return (x * 2654435761u ^ y * 40503u) * 2246822519u >> 20; };
  images.push_back(rgba_image("few_colours_with_holes", 37, 19, [noise](uint32_t x, uint32_t y) {
    if ((x + y) % 7 == 0) return RGBA8{uint8_t(x), uint8_t(y), 3, 0};  // transparent, junk colour
    uint32_t n = noise(x, y);
    // Five red levels times eight blue levels give at most 40 opaque colours, which leaves room in
    // a palette for the holes.
    return RGBA8{uint8_t(n % 5 * 30), 40, uint8_t(n / 5 % 8 * 30), 255};
  }));
  images.push_back(rgba_image("grey_alpha", 25, 25, [](uint32_t x, uint32_t y) {
    // Red, green and blue are equal, so the colour can become grey. The 25 grey levels and 25
    // alpha levels combine to far more than 256 pairs, too many for a palette.
    uint8_t g = uint8_t(x * 10);
    return RGBA8{g, g, g, uint8_t(y * 10)};
  }));
  images.push_back(rgba_image("black_white", 29, 13, [](uint32_t x, uint32_t y) {
    uint8_t g = ((x / 3 + y / 2) & 1) ? 255 : 0;
    return RGBA8{g, g, g, 255};
  }));
  images.push_back(rgba_image("many_colours_with_holes", 30, 30, [noise](uint32_t x, uint32_t y) {
    // The first three columns share a single transparent value, while the noise gives the other
    // pixels many opaque colours. One colour can then stand for transparency in an RGB image.
    if (x < 3) return RGBA8{9, 9, 9, 0};
    uint32_t n = noise(x, y);
    return RGBA8{uint8_t(n), uint8_t(n >> 4), uint8_t(x + y), 255};
  }));
  // The smallest image has neither a left nor an upper neighbour for a filter to use. The next one
  // has only upper neighbours, as each row is a single pixel.
  images.push_back(rgba_image("single_pixel", 1, 1, [](uint32_t, uint32_t) { return RGBA8{10, 20, 30, 128}; }));
  images.push_back(rgba_image("one_column", 1, 50, [](uint32_t, uint32_t y) {
    return RGBA8{uint8_t(y * 5), 0, uint8_t(255 - y), 255};
  }));
  std::vector<RGBA8> small_palette;
  for (int i = 0; i < 12; ++i) small_palette.push_back({uint8_t(i * 20), uint8_t(255 - i * 20), 77, uint8_t(i == 3 ? 0 : 255)});
  images.push_back(indexed_image("indexed_12", 150, 23, small_palette, [noise](uint32_t x, uint32_t y) {
    return uint8_t(noise(x % 40, y % 3) % 12);  // periodic: packed rows match over more pixels
  }));
  // A quantizer-like palette with duplicates, unused entries and two transparent entries.
  std::vector<RGBA8> big_palette;
  // Red equals the index, so all 200 entries start out distinct; the lines below then create one
  // duplicate and two transparent entries of different colours.
  for (int i = 0; i < 200; ++i) big_palette.push_back({uint8_t(i), uint8_t(i * 3), uint8_t(i * 7), 255});
  big_palette[10] = big_palette[20];
  big_palette[5] = {1, 2, 3, 0};
  big_palette[6] = {4, 5, 6, 0};
  images.push_back(indexed_image("indexed_200", 50, 40, big_palette, [noise](uint32_t x, uint32_t y) {
    // Indices stay below 180, so entries 180 to 199 are never used and compaction can drop them.
    return uint8_t((x * 3 + y * 5) % 180 == 7 ? 7 : noise(x, y) % 180);
  }));
  return images;
}

RawPngImage make_raw(const Image& img) {
  auto raw = new_raw_png_image(img.width, img.height, img.color_type, img.data);
  // EXPECT is used because ASSERT returns without a value and so only compiles in a void function.
  EXPECT_TRUE(raw.ok());
  return raw.value();
}

}  // namespace

TEST(Optimize, EveryPresetDecodesToTheInputPixelsAndPassesPngcheck) {
  for (const Image& img : corpus()) {
    RawPngImage raw = make_raw(img);
    // The wanted pixels come from the raw raster, not from an optimizer run, and serve all three
    // levels. Both sides of the comparison go through clear_transparent.
    const auto want = clear_transparent(brimvale_test::expected_rgba(*raw.raster));
    for (int level : {1, 3, 5}) {
      SCOPED_TRACE(img.name + " level " + std::to_string(level));
      auto png = brimvale_test::optimize_or_die(raw, brimvale_test::pipeline_options(level));
      auto decoded = decode_png(png);
      // ASSERT stops here with the decoder's message, since the fields checked below mean nothing
      // after a failed decode.
      ASSERT_TRUE(decoded.ok) << decoded.error;
      EXPECT_EQ(decoded.width, img.width);
      EXPECT_EQ(decoded.height, img.height);
      EXPECT_EQ(decoded.interlace, 0);
      EXPECT_EQ(clear_transparent(decoded.rgba), want);
      EXPECT_EQ(brimvale_test::pngcheck_problem(png), "");
    }
  }
}

TEST(Optimize, ChoosesTheExpectedColourTypeAndDepth) {
  struct Case {
    const char* image;
    // PNG's codes are 0 for grey, 2 for RGB, 3 for indexed and 6 for RGBA.
    int color_type;   // IHDR code
    // An upper bound, compared with EXPECT_LE, so a smaller depth also passes. Twelve entries, for
    // example, do not fit in 2 bits (four values) but do in 4 (sixteen).
    int max_depth;
  };
  const Case cases[] = {
      {"opaque_gradient", 2, 8},          // opaque RGBA with many colours: RGB
      {"soft_alpha", 6, 8},               // partial alpha and many colours stays RGBA
      {"few_colours_with_holes", 3, 8},   // at most 256 colours: indexed
      {"black_white", 0, 1},              // two grey levels: 1-bit grey
      {"indexed_12", 3, 4},               // up to 16 entries are packed
      {"many_colours_with_holes", 2, 8},  // RGB with a transparent colour
  };
  auto images = corpus();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    auto it = std::find_if(images.begin(), images.end(), [&](const Image& i) { return i.name == c.image; });
    ASSERT_NE(it, images.end());
    auto png = brimvale_test::optimize_or_die(make_raw(*it), brimvale_test::pipeline_options(3));
    auto decoded = decode_png(png);
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.color_type, c.color_type);
    EXPECT_LE(decoded.bit_depth, c.max_depth);
  }
}

TEST(Optimize, CompactsAQuantizerPalette) {
  auto images = corpus();
  const Image& img = images.back();  // indexed_200: 180 used entries, one duplicate, two transparent
  auto png = brimvale_test::optimize_or_die(make_raw(img), brimvale_test::pipeline_options(1));
  for (const auto& chunk : brimvale_test::list_chunks(png)) {
    if (chunk.type == "PLTE") {
      EXPECT_EQ(chunk.data.size(), 3u * 178);  // 180 - duplicate - merged transparent
    }
    if (chunk.type == "tRNS") {  // one transparent entry is left
      // In an indexed PNG, tRNS holds one alpha byte per palette entry and may stop early, the
      // remaining entries being opaque. Counting values other than 255 therefore works whatever
      // the chunk's length.
      EXPECT_EQ(std::count_if(chunk.data.begin(), chunk.data.end(), [](uint8_t a) { return a != 255; }), 1);
    }
  }
}

TEST(Optimize, BestIsNeverLargerThanBetter) {
  for (const Image& img : corpus()) {
    SCOPED_TRACE(img.name);
    RawPngImage raw = make_raw(img);
    auto better = brimvale_test::optimize_or_die(raw, brimvale_test::pipeline_options(3));
    auto best = brimvale_test::optimize_or_die(raw, brimvale_test::pipeline_options(5));
    // Equality is allowed, because on a tiny image the extra effort of level 5 may find nothing
    // smaller.
    EXPECT_LE(best.size(), better.size());
  }
}

TEST(Optimize, SameBytesForEveryPoolSize) {
  std::mt19937 rng(7);
  // Large enough for many concurrent trials: noisy photo-like area plus flat areas.
  Image img = rgba_image("mixed", 160, 120, [&](uint32_t x, uint32_t y) {
    // The generator advances only in these first 40 rows. Each image is built once, before the
    // loops, so every pool size gets the same pixels despite the random values.
    if (y < 40) return RGBA8{uint8_t(x), uint8_t(y * 3), uint8_t(rng() & 0x0F), 255};
    if (y < 80) return RGBA8{uint8_t((x / 16) * 20), 100, 50, uint8_t(x < 20 ? 0 : 255)};
    return RGBA8{30, uint8_t(x + y), 60, 255};
  });
  Image few = indexed_image("pal", 120, 90, {{0, 0, 0, 255}, {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {9, 9, 9, 0}},
                            [](uint32_t x, uint32_t y) { return uint8_t((x / 7 * 3 + y / 5) % 5); });
  Image small = rgba_image("small", 48, 32, [&](uint32_t x, uint32_t y) {
    return RGBA8{uint8_t(x * 5), uint8_t(rng()), uint8_t(y), uint8_t(x < 4 ? 0 : 255)};
  });
  for (const Image* image : {&img, &few, &small}) {
    RawPngImage raw = make_raw(*image);
    // Zopfli's cost grows fast with the image: "best" runs on the small one only.
    for (int level : image == &small ? std::vector<int>{5} : std::vector<int>{1, 3}) {
      SCOPED_TRACE(image->name + " level " + std::to_string(level));
      std::vector<std::vector<uint8_t>> outputs;
      for (int threads : {1, 2, 8}) {
        // The arena caps how many threads may work on what is started inside execute(). One thread
        // gives the sequential order, and 2 and 8 let trials finish in varying orders, which must
        // not affect the chosen result.
        tbb::task_arena arena(threads);
        std::vector<uint8_t> png;
        arena.execute([&] { png = brimvale_test::optimize_or_die(raw, brimvale_test::pipeline_options(level)); });
        outputs.push_back(png);
      }
      // Both runs are compared with the single-threaded one, so equality between 2 and 8 threads
      // follows.
      EXPECT_EQ(outputs[0], outputs[1]);
      EXPECT_EQ(outputs[0], outputs[2]);
    }
  }
}

TEST(Optimize, SameBytesUnderAnyMemoryLimitAndWhenTheRasterIsHandedOver) {
  // Limits from "everything at once" down to "not even one trial fits": candidates
  // then wait for each other, and a candidate tries its strategies one at a time.
  std::vector<Image> images = corpus();
  std::mt19937 rng(11);
  images.push_back(rgba_image("noisy", 90, 70, [&](uint32_t x, uint32_t y) {
    return RGBA8{uint8_t(x * 2 + (rng() & 7)), uint8_t(y * 3), uint8_t(rng() & 0x3F), uint8_t(x < 6 ? 0 : 255)};
  }));
  for (const Image& img : images) {
    RawPngImage raw = make_raw(img);
    for (int level : {1, 3}) {
      SCOPED_TRACE(img.name + " level " + std::to_string(level));
      const PngOptimizeOptions unlimited = brimvale_test::pipeline_options(level);
      const std::vector<uint8_t> want = brimvale_test::optimize_or_die(raw, unlimited);
      const uint64_t input = raw.raster->data.size();
      // The limits scale with the raster: for a 100-byte input they are 2^40, 1200, 400, 100 and 1
      // bytes. Even the last must succeed, so a limit may slow the work but not fail it.
      for (uint64_t limit : {uint64_t(1) << 40, 12 * input, 4 * input, input, uint64_t(1)}) {
        PngOptimizeOptions limited = unlimited;
        limited.memory_limit = limit;
        auto png = optimize_to_png(raw, limited);
        ASSERT_TRUE(png.ok());
        EXPECT_EQ(png.value(), want) << "limit " << limit;
        // A fresh image is built for each limit, because raw is still needed by later rounds.
        // After the move, the optimizer holds the only reference to this raster, whereas in the
        // call above the caller keeps one.
        RawPngImage handed = make_raw(img);
        auto consumed = optimize_to_png(std::move(handed), limited);
        ASSERT_TRUE(consumed.ok());
        EXPECT_EQ(consumed.value(), want) << "limit " << limit << ", handed over";
      }
    }
  }
}

// The trials that the driver submits, in order.
std::vector<std::string> submissions(const Image& img, int level) {
  RawPngImage raw = make_raw(img);
  std::vector<std::string> seen;
  // Calls the driver directly, without a deadline, and lets it record the description of each
  // submitted trial. The check on the result below ensures that an empty list means nothing was
  // submitted, not that the driver gave up.
  auto result = optimize_raster(raw.raster, brimvale_test::pipeline_options(level), Deadline::make(std::nullopt), &seen);
  EXPECT_TRUE(result.has_value());
  return seen;
}

TEST(OptimizeDriver, AlphaRemovalIsTriedUpTo1000BytesSaved) {
  // Many colours (no indexed conversion), opaque except some fully transparent pixels.
  auto image = [](uint32_t pixels) {
    return rgba_image("holes", pixels, 1, [](uint32_t x, uint32_t) {
      if (x % 10 == 0) return RGBA8{0, 0, 0, 0};
      // Red and green together hold the low 16 bits of x, so each opaque pixel has its own colour,
      // about 900 in all, and no palette can hold them.
      return RGBA8{uint8_t(x), uint8_t(x >> 8), uint8_t(x * 7), 255};
    });
  };
  // Dropping alpha saves one byte per pixel, exactly 1000 here, so RGB is still compared with the
  // RGBA baseline, which comes last. One more pixel crosses the limit and RGB is adopted without a
  // comparison.
  EXPECT_EQ(submissions(image(1000), 1), (std::vector<std::string>{"RGB", "RGB + Alpha"}));
  EXPECT_EQ(submissions(image(1001), 1), std::vector<std::string>{});  // RGB became the baseline
}

TEST(OptimizeDriver, IndexedConversionIsTriedUpTo20000BytesSaved) {
  auto image = [](uint32_t pixels) {
    Image img{"rgb", pixels, 1, PngColorType::rgb(), {}};
    // The values repeat after 200 pixels, giving 200 colours, which fit in a palette.
    for (uint32_t x = 0; x < pixels; ++x) img.data.insert(img.data.end(), {uint8_t(x % 200), 5, uint8_t(x % 200)});
    return img;
  };
  // Going from three bytes to one saves two per pixel: 20000 bytes at 10000 pixels, 20002 at
  // 10001. The 600 bytes of palette cannot be part of that sum, or the second image would stay
  // under the limit as well.
  EXPECT_EQ(submissions(image(10000), 1), (std::vector<std::string>{"Indexed (luma sort)", "RGB"}));
  EXPECT_EQ(submissions(image(10001), 1), std::vector<std::string>{});  // indexed became the baseline
  // An empty submission list alone does not show which form won, so the written file is checked to
  // be indexed.
  auto png = brimvale_test::optimize_or_die(make_raw(image(10001)), brimvale_test::pipeline_options(1));
  EXPECT_EQ(decode_png(png).color_type, 3);
}

TEST(OptimizeDriver, OpaqueRgbaBecomesTheRgbBaselineWithoutATrial) {
  Image img = rgba_image("opaque", 40, 30, [](uint32_t x, uint32_t y) {
    return RGBA8{uint8_t(x * 6), uint8_t(y * 8), uint8_t(x * y), 255};
  });
  // The 1200 pixels would save 1200 bytes by losing alpha, more than the 1000 up to which RGBA is
  // still tried. Their colours are all different, so no indexed form competes.
  EXPECT_EQ(submissions(img, 1), std::vector<std::string>{});
  RawPngImage raw = make_raw(img);
  auto trial = optimize_raster(raw.raster, brimvale_test::pipeline_options(1), Deadline::make(std::nullopt));
  ASSERT_TRUE(trial);
  EXPECT_EQ(trial->image->color_type, PngColorType::rgb());
  // For plain RGB the estimate is just the length of the compressed data.
  EXPECT_EQ(trial->estimated_size, trial->idat->size());
}

TEST(OptimizeDriver, IndexedImageSubmissionsByPreset) {
  // Three used entries out of four, in an order the luma sort changes.
  Image img = indexed_image("pal", 30, 20, {{0, 0, 0, 255}, {255, 255, 255, 255}, {200, 0, 0, 255}, {1, 1, 1, 255}},
                            [](uint32_t x, uint32_t y) { return uint8_t((x / 3 + y) % 3); });
  auto fast = submissions(img, 1);
  // front() and back() on an empty vector are undefined, hence the ASSERT. Only the first and last
  // submissions are fixed; what lies between is left open.
  ASSERT_FALSE(fast.empty());
  EXPECT_EQ(fast.front(), "Indexed (luma sort)");
  EXPECT_EQ(fast.back(), "Indexed (3 colors)");  // the compacted baseline, last
  auto best = submissions(img, 5);
  // "best" adds the direct-colour expansion and the orderings (when they give a new order).
  EXPECT_NE(std::find(best.begin(), best.end(), "RGB"), best.end());
  EXPECT_EQ(best.back(), "Indexed (3 colors)");
}

TEST(OptimizeDriver, ExpiredTimeLimitYieldsNothing) {
  Image img = rgba_image("any", 8, 8, [](uint32_t x, uint32_t y) { return RGBA8{uint8_t(x), uint8_t(y), 0, 255}; });
  RawPngImage raw = make_raw(img);
  auto options = brimvale_test::pipeline_options(1);
  options.time_limit = std::chrono::nanoseconds(0);
  auto deadline = Deadline::make(options.time_limit);
  // The deadline equals its creation time, and the pause makes sure the clock has moved past it
  // before the driver looks.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(optimize_raster(raw.raster, options, deadline).has_value());
  // The same options through the public entry point: having no result becomes an error, not an
  // empty file.
  auto result = optimize_to_png(raw, options);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(png_error_text(result.error()), "Failed to optimize input data");
}

TEST(OptimizeDriver, NoRecodeKeepsTheTrialOrYieldsNothing) {
  // More than 256 colours, partly transparent: no reduction applies.
  Image img = rgba_image("any", 20, 20, [](uint32_t x, uint32_t y) {
    // Alpha runs from 1 to 172, never 0 or 255, so there is nothing to clear and no opaque image
    // to gain. Red and green give 400 distinct colours.
    return RGBA8{uint8_t(x * 12), uint8_t(y * 12), 0, uint8_t(x * 9 + 1)};
  });
  RawPngImage raw = make_raw(img);
  auto options = brimvale_test::pipeline_options(1);
  // With recoding off, the baseline is not compressed on its own account, so only a submitted
  // trial could supply data.
  options.recode_idat = false;
  // No reduction applies and nothing is submitted: no trial carries data.
  EXPECT_FALSE(optimize_raster(raw.raster, options, Deadline::make(std::nullopt)).has_value());
}

TEST(Optimize, HandBuiltAdam7RasterKeepsItsInterlacing) {
  // The optimizer writes rasters with the interlacing they come with; an Adam7
  // raster built by hand goes through the reductions pass by pass.
  const uint32_t w = 13, h = 11;
  auto pixel = [](uint32_t x, uint32_t y) {
    return RGBA8{uint8_t(x % 3 * 100), uint8_t(y % 2 * 200), 50, uint8_t((x + y) % 5 == 0 ? 0 : 255)};
  };
  // Each row holds first column, first row, column step and row step of an Adam7 pass. The first
  // pass of this 13 by 11 image takes columns 0 and 8 of rows 0 and 8, four pixels.
  const uint32_t passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                 {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  auto raster = std::make_shared<PngRaster>();
  raster->width = w;
  raster->height = h;
  raster->interlace = 1;
  raster->color_type = PngColorType::rgba();
  std::vector<uint8_t> want;
  // The wanted pixels are in plain row order, as the decoder returns them, while the raster below
  // receives the same pixels in pass order.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      RGBA8 c = pixel(x, y);
      want.insert(want.end(), {c.r, c.g, c.b, c.a});
    }
  for (const auto& p : passes)
    for (uint32_t y = p[1]; y < h; y += p[3])
      for (uint32_t x = p[0]; x < w; x += p[2]) {
        RGBA8 c = pixel(x, y);
        raster->data.insert(raster->data.end(), {c.r, c.g, c.b, c.a});
      }
  for (int level : {1, 3}) {
    // The raster is shared between the two levels, so the first run must leave it unchanged for
    // the second.
    auto png = brimvale_test::optimize_or_die(RawPngImage{raster, {}}, brimvale_test::pipeline_options(level));
    auto decoded = decode_png(png);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.interlace, 1);
    EXPECT_EQ(clear_transparent(decoded.rgba), clear_transparent(want));
    EXPECT_EQ(brimvale_test::pngcheck_problem(png), "");
  }
}

TEST(Optimize, RandomImagesRoundTrip) {
  // Random sizes, colour counts and alpha patterns reach every reduction road.
  std::mt19937 rng(2024);
  for (int round = 0; round < 40; ++round) {
    // Adding 1 keeps both sides at least one pixel long, since the optimizer refuses empty images.
    // The sequence of mt19937 is fixed by the C++ standard, so the seed gives the same images
    // everywhere.
    const uint32_t w = 1 + rng() % 40, h = 1 + rng() % 30;
    // Up to 300 colours, so some rounds exceed what a palette can hold.
    const int colours = 1 + int(rng() % 300);
    const int alpha_mode = int(rng() % 4);  // opaque, holes, soft, grey
    std::vector<RGBA8> pool;
    for (int c = 0; c < colours; ++c) {
      uint8_t g = uint8_t(rng());
      RGBA8 col = alpha_mode == 3 ? RGBA8{g, g, g, 255} : RGBA8{uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), 255};
      // About one colour in five becomes fully transparent but keeps its random colour, so several
      // distinct transparent entries can occur.
      if (alpha_mode == 1 && rng() % 5 == 0) col.a = 0;
      if (alpha_mode == 2) col.a = uint8_t(rng());
      pool.push_back(col);
    }
    Image img;
    // A palette holds at most 256 entries, so rounds with more colours use RGBA even when their
    // turn is indexed.
    if (round % 3 == 0 && colours <= 256) {
      img = indexed_image("random indexed", w, h, pool, [&](uint32_t, uint32_t) { return uint8_t(rng() % colours); });
    } else {
      img = rgba_image("random rgba", w, h, [&](uint32_t, uint32_t) { return pool[rng() % colours]; });
    }
    RawPngImage raw = make_raw(img);
    const auto want = clear_transparent(brimvale_test::expected_rgba(*raw.raster));
    // "best" (the only road with the battiato order) on every fourth image: Zopfli is slow.
    for (int level : round % 4 == 0 ? std::vector<int>{1, 3, 5} : std::vector<int>{1, 3}) {
      SCOPED_TRACE("round " + std::to_string(round) + " level " + std::to_string(level));
      // The same raw image is reused for each level, so a failure at one level can be set against
      // the others by its trace.
      auto png = brimvale_test::optimize_or_die(raw, brimvale_test::pipeline_options(level));
      auto decoded = decode_png(png);
      ASSERT_TRUE(decoded.ok) << decoded.error;
      EXPECT_EQ(clear_transparent(decoded.rgba), want);
      EXPECT_EQ(brimvale_test::pngcheck_problem(png), "");
    }
  }
}
