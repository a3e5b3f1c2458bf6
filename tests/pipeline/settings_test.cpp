/*
 * Feeds JSON text to the settings reader and compares the resulting fields, or the exact error
 * text, with expected values. Text goes through read_text, which parses it with a parser that
 * keeps repeated keys and hands the tree to read_settings; object_with supplies the required keys
 * so that a case states just what it adds. The later tests skip the reader: they fill Settings
 * directly to check the amounts derived for the methods, and check the JSON printed for render
 * statistics.
 */
#include <gtest/gtest.h>

#include "json_duplicates.h"
#include "pipeline/methods.h"
#include "pipeline/quant.h"
#include "pipeline/settings.h"

namespace lumenfold {
namespace {

using Json = nlohmann::ordered_json;
using test_helpers::parse_json_keeping_duplicates;

// The six keys the reader insists on, without braces or a trailing comma, so that object_with can
// close the object or append more keys.
constexpr const char* kRequired =
    R"("method":"quantize","colors":256,"dither":true,"ditherLevel":1,"speed":4,"compression":"fast")";

// Parses with repeated keys kept, because a plain nlohmann object holds one value per key and the
// reader could then not report a duplicate. A parse failure is recorded here with its text; the
// reader's own refusal comes back in the Result for the caller to judge.
Result<Settings> read_text(const std::string& text) {
  auto json = parse_json_keeping_duplicates(text);
  EXPECT_TRUE(json.ok()) << text;
  return read_settings(json.value());
}

// Puts the extra members after the required ones. The comma is added just when there is something
// to follow it, since JSON allows no trailing comma.
std::string object_with(const std::string& extra) {
  return std::string("{") + kRequired + (extra.empty() ? "" : "," + extra) + "}";
}

TEST(SettingsReader, RequiredKeysAloneTakeTheDefaults) {
  auto s = read_text(object_with(""));
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->method, Method::Quantize);
  EXPECT_EQ(s->colors, 256u);
  EXPECT_TRUE(s->dither);
  EXPECT_FLOAT_EQ(s->dither_level, 1.0f);
  EXPECT_EQ(s->speed, 4);
  EXPECT_EQ(s->compression, Compression::Fast);
  EXPECT_EQ(s->min_quality, 0);
  EXPECT_EQ(s->posterize_bits, 0);
  EXPECT_TRUE(s->keep_dpi);
  // On an optional this checks that no value is held, so a stored 0 would fail too.
  EXPECT_FALSE(s->levels);
  EXPECT_FALSE(s->tolerance);
  EXPECT_EQ(s->format, Format::Png);
  EXPECT_FALSE(s->lossy);
  EXPECT_EQ(s->quality, 80);
  EXPECT_FALSE(s->trim);
  EXPECT_FALSE(s->resize);
}

// The keys are deliberately out of the record's order, and method is written as a map with a null
// value, the other accepted spelling of a variant. The unknown keys sit first and last, one with a
// nested value, so skipping has to pass over a whole subtree.
TEST(SettingsReader, ReadsEveryOptionalFieldAndSkipsUnknownKeys) {
  auto s = read_text(
      R"({"resizePct":50,"format":"avif","compression":"best","method":{"blurize":null},"colors":16,)"
      R"("dither":false,"ditherLevel":0.5,"speed":-3,"minQuality":70,"posterizeBits":2,"keepDpi":false,)"
      R"("levels":12,"tolerance":9,"lossy":true,"quality":55,"trim":true,"resize":[640,0],)"
      R"("filenameTemplate":{"any":["thing"]}})");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->method, Method::Blurize);
  EXPECT_EQ(s->compression, Compression::Best);
  EXPECT_EQ(s->format, Format::Avif);
  EXPECT_EQ(s->colors, 16u);
  EXPECT_FALSE(s->dither);
  EXPECT_FLOAT_EQ(s->dither_level, 0.5f);
  EXPECT_EQ(s->speed, -3);
  EXPECT_EQ(s->min_quality, 70);
  EXPECT_EQ(s->posterize_bits, 2);
  EXPECT_FALSE(s->keep_dpi);
  EXPECT_EQ(s->levels, 12u);
  EXPECT_EQ(s->tolerance, 9);
  EXPECT_TRUE(s->lossy);
  EXPECT_EQ(s->quality, 55);
  EXPECT_TRUE(s->trim);
  ASSERT_TRUE(s->resize);
  // The reader keeps a side of 0 as given; raising it to 1 is left to transform_image.
  EXPECT_EQ(*s->resize, (std::pair<uint32_t, uint32_t>{640, 0}));
}

// Null means the same as an absent key for these three. A plain field such as ditherLevel refuses
// null, as the table of refusals shows.
TEST(SettingsReader, NullOptionalsAreNone) {
  auto s = read_text(object_with(R"("levels":null,"tolerance":null,"resize":null)"));
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_FALSE(s->levels);
  EXPECT_FALSE(s->tolerance);
  EXPECT_FALSE(s->resize);
}

// In an array the position decides the field, so reordering the record's fields changes what
// existing arrays mean. Six elements are enough, and the remaining fields take their defaults.
TEST(SettingsReader, ArrayFormReadsFieldsInOrder) {
  auto six = read_text(R"(["posterize",64,false,1,10,"better"])");
  ASSERT_TRUE(six.ok()) << six.error();
  EXPECT_EQ(six->method, Method::Posterize);
  EXPECT_EQ(six->colors, 64u);
  EXPECT_EQ(six->speed, 10);
  EXPECT_EQ(six->compression, Compression::Better);
  EXPECT_EQ(six->quality, 80);
  EXPECT_TRUE(six->keep_dpi);

  // All 16 positions filled. After the compression come minimum quality 5, posterize bits 1,
  // keepDpi false, levels 7, tolerance 3, format, lossy, quality 60, trim and resize. Levels and
  // tolerance get different numbers so that swapping them would show.
  auto all = read_text(R"(["lossy",8,true,0.25,3,"fast",5,1,false,7,3,"webp",true,60,true,[10,20]])");
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(all->tolerance, 3);
  EXPECT_EQ(all->levels, 7u);
  EXPECT_EQ(all->format, Format::Webp);
  EXPECT_TRUE(all->lossy);
  EXPECT_EQ(all->quality, 60);
  EXPECT_TRUE(all->trim);
  EXPECT_EQ(*all->resize, (std::pair<uint32_t, uint32_t>{10, 20}));
}

// Compared exactly: 0.1 as a double differs from 0.1f, so the value must have been rounded to 32
// bits on the way in.
TEST(SettingsReader, FloatFieldRoundsTo32Bits) {
  auto s = read_text(R"({"method":"quantize","colors":2,"dither":true,"ditherLevel":0.1,"speed":1,"compression":"fast"})");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->dither_level, 0.1f);
}

// Pins the wording of refusals and which error is told when several apply. Fields are read in the
// order of the text, so quality 300 is reported before the second trim is reached, while missing
// fields are named in the record's order: with method, colors and speed all absent, method is
// told. A null still counts as a first occurrence of its key.
TEST(SettingsReader, RefusesWithTheReaderTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // Leaves out method, colors and speed, which the cases using it add or omit themselves.
  const std::string base = R"("dither":true,"ditherLevel":1,"compression":"fast")";
  const Case cases[] = {
      {"first missing required key", "{" + base + "}", "missing field `method`"},
      {"colors before speed", R"({"method":"quantize",)" + base + "}", "missing field `colors`"},
      {"repeated key, null first", object_with(R"("levels":null,"quality":5,"levels":4)"), "duplicate field `levels`"},
      {"error before the repeat wins", object_with(R"("quality":300,"trim":true,"trim":false)"),
       "invalid value: integer `300`, expected u8"},
      {"u8 too large", object_with(R"("quality":300)"), "invalid value: integer `300`, expected u8"},
      {"u8 negative", object_with(R"("minQuality":-1)"), "invalid value: integer `-1`, expected u8"},
      {"u8 given a float", object_with(R"("quality":80.0)"), "invalid type: floating point `80.0`, expected u8"},
      {"u32 given a string", R"({"method":"quantize","colors":"256",)" + base + R"(,"speed":4})",
       R"(invalid type: string "256", expected u32)"},
      {"i32 out of range", R"({"method":"quantize","colors":2,"speed":3000000000,)" + base + "}",
       "invalid value: integer `3000000000`, expected i32"},
      {"bool given a number", object_with(R"("trim":1)"), "invalid type: integer `1`, expected a boolean"},
      {"float given null", R"({"method":"quantize","colors":2,"speed":1,"dither":true,"ditherLevel":null,"compression":"fast"})",
       "invalid type: null, expected f32"},
      {"variant case matters", R"({"method":"QuantiZe","colors":2,"speed":1,)" + base + "}",
       "unknown variant `QuantiZe`, expected one of `quantize`, `posterize`, `blurize`, `lossy`, `original`"},
      {"unknown format", object_with(R"("format":"jpeg")"),
       "unknown variant `jpeg`, expected one of `png`, `webp`, `avif`"},
      {"variant map with two keys", object_with(R"("format":{"png":null,"webp":null})"),
       "invalid value: map, expected map with a single key"},
      {"variant map with a value", object_with(R"("format":{"png":1})"), "invalid type: integer `1`, expected unit variant"},
      {"variant of another type", object_with(R"("format":true)"), "invalid type: boolean `true`, expected string or map"},
      {"resize of one element", object_with(R"("resize":[5])"), "invalid length 1, expected an array of length 2"},
      {"resize of three elements", object_with(R"("resize":[5,6,7])"), "invalid length 3, expected fewer elements in array"},
      {"resize side negative", object_with(R"("resize":[5,-6])"), "invalid value: integer `-6`, expected u32"},
      {"resize of another type", object_with(R"("resize":"5x6")"), R"(invalid type: string "5x6", expected an array of length 2)"},
      {"array of five", R"(["quantize",256,true,1,4])", "invalid length 5, expected struct Settings with 16 elements"},
      {"array of seventeen", R"(["quantize",256,true,1,4,"fast",0,0,true,null,null,"png",false,80,false,null,1])",
       "invalid length 17, expected fewer elements in array"},
      {"array element of a wrong type", R"(["quantize",256,"yes",1,4,"fast"])",
       R"(invalid type: string "yes", expected a boolean)"},
      {"not an object or array", R"("quantize")", R"(invalid type: string "quantize", expected struct Settings)"},
      {"null", "null", "invalid type: null, expected struct Settings"},
  };
  for (const auto& c : cases) {
    auto s = read_text(c.text);
    // Stops at a wrongly accepted case, because there would be no error to compare; a differing
    // text lets the loop go on.
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error(), c.error) << c.name;
  }
}

// Uses nlohmann's own parser, so the reader must also work on an ordinary tree. The integer 1 is
// accepted for a float field, whereas 80.0 is refused for an integer one.
TEST(SettingsReader, DitherLevelIntegerReadsAsFloat) {
  auto s = read_settings(Json::parse(R"({"method":"lossy","colors":2,"dither":false,"ditherLevel":1,"speed":1,"compression":"fast"})"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->dither_level, 1.0f);
}

// Both entries for "a" count towards the size, and iteration meets them in the order written. The
// lookup goes through "b", which occurs once and so is unambiguous.
TEST(SettingsReader, ParserKeepsRepeatedKeysInOrder) {
  auto json = parse_json_keeping_duplicates(R"({"a":1,"b":{"c":[1,{"d":2}]},"a":3})");
  ASSERT_TRUE(json.ok());
  ASSERT_EQ(json->size(), 3u);
  std::vector<std::string> keys;
  for (auto it = json->begin(); it != json->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(json.value()["b"]["c"][1]["d"], 2);
  EXPECT_FALSE(parse_json_keeping_duplicates(R"({"a":)").ok());
}

TEST(SettingsReader, NamesOfTheEnumerations) {
  EXPECT_STREQ(debug_name(Method::Original), "Original");
  EXPECT_STREQ(debug_name(Compression::Better), "Better");
  EXPECT_STREQ(debug_name(Format::Webp), "Webp");
  auto method = read_method(Json{{"lossy", nullptr}});
  ASSERT_TRUE(method.ok());
  EXPECT_EQ(method.value(), Method::Lossy);
}

// L, T and t are the results expected from posterize_levels, blurize_threshold and
// lossy_tolerance. Explicit levels replace the amount derived from colors for the first two and
// are held to 2..256: 1 gives 2 and 999 gives 256. They leave the lossy tolerance alone, which
// still follows colors unless given itself: with 256 colors and levels 1 it stays 0, though the
// threshold rises to 24.
TEST(MethodAmounts, DerivedFromColorsOrGivenExplicitly) {
  struct Case {
    uint32_t colors;
    std::optional<uint32_t> levels;
    std::optional<uint8_t> tolerance;
    uint32_t L;
    uint8_t T;
    uint8_t t;
  };
  const Case cases[] = {
      {256, {}, {}, 255, 2, 0}, {128, {}, {}, 135, 5, 2},  {64, {}, {}, 75, 8, 4},
      {16, {}, {}, 30, 15, 8},  {8, {}, {}, 23, 18, 10},   {2, {}, {}, 17, 24, 14},
      {0, {}, {}, 17, 24, 14},  {1000, {}, {}, 255, 2, 0},  // colours clamped to 2..256
      {256, 32, 100, 32, 14, 32},                           // levels 32 -> c' 18; tolerance capped at 32
      {256, 30, 5, 30, 15, 5},  {256, 16, 0, 16, 24, 0},    // levels 16 or fewer -> c' 2
      {256, 1, {}, 2, 24, 0},   {256, 999, {}, 256, 2, 0},
  };
  for (const auto& c : cases) {
    Settings s;
    s.colors = c.colors;
    s.levels = c.levels;
    s.tolerance = c.tolerance;
    EXPECT_EQ(posterize_levels(s), c.L) << c.colors;
    EXPECT_EQ(blurize_threshold(s), c.T) << c.colors;
    EXPECT_EQ(lossy_tolerance(s), c.t) << c.colors;
  }
}

// Compares whole strings, so key order and the absence of spaces are part of what is checked.
TEST(RenderStatsJson, KeysInOrderAndNullsForNone) {
  RenderStats stats{48213, 256, 97, 412, 800, 600};
  EXPECT_EQ(render_stats_json(stats),
            R"({"bytes":48213,"colors":256,"quality":97,"millis":412,"width":800,"height":600})");
  stats.colors.reset();
  stats.quality.reset();
  EXPECT_EQ(render_stats_json(stats),
            R"({"bytes":48213,"colors":null,"quality":null,"millis":412,"width":800,"height":600})");
  // Zero is a real quality and must print as 0; testing the number instead of its presence would
  // turn it into null.
  stats.quality = 0;
  EXPECT_EQ(render_stats_json(stats),
            R"({"bytes":48213,"colors":null,"quality":0,"millis":412,"width":800,"height":600})");
}

}  // namespace
}  // namespace lumenfold
