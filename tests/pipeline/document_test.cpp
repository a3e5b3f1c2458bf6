// The open document and the image commands, run through a counting runner: on the
// test's thread, or on threads of their own where a command waits for memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "pipeline/document.h"
#include "pipeline/encoders.h"
#include "pipeline/formats.h"
#include "helpers/image_writers.h"
#include "helpers/temp_env.h"
#include "helpers/account_seam.h"
#include "helpers/wait_until.h"

namespace lumenfold {
namespace {

using test_images::Bytes;
using test_helpers::TempDir;
using test_helpers::wait_until;

// Counts the jobs it runs; `before` runs ahead of each job (to simulate what other
// commands do meanwhile), `after` once the job is done.
struct CountingRunner {
  int jobs = 0;
  std::function<void()> before;
  std::function<void()> after;
  BlockingRunner runner() {
    return [this](const std::function<void()>& job) -> Result<void> {
      ++jobs;
      if (before) before();
      job();
      if (after) after();
      return {};
    };
  }
};

Bytes rgba_samples(uint32_t w, uint32_t h, uint8_t alpha = 255) {
  Bytes out;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) out.insert(out.end(), {uint8_t(x * 40), uint8_t(y * 40), 90, alpha});
  return out;
}

Bytes write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bytes;
}

// A 6 x 4 RGBA PNG; with `dpi`, a pHYs chunk of 2835 pixels per metre (72 dpi).
Bytes write_png(const std::filesystem::path& path, bool dpi = false, Bytes samples = {}) {
  test_images::PngSpec layout;
  layout.width = 6;
  layout.height = 4;
  layout.samples = samples.empty() ? rgba_samples(6, 4) : samples;
  if (dpi) layout.before_idat.push_back(test_images::png_chunk("pHYs", test_images::phys_data(2835, 2835, 1)));
  return write_file(path, test_images::make_png(layout));
}

struct ReplyParts {
  nlohmann::json stats;
  Bytes file;
};
ReplyParts split_reply(const std::vector<uint8_t>& reply) {
  EXPECT_GE(reply.size(), 4u);
  const uint32_t n = uint32_t(reply[0]) | uint32_t(reply[1]) << 8 | uint32_t(reply[2]) << 16 | uint32_t(reply[3]) << 24;
  std::string json(reply.begin() + 4, reply.begin() + 4 + n);
  return {nlohmann::json::parse(json), Bytes(reply.begin() + 4 + n, reply.end())};
}

bool has_phys(const Bytes& png) {
  const char tag[] = "pHYs";
  return std::search(png.begin(), png.end(), tag, tag + 4) != png.end();
}

Settings fast_original() {
  Settings s;
  s.method = Method::Original;
  return s;
}

// Lossless WebP: quick to encode.
Settings webp_original() {
  Settings s = fast_original();
  s.format = Format::Webp;
  return s;
}


class DocumentTest : public ::testing::Test {
 protected:
  uint64_t open(const std::string& name, bool dpi = false) {
    write_png(dir / name, dpi);
    auto reply = open_image(state, (dir / name).string(), run_inline);
    EXPECT_TRUE(reply.ok()) << (reply.ok() ? "" : reply.error());
    return reply.ok() ? reply.value()["id"].get<uint64_t>() : 0;
  }
  // The open document's cached renders, looked at under its lock while other
  // threads run commands.
  size_t cached_renders() {
    std::lock_guard lock(state.document_mutex);
    return state.document ? state.document->render_cache.size() : 0;
  }
  TempDir dir;
  DocumentState state;
};

// Runs a command on a thread of its own, as the shell runs the image commands.
template <typename Command>
auto in_background(Command command) {
  return std::async(std::launch::async, std::move(command));
}

// ---- render_key ------------------------------------------------------------------------

TEST(RenderKey, MatchesTheDocumentedKeys) {
  struct Case {
    const char* what;
    std::function<void(Settings&)> set;
    const char* key;
  };
  const Case cases[] = {
      {"page defaults", [](Settings&) {}, "full|Png:Quantize:256:true:1.00:4:0:0:Fast"},
      {"webp lossy", [](Settings& s) { s.format = Format::Webp; s.lossy = true; s.quality = 80; },
       "full|Webp:lossy:80:Fast"},
      {"trimmed avif", [](Settings& s) { s.format = Format::Avif; s.trim = true; s.quality = 60; s.compression = Compression::Better; },
       "trim|Avif:lossy:60:Better"},
      {"avif quality capped", [](Settings& s) { s.format = Format::Avif; s.quality = 250; }, "full|Avif:lossy:100:Fast"},
      {"png original", [](Settings& s) { s.method = Method::Original; s.compression = Compression::Best; }, "full|Png:orig:Best"},
      {"lossless webp original", [](Settings& s) { s.method = Method::Original; s.format = Format::Webp; }, "full|Webp:orig:Fast"},
      {"resize", [](Settings& s) { s.method = Method::Original; s.resize = std::pair{640u, 480u}; }, "full@640x480|Png:orig:Fast"},
      {"posterize from 16 colors", [](Settings& s) { s.method = Method::Posterize; s.colors = 16; },
       "full|Png:Posterize:L30:true:1.00:0:0:0:Fast"},
      {"posterize levels clamped", [](Settings& s) { s.method = Method::Posterize; s.levels = 1000; },
       "full|Png:Posterize:L256:true:1.00:0:0:0:Fast"},
      {"blurize levels 30", [](Settings& s) { s.method = Method::Blurize; s.levels = 30; s.dither = false; },
       "full|Png:Blurize:L30T15:false:0.00:0:0:0:Fast"},
      {"lossy from 256", [](Settings& s) { s.method = Method::Lossy; s.dither_level = 0.7f; },
       "full|Png:Lossy:T0:false:0.00:0:0:0:Fast"},
      {"lossy tolerance capped", [](Settings& s) { s.method = Method::Lossy; s.tolerance = 200; },
       "full|Png:Lossy:T32:false:0.00:0:0:0:Fast"},
      {"quantize fields capped", [](Settings& s) { s.colors = 1; s.min_quality = 150; s.posterize_bits = 9; s.speed = 7; },
       "full|Png:Quantize:2:true:1.00:7:100:4:Fast"},
      {"dither level exact tie to even", [](Settings& s) { s.dither_level = 0.125f; }, "full|Png:Quantize:256:true:0.12:4:0:0:Fast"},
      {"dither level above tie", [](Settings& s) { s.dither_level = 0.375f; }, "full|Png:Quantize:256:true:0.38:4:0:0:Fast"},
      {"no dither hides level", [](Settings& s) { s.dither = false; s.dither_level = 0.5f; }, "full|Png:Quantize:256:false:0.00:4:0:0:Fast"},
  };
  for (const auto& c : cases) {
    Settings s;
    c.set(s);
    EXPECT_EQ(render_key(s), c.key) << c.what;
  }
}

TEST(RenderKey, LeavesOutKeepDpiAndUnusedFields) {
  Settings a, b;
  b.keep_dpi = !a.keep_dpi;
  EXPECT_EQ(render_key(a), render_key(b));
  Settings lossy_a, lossy_b;
  lossy_a.format = lossy_b.format = Format::Webp;
  lossy_a.lossy = lossy_b.lossy = true;
  lossy_b.method = Method::Blurize;
  lossy_b.colors = 12;
  EXPECT_EQ(render_key(lossy_a), render_key(lossy_b));
}

// ---- the cache ---------------------------------------------------------------------------

TEST(RenderCache, KeepsTheNewest48AndReplacingKeepsTheOrder) {
  Document doc;
  auto entry = [](uint64_t n) { return CachedRender{std::make_shared<const std::vector<uint8_t>>(1, uint8_t(n)), {}}; };
  for (int i = 0; i < 48; ++i) insert_cached_render(doc, "k" + std::to_string(i), entry(i));
  insert_cached_render(doc, "k0", entry(99));  // replaced in place: still the oldest
  EXPECT_EQ(doc.render_cache.at("k0").bytes->at(0), 99);
  insert_cached_render(doc, "k48", entry(48));
  EXPECT_EQ(doc.render_cache.size(), 48u);
  EXPECT_FALSE(doc.render_cache.contains("k0"));
  for (int i = 1; i <= 48; ++i) EXPECT_TRUE(doc.render_cache.contains("k" + std::to_string(i))) << i;
  EXPECT_EQ(doc.render_cache_order.front(), "k1");
}

// ---- helpers -----------------------------------------------------------------------------

TEST(DisplayName, TakesThePlainLastComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/a/photo.png", "photo.png"}, {"photo.png", "photo.png"}, {"/home/a/dir/", "dir"},
      {"/home/a/./x.png/.", "x.png"},    {"/", ""},                   {".", ""},
      {"/home/..", ""},                   {"", ""},
  };
  for (auto [path, name] : cases) EXPECT_EQ(display_name(path), name) << path;
}

TEST(RenderReply, LengthPrefixThenStatsThenFile) {
  RenderStats stats{3, 256, 97, 412, 800, 600};
  auto reply = render_reply_bytes(stats, {7, 8, 9});
  const std::string json = R"({"bytes":3,"colors":256,"quality":97,"millis":412,"width":800,"height":600})";
  ASSERT_EQ(reply.size(), 4 + json.size() + 3);
  EXPECT_EQ(reply[0], json.size());
  EXPECT_EQ(reply[1] | reply[2] | reply[3], 0);
  EXPECT_EQ(std::string(reply.begin() + 4, reply.end() - 3), json);
  EXPECT_EQ(Bytes(reply.end() - 3, reply.end()), (Bytes{7, 8, 9}));
}

// ---- open_image and the numbering ---------------------------------------------------------

TEST_F(DocumentTest, NumbersDocumentsFromOneAndFailuresUseNoNumber) {
  // Every open advances the render counter once, before its load, whether it then
  // opens or fails: the open document's renders end before the load.
  auto missing = open_image(state, (dir / "missing.png").string(), run_inline);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("Couldn't read ", 0), 0u) << missing.error();
  EXPECT_EQ(*state.render_seq, 1u);

  EXPECT_EQ(open("a.png"), 1u);
  const uint64_t seq_after_open = *state.render_seq;
  EXPECT_EQ(seq_after_open, 2u);
  EXPECT_EQ(open("a.png"), 2u);  // the same file again is a new document
  auto stale = render(state, 1, fast_original(), run_inline);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(), "superseded");

  close_image(state);
  EXPECT_FALSE(state.document.has_value());
  auto after_close = render(state, 2, fast_original(), run_inline);
  EXPECT_EQ(after_close.error(), "superseded");
  EXPECT_EQ(open("a.png"), 3u);

  // A failed open leaves the open document alone.
  ASSERT_FALSE(open_image(state, (dir / "missing.png").string(), run_inline).ok());
  EXPECT_EQ(state.document->id, 3u);
}

TEST_F(DocumentTest, OpenedImageReply) {
  write_png(dir / "photo.png", true);
  auto reply = open_image(state, (dir / "photo.png").string(), run_inline);
  ASSERT_TRUE(reply.ok()) << reply.error();
  const auto& j = reply.value();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "name", "width", "height", "originalSize", "hasAlpha",
                                             "format", "dpi", "trim"}));
  EXPECT_EQ(j["name"], "photo.png");
  EXPECT_EQ(j["path"], (dir / "photo.png").string());
  EXPECT_EQ(j["originalSize"], std::filesystem::file_size(dir / "photo.png"));
  EXPECT_EQ(j["format"], "PNG");
  EXPECT_TRUE(j["dpi"].is_array());
  EXPECT_NE(j["dpi"].dump().find('.'), std::string::npos) << "dpi written as floating-point numbers";
  EXPECT_EQ(j["trim"].dump(), "[0,0,6,4]");

  write_png(dir / "clear.png", false, rgba_samples(6, 4, 0));
  auto clear = open_image(state, (dir / "clear.png").string(), run_inline);
  ASSERT_TRUE(clear.ok());
  EXPECT_TRUE(clear.value()["dpi"].is_null());
  EXPECT_EQ(clear.value()["trim"].dump(), "[0,0,6,4]") << "nothing to cut keeps the whole image";
  EXPECT_TRUE(clear.value()["hasAlpha"].get<bool>());
}

TEST_F(DocumentTest, DisplayableFollowsTheFormat) {
  write_file(dir / "p.jpg", test_images::make_jpeg(4, 4, 3, Bytes(48, 120), true));
  write_file(dir / "p.tif", test_images::make_tiff(4, 4, 3, 2, Bytes(48, 120)));
  ASSERT_TRUE(open_image(state, (dir / "p.jpg").string(), run_inline).ok());
  EXPECT_TRUE(state.document->displayable);
  ASSERT_TRUE(open_image(state, (dir / "p.tif").string(), run_inline).ok());
  EXPECT_FALSE(state.document->displayable);
}

// ---- render ------------------------------------------------------------------------------

TEST_F(DocumentTest, SecondEqualRenderIsACacheHitWithTheSameBytes) {
  const uint64_t id = open("a.png");
  CountingRunner counting;
  Settings s;  // quantize
  s.format = Format::Webp;
  auto first = render(state, id, s, counting.runner());
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = render(state, id, s, counting.runner());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(counting.jobs, 1);
  EXPECT_EQ(first.value(), second.value());
  auto parts = split_reply(first.value());
  EXPECT_EQ(parts.stats["bytes"], parts.file.size());
  EXPECT_EQ(parts.stats["width"], 6);
  auto decoded = load_image_bytes(parts.file);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value().format, "WEBP");
}

// A save holds the picture it was asked for from the ask: when another picture has
// been opened before it runs (it waited behind other saves), it still saves its own,
// with its DPI; without that hold it finds no image. What it held goes back after.
TEST_F(DocumentTest, ASaveAskedBeforeAnotherOpenSavesItsOwnPicture) {
  const uint64_t id = open("a.png", true);
  auto subject = save_subject(state, id);
  ASSERT_TRUE(subject);
  EXPECT_FALSE(save_subject(state, id + 1));
  test_images::PngSpec other;
  other.width = other.height = 2;
  other.samples = std::vector<uint8_t>(2 * 2 * 4, 200);
  write_file(dir / "b.png", test_images::make_png(other));
  ASSERT_TRUE(open_image(state, (dir / "b.png").string(), run_inline).ok());
  const uint64_t open_alone = state.memory.document();

  Settings png = fast_original();
  png.keep_dpi = true;
  const std::string path = (dir / "saved.png").string();
  auto unheld = save_image_unwritten(state, id, png, path, false, run_inline);
  ASSERT_FALSE(unheld.ok());
  EXPECT_EQ(unheld.error(), "No image open.");
  {
    auto held = save_image_unwritten(state, id, png, path, false, run_inline, subject.get());
    ASSERT_TRUE(held.ok()) << held.error();
    EXPECT_TRUE(has_phys(*held.value().bytes));
    auto decoded = load_image_bytes(*held.value().bytes);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.value().width, 6u);
    EXPECT_EQ(decoded.value().height, 4u);
  }
  subject.reset();
  EXPECT_EQ(state.memory.jobs(), 0u);
  EXPECT_EQ(state.memory.document(), open_alone);
}

TEST_F(DocumentTest, KeepDpiAddsThePhysChunkOnlyToReplies) {
  const uint64_t id = open("a.png", true);
  CountingRunner counting;
  Settings with = fast_original();
  with.keep_dpi = true;
  Settings without = with;
  without.keep_dpi = false;
  auto a = split_reply(render(state, id, with, counting.runner()).value());
  auto b = split_reply(render(state, id, without, counting.runner()).value());
  EXPECT_EQ(counting.jobs, 1) << "keepDpi is not part of the key";
  EXPECT_TRUE(has_phys(a.file));
  EXPECT_FALSE(has_phys(b.file));
  EXPECT_EQ(a.stats["bytes"].get<uint64_t>(), b.stats["bytes"].get<uint64_t>() + 21);
  EXPECT_FALSE(has_phys(*state.document->render_cache.begin()->second.bytes));

  Settings webp = with;
  webp.format = Format::Webp;
  auto w = split_reply(render(state, id, webp, counting.runner()).value());
  EXPECT_FALSE(has_phys(w.file));
}

TEST_F(DocumentTest, The49thRenderEvictsTheFirst) {
  const uint64_t id = open("a.png");
  CountingRunner counting;
  auto settings_for = [](int i) {
    Settings s = webp_original();
    s.resize = std::pair{uint32_t(1 + i), 1u};
    return s;
  };
  for (int i = 0; i < 49; ++i) ASSERT_TRUE(render(state, id, settings_for(i), counting.runner()).ok());
  EXPECT_EQ(counting.jobs, 49);
  for (int i = 1; i < 49; ++i) ASSERT_TRUE(render(state, id, settings_for(i), counting.runner()).ok());
  EXPECT_EQ(counting.jobs, 49) << "the 2nd to 49th are hits";
  ASSERT_TRUE(render(state, id, settings_for(0), counting.runner()).ok());
  EXPECT_EQ(counting.jobs, 50) << "the first was evicted";
}

// ---- the memory bound ----------------------------------------------------------------------

// Distinct renders of the 6 x 4 image, each its own cache entry.
Settings resized_to(uint32_t width) {
  Settings s = webp_original();
  s.resize = std::pair{width, 1u};
  return s;
}

// Holds what the account has free but `leave` bytes, as another job would.
struct Filler {
  Filler(MemoryAccount& memory, uint64_t leave) : memory(memory) {
    const uint64_t held = memory.document() + memory.cached() + memory.jobs();
    bytes = memory.bound() - held - leave;
    EXPECT_TRUE(MemoryAccountSeam::try_reserve(memory, bytes, {}));
  }
  ~Filler() { release(); }
  void release() { memory.give_back(std::exchange(bytes, 0)); }
  MemoryAccount& memory;
  uint64_t bytes = 0;
};

uint64_t entry_bytes(const Document& doc, const Settings& s) { return doc.render_cache.at(render_key(s)).bytes->size(); }

TEST_F(DocumentTest, TheCacheIsCountedAndItsOldestRendersMakeRoomForAJob) {
  const uint64_t id = open("a.png");
  EXPECT_EQ(state.memory.document(), state.document->original_bytes->size() + state.document->pixels->size());
  for (uint32_t w : {1, 2, 3}) ASSERT_TRUE(render(state, id, resized_to(w), run_inline).ok());
  const Document& doc = *state.document;
  EXPECT_EQ(doc.render_cache_bytes, entry_bytes(doc, resized_to(1)) + entry_bytes(doc, resized_to(2)) +
                                        entry_bytes(doc, resized_to(3)));
  EXPECT_EQ(state.memory.cached(), doc.render_cache_bytes);
  EXPECT_EQ(state.memory.jobs(), 0u) << "the files passed from their jobs to the cache";

  // Another job leaves exactly the next render's room, were the oldest render gone.
  const Settings next = resized_to(4);
  const uint64_t peak = job_peak_bytes(JobShape{state.memory.document(), 6, 4, false, {}}, next);
  Filler other(state.memory, peak - entry_bytes(doc, resized_to(1)));
  ASSERT_TRUE(render(state, id, next, run_inline).ok());
  EXPECT_FALSE(doc.render_cache.contains(render_key(resized_to(1))));
  for (uint32_t w : {2, 3, 4}) EXPECT_TRUE(doc.render_cache.contains(render_key(resized_to(w)))) << w;
  EXPECT_EQ(state.memory.cached(), doc.render_cache_bytes);
  other.release();
  EXPECT_EQ(state.memory.jobs(), 0u);

  close_image(state);
  EXPECT_EQ(state.memory.document(), 0u);
  EXPECT_EQ(state.memory.cached(), 0u);
}

TEST_F(DocumentTest, TheCacheCountFollowsReplacementsAndTheCap) {
  const uint64_t id = open("a.png");
  for (uint32_t w = 1; w <= 50; ++w) ASSERT_TRUE(render(state, id, resized_to(w), run_inline).ok());
  uint64_t sum = 0;
  for (const auto& [key, entry] : state.document->render_cache) sum += entry.bytes->size();
  EXPECT_EQ(state.document->render_cache_bytes, sum);
  EXPECT_EQ(state.memory.cached(), sum);
  Document doc;
  insert_cached_render(doc, "k", CachedRender{std::make_shared<const std::vector<uint8_t>>(7, 0), {}});
  insert_cached_render(doc, "k", CachedRender{std::make_shared<const std::vector<uint8_t>>(3, 0), {}});
  EXPECT_EQ(doc.render_cache_bytes, 3u);
  EXPECT_TRUE(evict_oldest_render(doc));
  EXPECT_EQ(doc.render_cache_bytes, 0u);
  EXPECT_FALSE(evict_oldest_render(doc));
}

// A copy without room now waits for it on the command's own thread, not on the
// pool for blocking jobs.
TEST_F(DocumentTest, ACopyWithoutRoomNowWaitsForIt) {
  const uint64_t id = open("a.png");
  ASSERT_TRUE(render(state, id, resized_to(1), run_inline).ok());
  const auto want = render(state, id, resized_to(1), run_inline).value();
  Filler other(state.memory, 0);
  CountingRunner counting;
  auto hit = in_background([&] { return render(state, id, resized_to(1), counting.runner()); });
  ASSERT_TRUE(wait_until([&] { return state.memory.waiting() == 1; }));
  EXPECT_EQ(cached_renders(), 1u) << "the cache can't make room beside the other job";
  other.release();  // the other job ends
  const auto reply = hit.get();
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply.value(), want);
  EXPECT_EQ(counting.jobs, 0);
  auto file = original_image(state, id, std::nullopt, counting.runner());
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(counting.jobs, 0) << "a copy is no job for the pool";
  EXPECT_EQ(state.memory.jobs(), 0u);
  EXPECT_EQ(state.memory.waiting(), 0u);
}

// 1000 x 1000 pixels of one colour: a small file whose pixels take 4 MB.
Bytes write_large_png(const std::filesystem::path& path) {
  test_images::PngSpec layout;
  layout.width = layout.height = 1000;
  layout.samples = Bytes(4 * 1000 * 1000, 200);
  return write_file(path, test_images::make_png(layout));
}

// An open beside a job that holds the room waits for it, and opens once the job has
// given it back; the open document's renders ended first, and its cached renders
// stay while they can't let the open in. Only a file that doesn't fit the room
// beside the open document is refused, with the job's bound as its reason.
TEST_F(DocumentTest, AnOpenBesideAJobHoldingTheRoomWaitsForItAndOpens) {
  const uint64_t first = open("a.png");
  ASSERT_TRUE(render(state, first, resized_to(1), run_inline).ok());
  const Bytes second = write_large_png(dir / "b.png");
  const uint64_t seq = *state.render_seq;
  {
    Filler other(state.memory, second.size() + (1 << 20));
    auto opening = in_background([&] { return open_image(state, (dir / "b.png").string(), run_inline); });
    ASSERT_TRUE(wait_until([&] { return state.memory.waiting() == 1; }));
    EXPECT_EQ(*state.render_seq, seq + 1) << "the open document's renders end before the load";
    {
      std::lock_guard lock(state.document_mutex);
      EXPECT_EQ(state.document->id, first) << "the open document stays open while the new one waits";
    }
    EXPECT_EQ(cached_renders(), 1u) << "its cached renders can't make the room";
    other.release();
    const auto opened = opening.get();
    ASSERT_TRUE(opened.ok()) << opened.error();
  }
  EXPECT_EQ(state.document->id, first + 1);
  EXPECT_EQ(state.memory.document(), second.size() + 4 * 1000 * 1000);
  EXPECT_EQ(state.memory.jobs(), 0u) << "the load's room went back";

  // An open document that leaves room for the file and the decoder but not for the
  // pixels: refused, and the open document stays open.
  const uint64_t kept = state.memory.document();
  state.memory.set_document(job_bound(JobKind::Render) - second.size() - (1 << 20));
  const auto refused = open_image(state, (dir / "b.png").string(), run_inline);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Couldn't decode image: " + job_decode_detail(JobKind::Render));
  EXPECT_EQ(state.document->id, first + 1);
  EXPECT_EQ(state.memory.jobs(), 0u);
  state.memory.set_document(kept);
}

// An open still waiting for room once a newer open or a close has come is no longer
// wanted: it answers "superseded", takes nothing, and leaves the document to them.
TEST_F(DocumentTest, AnOpenWaitingForRoomGivesWayToANewerOpenOrAClose) {
  write_png(dir / "b.png");
  struct Case {
    const char* what;
    bool newer_open;  // else a close
  };
  for (const Case c : {Case{"a newer open", true}, Case{"a close", false}}) {
    SCOPED_TRACE(c.what);
    open("a.png");
    std::future<Result<nlohmann::ordered_json>> newer;
    {
      Filler other(state.memory, 0);
      auto waiting = in_background([&] { return open_image(state, (dir / "a.png").string(), run_inline); });
      ASSERT_TRUE(wait_until([&] { return state.memory.waiting() == 1; }));
      if (c.newer_open) newer = in_background([&] { return open_image(state, (dir / "b.png").string(), run_inline); });
      else close_image(state);
      const auto given_up = waiting.get();
      ASSERT_FALSE(given_up.ok());
      EXPECT_EQ(given_up.error(), "superseded");
    }
    if (c.newer_open) {
      const auto opened = newer.get();
      ASSERT_TRUE(opened.ok()) << opened.error();
      EXPECT_EQ(state.document->id, opened.value()["id"].get<uint64_t>());
    } else {
      EXPECT_FALSE(state.document.has_value());
    }
    EXPECT_EQ(state.memory.jobs(), 0u);
    EXPECT_EQ(state.memory.waiting(), 0u);
  }
}

// Two opens (or an open and a close) forced to interleave: the first is held right
// after it has put its document in place, while the second runs whole. The account
// holds the bytes of the document left open, whichever it is.
TEST_F(DocumentTest, InterleavedOpensLeaveTheOpenDocumentCounted) {
  write_png(dir / "small.png");
  const Bytes large = write_large_png(dir / "large.png");
  const uint64_t small_kept = std::filesystem::file_size(dir / "small.png") + 6 * 4 * 4;
  const uint64_t large_kept = large.size() + 4 * 1000 * 1000;
  struct Case {
    const char* what;
    const char* first;
    const char* second;  // null: a close
    uint64_t counted;
  };
  const Case cases[] = {
      {"a small open held, a large one meanwhile", "small.png", "large.png", large_kept},
      {"a large open held, a small one meanwhile", "large.png", "small.png", small_kept},
      {"an open held, a close meanwhile", "large.png", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::promise<void> second_done;
    std::shared_future<void> second_ended = second_done.get_future().share();
    std::atomic<int> swaps{0};
    state.after_swap = [&] {
      if (swaps.fetch_add(1) == 0) second_ended.wait();
    };
    auto first = in_background([&] { return open_image(state, (dir / c.first).string(), run_inline); });
    ASSERT_TRUE(wait_until([&] { return swaps.load() == 1; }));
    if (c.second) ASSERT_TRUE(open_image(state, (dir / c.second).string(), run_inline).ok());
    else close_image(state);
    second_done.set_value();
    ASSERT_TRUE(first.get().ok());
    state.after_swap = nullptr;

    EXPECT_EQ(state.memory.document(), c.counted);
    if (c.second) {
      ASSERT_TRUE(state.document.has_value());
      EXPECT_EQ(state.memory.document(), state.document->original_bytes->size() + state.document->pixels->size());
    } else {
      EXPECT_FALSE(state.document.has_value());
    }
    EXPECT_EQ(state.memory.jobs(), 0u);
  }
}

// A job waiting for room stops once it is no longer wanted: a render (a cache hit's
// copies) once a newer render has taken a ticket, a comparison image and a colour
// count once their document is closed. It takes nothing, and the cached renders
// that couldn't let it in stay.
TEST_F(DocumentTest, AWaitingJobThatIsNoLongerWantedStopsWaiting) {
  struct Case {
    const char* what;
    std::function<std::string(uint64_t id)> waiter;  // the command's error
    std::function<void(uint64_t id)> supersede;
    const char* answer;
  };
  const Case cases[] = {
      {"a cache hit's copies, then a newer render",
       [&](uint64_t id) { return render(state, id, resized_to(1), run_inline).error(); },
       [&](uint64_t id) { EXPECT_EQ(render(state, id + 100, resized_to(2), run_inline).error(), "superseded"); },
       "superseded"},
      {"a render's job, then a newer render",
       [&](uint64_t id) { return render(state, id, resized_to(3), run_inline).error(); },
       [&](uint64_t id) { EXPECT_EQ(render(state, id + 100, resized_to(2), run_inline).error(), "superseded"); },
       "superseded"},
      {"a comparison image, then a close",
       [&](uint64_t id) { return original_image(state, id, std::nullopt, run_inline).error(); },
       [&](uint64_t) { close_image(state); }, "No image open."},
      {"a colour count, then a close", [&](uint64_t id) { return count_colors(state, id, run_inline).error(); },
       [&](uint64_t) { close_image(state); }, "superseded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t id = open("a.png");
    ASSERT_TRUE(render(state, id, resized_to(1), run_inline).ok());
    Filler other(state.memory, 0);
    auto waiting = in_background([&] { return c.waiter(id); });
    ASSERT_TRUE(wait_until([&] { return state.memory.waiting() == 1; }));
    c.supersede(id);
    EXPECT_EQ(waiting.get(), c.answer);
    EXPECT_EQ(state.memory.waiting(), 0u);
    EXPECT_EQ(state.memory.jobs(), other.bytes) << "the waiter took nothing";
    if (state.document) {
      EXPECT_EQ(cached_renders(), 1u) << "the cached render couldn't let the waiter in, and stayed";
    }
  }
}

// Nothing supersedes a save: its wait ends only when room comes, even once its
// document has been closed, and it writes what was asked.
TEST_F(DocumentTest, ASaveWaitsForRoomWhateverHappensMeanwhile) {
  const uint64_t id = open("a.png");
  std::future<Result<nlohmann::ordered_json>> saving;
  {
    Filler other(state.memory, 0);
    saving = in_background([&] { return save_image(state, id, webp_original(), (dir / "out.webp").string(), false, run_inline); });
    ASSERT_TRUE(wait_until([&] { return state.memory.waiting() == 1; }));
    EXPECT_EQ(render(state, id + 100, resized_to(2), run_inline).error(), "superseded");  // a newer render
    close_image(state);
    state.memory.wake();
    EXPECT_EQ(state.memory.waiting(), 1u);
  }
  const auto saved = saving.get();
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved.value()["bytes"], std::filesystem::file_size(dir / "out.webp"));
  EXPECT_EQ(state.memory.jobs(), 0u);
}

// A job that waits for another job is no reason to give the cache up: a colour
// count blocked by another job leaves the cached renders as they are.
TEST_F(DocumentTest, TheCacheGivesWayOnlyToAJobItLetsIn) {
  const uint64_t id = open("a.png");
  for (uint32_t w = 1; w <= 5; ++w) ASSERT_TRUE(render(state, id, resized_to(w), run_inline).ok());
  const uint64_t cached = state.memory.cached();
  {
    Filler other(state.memory, 0);
    auto counting = in_background([&] { return count_colors(state, id, run_inline); });
    ASSERT_TRUE(wait_until([&] { return state.memory.waiting() == 1; }));
    EXPECT_EQ(cached_renders(), 5u);
    other.release();
    const auto count = counting.get();
    ASSERT_TRUE(count.ok()) << count.error();
    EXPECT_EQ(count.value(), 24u);
  }
  EXPECT_EQ(state.document->render_cache.size(), 5u) << "the count fitted beside them once the other job ended";
  EXPECT_EQ(state.memory.cached(), cached);
  EXPECT_EQ(state.memory.jobs(), 0u);
}

TEST_F(DocumentTest, NewerRequestsSupersedeARunningRender) {
  const uint64_t id = open("a.png");
  Settings cached = webp_original();
  cached.compression = Compression::Better;
  ASSERT_TRUE(render(state, id, cached, run_inline).ok());

  struct Case {
    const char* what;
    std::function<void()> meanwhile;
  };
  const Case cases[] = {
      {"a newer render", [&] { (void)render(state, id, webp_original(), run_inline); }},
      {"a cache hit", [&] { ASSERT_TRUE(render(state, id, cached, run_inline).ok()); }},
      {"close_image", [&] { close_image(state); }},
  };
  for (const auto& c : cases) {
    if (!state.document) open("a.png");
    const uint64_t current = state.document->id;
    CountingRunner counting;
    counting.before = c.meanwhile;
    Settings s;
    s.format = Format::Webp;
    s.colors = 17;  // a key no other case renders
    auto reply = render(state, current, s, counting.runner());
    ASSERT_FALSE(reply.ok()) << c.what;
    EXPECT_EQ(reply.error(), "superseded") << c.what;
    if (state.document) {
      EXPECT_FALSE(state.document->render_cache.contains(render_key(s))) << c.what;
    }
  }
}

TEST_F(DocumentTest, AFinishedJobAnswersButIsNotCachedForAReplacedDocument) {
  const uint64_t id = open("a.png");
  CountingRunner counting;
  counting.after = [&] { open("b.png"); };  // after the job's last check
  auto reply = render(state, id, webp_original(), counting.runner());
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(state.document->id, 2u);
  EXPECT_TRUE(state.document->render_cache.empty());
}

TEST_F(DocumentTest, EncoderRefusalsReachThePage) {
  const uint64_t id = open("a.png");
  Settings s;
  s.colors = 2;
  s.min_quality = 100;
  auto reply = render(state, id, s, run_inline);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "quality-too-low");
  EXPECT_TRUE(state.document->render_cache.empty());

  BlockingRunner failing = [](const std::function<void()>&) -> Result<void> { return fail(std::string("job failed")); };
  EXPECT_EQ(render(state, id, webp_original(), failing).error(), "job failed");
}

// A runner whose first job waits until the test opens the gate (the other jobs run
// at once); it counts the jobs it was given.
struct GatedRunner {
  std::atomic<int> jobs{0};
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  BlockingRunner runner() {
    return [this](const std::function<void()>& job) -> Result<void> {
      if (jobs.fetch_add(1) == 0) opened.wait();
      job();
      return {};
    };
  }
  void open() { gate.set_value(); }
};

// Whether a command has answered.
template <typename Reply>
std::function<bool()> ready(std::future<Reply>& command) {
  return [&command] { return command.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
}

// Waits for each of `commands` to answer; their errors (empty for an answer).
template <typename Reply>
std::vector<std::string> errors_of(std::vector<std::future<Result<Reply>>>& commands) {
  std::vector<std::string> errors;
  for (auto& command : commands) {
    auto reply = command.get();
    errors.push_back(reply.ok() ? std::string() : reply.error());
  }
  return errors;
}

// Renders that need the picture's colors, fired one after another while the first
// counts them: the colors are counted once, in room of the account's, and every
// later job takes that count; the renders a newer one supersedes stop waiting for it.
// An 80 MiB bound, in which a quantized PNG of a million pixels with transparency
// fits only once its colors are counted, and its documents.
class DocumentColors : public ::testing::Test {
 protected:
  // Opens a 1000 x 1000 picture of these RGBA samples; its document's number.
  uint64_t open_square(const Bytes& samples) {
    test_images::PngSpec layout;
    layout.width = layout.height = 1000;
    layout.samples = samples;
    write_file(dir / "square.png", test_images::make_png(layout));
    const auto opened = open_image(state, (dir / "square.png").string(), run_inline);
    EXPECT_TRUE(opened.ok()) << opened.error();
    return opened.ok() ? opened.value()["id"].get<uint64_t>() : 0;
  }
  static Settings quantized(uint32_t colors) {
    Settings s;
    s.colors = colors;
    return s;
  }
  const JobLimits tight = job_limits(0, {336 * kMiB, std::nullopt, std::nullopt}, {});
  DocumentState state{tight};
  TempDir dir;
};

TEST_F(DocumentColors, AreCountedOnceForEveryJobThatNeedsThem) {
  Bytes two;
  for (uint32_t i = 0; i < 1000 * 1000; ++i) two.insert(two.end(), {uint8_t(i % 2 * 255), 0, 0, 200});
  const uint64_t id = open_square(two);
  ASSERT_TRUE(colors_would_tell(JobShape{state.memory.document(), 1000, 1000, false, {}, false, std::nullopt},
                                 quantized(256), tight));

  GatedRunner gated;
  std::vector<std::future<Result<std::vector<uint8_t>>>> renders;
  renders.push_back(in_background([&] { return render(state, id, quantized(256), gated.runner()); }));
  ASSERT_TRUE(wait_until([&] { return gated.jobs == 1; })) << "the first render counts";
  const uint64_t count_room = state.memory.jobs();
  EXPECT_EQ(count_room, 4'000'000 + kMiB) << "a key a pixel, taken from the account";
  for (uint32_t colors = 236; colors < 256; ++colors) {
    renders.push_back(in_background([&, colors] { return render(state, id, quantized(colors), gated.runner()); }));
    if (renders.size() > 2) {
      ASSERT_TRUE(wait_until(ready(renders[renders.size() - 2]))) << "superseded at once";
    }
    ASSERT_TRUE(wait_until([&] { return state.memory.waiting() == 1; })) << "the newest waits for the count";
  }
  EXPECT_EQ(state.memory.jobs(), count_room) << "one count's room, however many renders wait";
  gated.open();

  const std::vector<std::string> errors = errors_of(renders);
  EXPECT_THAT(std::vector(errors.begin(), errors.end() - 1), ::testing::Each("superseded"));
  EXPECT_EQ(errors.back(), "") << "the newest render took the count";
  EXPECT_EQ(gated.jobs, 2) << "one count, one encode";
  EXPECT_EQ(state.document->colors, 2u);

  CountingRunner counting;
  EXPECT_EQ(count_colors(state, id, counting.runner()).value(), 2u);
  ASSERT_TRUE(save_image(state, id, quantized(8), (dir / "out.png").string(), false, counting.runner()).ok());
  EXPECT_EQ(counting.jobs, 1) << "the colour count and the save took the document's count";
  EXPECT_EQ(state.memory.jobs(), 0u);
  EXPECT_EQ(state.memory.waiting(), 0u);
}

// A render whose count waits for room gives way to a newer one, which takes the
// count over.
TEST_F(DocumentColors, ACountWaitingForRoomGivesWayWithItsJob) {
  const uint64_t id = open_square(Bytes(4 * 1000 * 1000, 7));
  {
    Filler other(state.memory, 0);
    auto first = in_background([&] { return render(state, id, quantized(256), run_inline); });
    ASSERT_TRUE(wait_until([&] { return state.memory.waiting() == 1; }));
    auto second = in_background([&] { return render(state, id, quantized(12), run_inline); });
    EXPECT_EQ(first.get().error(), "superseded");
    ASSERT_TRUE(wait_until([&] { return state.memory.waiting() == 1; })) << "the newer render waits for the room";
    other.release();
    ASSERT_TRUE(second.get().ok());
  }
  EXPECT_EQ(state.document->colors, 1u);
  EXPECT_EQ(state.memory.jobs(), 0u);
}

// The AVIF encoder encodes one picture at a time: a job that encodes AVIF waits for
// it in the account, as for room, on its own thread (not on the pool that runs the
// jobs), and gives up there once a newer render supersedes it. Other jobs go on.
// A save that views the pixels of a document closed or replaced meanwhile keeps
// them counted until it lets go: the next open has only what is left beside them.
TEST_F(DocumentTest, AClosedDocumentsPixelsStayCountedWhileAJobHoldsThem) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "closed");
    const uint64_t id = open("a.png");
    const uint64_t kept = state.memory.document();
    ASSERT_GT(kept, 0u);
    GatedRunner gated;
    auto save = in_background(
        [&] { return save_image(state, id, webp_original(), (dir / "held.webp").string(), false, gated.runner()); });
    ASSERT_TRUE(wait_until([&] { return gated.jobs.load() == 1; })) << "the save's job has started";
    const uint64_t job = state.memory.jobs();
    if (replaced) open("b.png");
    else close_image(state);
    EXPECT_EQ(state.memory.document(), replaced ? state.memory.document() : 0u);
    EXPECT_EQ(state.memory.jobs(), job + kept) << "the old document's bytes, which the save still views";
    gated.open();
    ASSERT_TRUE(save.get().ok());
    EXPECT_EQ(state.memory.jobs(), 0u) << "given back with the last view";
    close_image(state);
  }
  // With no job on them, a closed document's bytes leave at once.
  open("a.png");
  close_image(state);
  EXPECT_EQ(state.memory.jobs(), 0u);
  EXPECT_EQ(state.memory.document(), 0u);
}

TEST_F(DocumentTest, AvifJobsWaitForTheEncoderInTheAccount) {
  const uint64_t id = open("a.png");
  Settings avif;
  avif.format = Format::Avif;
  GatedRunner gated;
  auto saving = in_background(
      [&] { return save_image(state, id, avif, (dir / "out.avif").string(), false, gated.runner()); });
  ASSERT_TRUE(wait_until([&] { return gated.jobs == 1; }));
  EXPECT_TRUE(state.memory.encoder_taken());

  std::vector<std::future<Result<std::vector<uint8_t>>>> renders;
  for (uint32_t width = 1; width <= 20; ++width) {
    Settings resized = avif;
    resized.resize = std::pair{width, 1u};
    renders.push_back(in_background([&, resized] { return render(state, id, resized, run_inline); }));
    if (renders.size() > 1) {
      ASSERT_TRUE(wait_until(ready(renders[renders.size() - 2]))) << "superseded at once";
    }
    ASSERT_TRUE(wait_until([&] { return state.memory.waiting() == 1; })) << "the newest waits for the encoder";
  }
  ASSERT_TRUE(avif_encoder_lock().try_lock()) << "nothing waits on the encoder's lock";
  avif_encoder_lock().unlock();

  Settings webp = webp_original();
  webp.resize = std::pair{3u, 2u};
  CountingRunner other;
  EXPECT_TRUE(original_image(state, id, webp, other.runner()).ok()) << "a job without the encoder goes ahead";

  gated.open();
  ASSERT_TRUE(saving.get().ok());
  const std::vector<std::string> errors = errors_of(renders);
  EXPECT_THAT(std::vector(errors.begin(), errors.end() - 1), ::testing::Each("superseded"));
  EXPECT_EQ(errors.back(), "") << "the newest render encodes once the save is done";
  EXPECT_FALSE(state.memory.encoder_taken());
  EXPECT_EQ(state.memory.jobs(), 0u);
}

// Whichever open ends last, the last one asked for is the open document: an open
// that a newer open or a close overtook while it loaded answers "superseded", takes
// no number and leaves the document to them.
TEST_F(DocumentTest, TheLastOpenAskedForIsTheOneOpen) {
  write_png(dir / "small.png");
  const Bytes large = write_large_png(dir / "large.png");
  const uint64_t small_kept = std::filesystem::file_size(dir / "small.png") + 6 * 4 * 4;
  for (const bool then_close : {false, true}) {
    SCOPED_TRACE(then_close ? "an open, then a close" : "a large open, then a small one");
    const uint64_t numbered = state.next_doc_id;
    GatedRunner gated;
    auto first = in_background([&] { return open_image(state, (dir / "large.png").string(), gated.runner()); });
    ASSERT_TRUE(wait_until([&] { return gated.jobs == 1; }));
    if (then_close) close_image(state);
    else ASSERT_EQ(open_image(state, (dir / "small.png").string(), gated.runner()).value()["id"], numbered + 1);
    gated.open();
    EXPECT_EQ(first.get().error(), "superseded");

    std::lock_guard lock(state.document_mutex);
    EXPECT_EQ(state.document.has_value(), !then_close);
    if (!then_close) {
      EXPECT_EQ(state.document->width, 6u);
    }
    EXPECT_EQ(state.memory.document(), then_close ? 0 : small_kept);
    EXPECT_EQ(state.memory.jobs(), 0u);
    EXPECT_EQ(state.next_doc_id, numbered + (then_close ? 0 : 1));
  }
  (void)large;
}

// The turn is taken as the command arrives, and the job may start after a newer one
// has: whichever starts first, the one asked last wins, and the other answers
// "superseded".
TEST_F(DocumentTest, TheTurnTakenOnArrivalDecidesWhichOpenAndRenderWin) {
  write_png(dir / "first.png");
  const Bytes large = write_large_png(dir / "second.png");
  const uint64_t older_open = take_open_turn(state), newer_open = take_open_turn(state);
  const auto opened = open_image(state, (dir / "second.png").string(), run_inline, newer_open);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(open_image(state, (dir / "first.png").string(), run_inline, older_open).error(), "superseded");
  {
    std::lock_guard lock(state.document_mutex);
    ASSERT_TRUE(state.document.has_value());
    EXPECT_EQ(state.document->id, opened.value()["id"].get<uint64_t>());
    EXPECT_NE(state.document->width, 6u) << "the older open replaced the newer";
  }

  const uint64_t id = opened.value()["id"].get<uint64_t>();
  const uint64_t older_render = take_render_turn(state), newer_render = take_render_turn(state);
  EXPECT_TRUE(render(state, id, resized_to(3), run_inline, newer_render).ok());
  EXPECT_EQ(render(state, id, resized_to(2), run_inline, older_render).error(), "superseded");
  EXPECT_EQ(state.memory.jobs(), 0u);
  (void)large;
}

// ---- save_image --------------------------------------------------------------------------

TEST_F(DocumentTest, SaveAfterPreviewWritesThePreviewWithoutEncoding) {
  const uint64_t id = open("a.png", true);
  Settings s = webp_original();
  auto preview = split_reply(render(state, id, s, run_inline).value());
  CountingRunner counting;
  auto saved = save_image(state, id, s, (dir / "out.png").string(), true, counting.runner());
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(counting.jobs, 0);
  const std::string written = test_helpers::read_text(dir / "out.png");
  EXPECT_EQ(Bytes(written.begin(), written.end()), preview.file);
  EXPECT_EQ(saved.value().dump(),
            nlohmann::ordered_json({{"path", (dir / "out.png").string()}, {"bytes", written.size()},
                                    {"imageOptimLaunched", false}}).dump());
}

TEST_F(DocumentTest, SaveWithNewSettingsEncodesAndIsNeverSuperseded) {
  const uint64_t id = open("a.png", true);
  CountingRunner counting;
  counting.before = [&] { (void)render(state, id, webp_original(), run_inline); };  // a render meanwhile
  Settings s;
  s.format = Format::Webp;
  auto saved = save_image(state, id, s, (dir / "out.png").string(), false, counting.runner());
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(counting.jobs, 1);
  EXPECT_FALSE(state.document->render_cache.contains(render_key(s))) << "a save does not fill the cache";
  EXPECT_EQ(saved.value()["bytes"], std::filesystem::file_size(dir / "out.png"));
}

TEST_F(DocumentTest, SaveWritesDpiOnlyToPngWithAKnownDpi) {
  struct Case {
    const char* what;
    bool doc_dpi;
    Format format;
    bool expect_phys;
  };
  const Case cases[] = {
      {"png with dpi", true, Format::Png, true},
      {"png without dpi", false, Format::Png, false},
      {"webp", true, Format::Webp, false},
  };
  for (const auto& c : cases) {
    const uint64_t id = open("a.png", c.doc_dpi);
    Settings s = fast_original();
    s.keep_dpi = true;
    s.format = c.format;
    ASSERT_TRUE(save_image(state, id, s, (dir / "out").string(), false, run_inline).ok()) << c.what;
    const std::string written = test_helpers::read_text(dir / "out");
    EXPECT_EQ(has_phys(Bytes(written.begin(), written.end())), c.expect_phys) << c.what;
  }
}

TEST_F(DocumentTest, SaveFailures) {
  const uint64_t id = open("a.png");
  open("b.png");
  EXPECT_EQ(save_image(state, id, webp_original(), (dir / "x.png").string(), false, run_inline).error(), "No image open.");
  const std::string target = (dir / "no-such-folder" / "x.png").string();
  auto missing = save_image(state, id + 1, webp_original(), target, false, run_inline);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Couldn't save " + target + ": No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(dir / "no-such-folder"));
}

// The file is in place before its folder is synced: a failed sync is a save that
// tells so, as compress_image does, after the reply's other keys.
TEST_F(DocumentTest, ASaveWhoseFolderCouldNotBeSyncedSaysSo) {
  const uint64_t id = open("a.png", true);
  Settings cached = fast_original();
  cached.keep_dpi = true;
  ASSERT_TRUE(render(state, id, cached, run_inline).ok());
  WriteOptions failing;
  failing.sync_folder = [](int) { return EIO; };
  struct Case {
    const char* what;
    Settings settings;
  };
  for (const Case& c : {Case{"a cached render", cached}, Case{"a fresh encode", webp_original()}}) {
    SCOPED_TRACE(c.what);
    const std::string target = (dir / "out.png").string();
    auto saved = save_image(state, id, c.settings, target, false, run_inline, failing);
    ASSERT_TRUE(saved.ok()) << saved.error();
    const uint64_t written = std::filesystem::file_size(target);
    const std::string warning = "Saved " + target +
                                ", but its folder couldn't be synced (Input/output error (os error 5)): a power cut "
                                "soon after may still lose the file.";
    EXPECT_EQ(saved.value().dump(), nlohmann::ordered_json({{"path", target},
                                                            {"bytes", written},
                                                            {"imageOptimLaunched", false},
                                                            {"warning", warning}}).dump());
    EXPECT_EQ(unsynced_text(target, EIO), warning) << "the text compress_image tells";
  }
}

// A save of a cached render whose copy with a pHYs chunk the document opened since
// leaves no room is refused in words, as the same save's job would be, and writes
// nothing.
TEST_F(DocumentTest, ASaveOfACachedRenderWithoutRoomForItsCopyIsRefused) {
  const uint64_t id = open("a.png", true);
  Settings cached = fast_original();
  cached.keep_dpi = true;
  ASSERT_TRUE(render(state, id, cached, run_inline).ok());
  // As an open of a picture that fills the bound, come between the save's look at
  // its document and its room.
  state.memory.set_document(state.memory.bound(), id + 1);
  const std::string target = (dir / "out.png").string();
  auto saved = save_image(state, id, cached, target, false, run_inline);
  ASSERT_FALSE(saved.ok());
  EXPECT_THAT(saved.error(), ::testing::HasSubstr("the image opened since holds"));
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(state.memory.jobs(), 0u);
}

TEST_F(DocumentTest, SaveNeverReplacesASpecialFileNorCutsANameShort) {
  const uint64_t id = open("a.png");
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0644), 0);
  const std::string pipe = (dir / "pipe.png").string();
  EXPECT_EQ(save_image(state, id, webp_original(), pipe, false, run_inline).error(),
            "Couldn't save " + pipe + ": not a regular file but a device, a pipe or a socket");
  EXPECT_TRUE(std::filesystem::is_fifo(dir / "pipe.png"));

  const std::string with_nul = (dir / "nul.png").string() + std::string("\0/../../x", 9);
  EXPECT_EQ(save_image(state, id, webp_original(), with_nul, false, run_inline).error(),
            "Couldn't save " + with_nul + ": file name contained an unexpected NUL byte");
  EXPECT_FALSE(std::filesystem::exists(dir / "nul.png"));
  EXPECT_EQ(open_image(state, with_nul, run_inline).error(),
            "Couldn't read " + with_nul + ": file name contained an unexpected NUL byte");
}

TEST_F(DocumentTest, ResizesBeyondTheDecodeLimitAreRefusedBeforeAnyJob) {
  const uint64_t id = open("a.png");
  // Lossless WebP at its best compression takes up to 100 bytes a pixel: more than
  // a quarter of any machine below 100 GB holds at the largest size.
  Settings s = webp_original();
  s.compression = Compression::Best;
  s.resize = std::pair<uint32_t, uint32_t>(16384, 16384);
  const std::string refusal = "^Couldn't resize to 16384 x 16384: the job would need about [0-9]+ MiB of memory, "
                              "more than the " + std::to_string(job_bound(JobKind::Render) / kMiB) +
                              " MiB one job may use(; (resize it|choose)[^;]*\\.)?$";
  CountingRunner counting;
  EXPECT_THAT(render(state, id, s, counting.runner()).error(), testing::MatchesRegex(refusal));
  EXPECT_THAT(save_image(state, id, s, (dir / "big.webp").string(), false, counting.runner()).error(),
              testing::MatchesRegex(refusal));
  // (The comparison image at that size, a fast PNG of about 13 bytes a pixel, fits
  // the bound of a machine of 16 GB or more, and is made.)
  EXPECT_EQ(counting.jobs, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "big.webp"));
}

TEST_F(DocumentTest, WebpPastItsSidesIsRefusedBeforeAnyJob) {
  const uint64_t id = open("a.png");
  Settings s = webp_original();
  s.lossy = true;
  s.resize = std::pair<uint32_t, uint32_t>(16384, 1);
  const std::string refusal = "Couldn't encode as WebP: WebP is limited to 16383 pixels a side (this image is "
                              "16384 x 1); resize it smaller or choose PNG or AVIF.";
  CountingRunner counting;
  EXPECT_EQ(render(state, id, s, counting.runner()).error(), refusal);
  EXPECT_EQ(save_image(state, id, s, (dir / "wide.webp").string(), false, counting.runner()).error(), refusal);
  EXPECT_EQ(counting.jobs, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "wide.webp"));
  s.resize = std::pair<uint32_t, uint32_t>(16383, 1);
  auto rendered = render(state, id, s, run_inline);
  EXPECT_TRUE(rendered.ok()) << rendered.error();
}

// ---- original_image and count_colors -----------------------------------------------------

TEST_F(DocumentTest, OriginalImageIsTheFileUnlessReshaped) {
  write_png(dir / "a.png", false, [] {
    Bytes px = rgba_samples(6, 4, 0);
    px[(1 * 6 + 2) * 4 + 3] = 255;  // one opaque pixel at (2, 1)
    return px;
  }());
  const std::string file_text = test_helpers::read_text(dir / "a.png");
  const Bytes file(file_text.begin(), file_text.end());
  ASSERT_TRUE(open_image(state, (dir / "a.png").string(), run_inline).ok());
  const uint64_t id = state.document->id;

  CountingRunner counting;
  EXPECT_EQ(original_image(state, id, std::nullopt, counting.runner()).value(), file);
  EXPECT_EQ(original_image(state, id, Settings{}, counting.runner()).value(), file);
  EXPECT_EQ(counting.jobs, 0);

  close_image(state);
  EXPECT_EQ(original_image(state, id, std::nullopt, run_inline).error(), "No image open.");
  ASSERT_TRUE(open_image(state, (dir / "a.png").string(), run_inline).ok());
  Settings trim;
  trim.trim = true;
  trim.format = Format::Avif;  // only trim and resize matter
  auto trimmed = load_image_bytes(original_image(state, state.document->id, trim, run_inline).value());
  ASSERT_TRUE(trimmed.ok());
  EXPECT_EQ(trimmed.value().format, "PNG");
  EXPECT_EQ(trimmed.value().width, 1u);
  EXPECT_EQ(trimmed.value().height, 1u);
}

TEST_F(DocumentTest, OriginalImageOfATiffIsAlwaysAPng) {
  write_file(dir / "p.tif", test_images::make_tiff(5, 3, 3, 2, Bytes(45, 77)));
  ASSERT_TRUE(open_image(state, (dir / "p.tif").string(), run_inline).ok());
  auto png = original_image(state, state.document->id, std::nullopt, run_inline);
  ASSERT_TRUE(png.ok()) << png.error();
  auto decoded = load_image_bytes(png.value());
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value().format, "PNG");
  EXPECT_EQ(decoded.value().width, 5u);
  EXPECT_EQ(decoded.value().height, 3u);
}

TEST_F(DocumentTest, CountColorsOfTheSourcePixels) {
  const uint64_t id = open("a.png");
  auto count = count_colors(state, id, run_inline);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count.value(), 24u);
  close_image(state);
  EXPECT_EQ(count_colors(state, id, run_inline).error(), "superseded");
}

}  // namespace
}  // namespace lumenfold

namespace lumenfold {
namespace {

// Two pictures under a tight cgroup limit, sized so that a save of the first fits
// beside it but not beside both: the orderings in which a job of one picture meets
// the open of the other. Every command is answered (done, or refused in words), and
// the account is back to nothing once the pictures are closed.
class JobOrderings : public ::testing::Test {
 protected:
  static Settings plain_png() {
    Settings s;
    s.method = Method::Original;
    s.compression = Compression::Fast;
    return s;
  }
  // The charge of a save of a `width` x `height` picture of one colour.
  uint64_t save_charge(uint32_t width, uint32_t height) const {
    JobShape shape{uint64_t(width) * height * 4, width, height, false, {}, true, std::nullopt};
    shape.pool_workers = job_pool_workers(shape, plain_png(), limits);
    return job_charge(shape, plain_png(), limits).bytes;
  }
  // A picture whose save fits beside it alone but not beside two of it.
  uint32_t crowded_height() const {
    const uint64_t bound = limits.render_bytes;
    for (uint32_t height = 100; height < 20000; height += 20) {
      const uint64_t pixels = uint64_t(kWidth) * height * 4, charge = save_charge(kWidth, height);
      if (pixels + charge + kMiB <= bound && 2 * pixels + charge > bound + kMiB) return height;
    }
    return 0;
  }
  std::string write_picture(const std::string& name, uint8_t shade) {
    test_images::PngSpec layout;
    layout.width = kWidth;
    layout.height = height;
    layout.samples = Bytes(size_t(kWidth) * height * 4, shade);
    write_file(dir / name, test_images::make_png(layout));
    return (dir / name).string();
  }
  uint64_t opened(const std::string& path) {
    auto reply = open_image(state, path, run_inline);
    EXPECT_TRUE(reply.ok()) << (reply.ok() ? "" : reply.error());
    return reply.ok() ? reply.value()["id"].get<uint64_t>() : 0;
  }
  // A command on a thread of its own; its answer's error, or "" when it is done.
  template <typename Command>
  std::future<std::string> command(Command run) {
    return std::async(std::launch::async, [run = std::move(run)]() mutable {
      auto reply = run();
      return reply.ok() ? std::string() : reply.error();
    });
  }
  auto save(uint64_t id, BlockingRunner runner, const std::string& name = "out.png") {
    return command([this, id, runner, name] {
      return save_image(state, id, plain_png(), (dir / name).string(), false, runner);
    });
  }
  auto open_later(const std::string& path, BlockingRunner runner) {
    return command([this, path, runner] { return open_image(state, path, runner); });
  }

  static constexpr uint32_t kWidth = 2000;
  const JobLimits limits = job_limits(0, {320 * kMiB, std::nullopt, std::nullopt}, {});
  DocumentState state{limits};
  uint32_t height = crowded_height();
  TempDir dir;
};

TEST_F(JobOrderings, EveryCommandIsAnsweredAndTheAccountEmpties) {
  ASSERT_GT(height, 0u) << "no picture size crowds a save out under this limit";
  const std::string a = write_picture("a.png", 40), b = write_picture("b.png", 90), c = write_picture("c.png", 140);
  using Answers = std::vector<std::future<std::string>>;
  struct Ordering {
    const char* name;
    // Runs the ordering with the first picture open (its number given), `gated`
    // holding the first job of the commands given it until opened; the answers
    // and, for each, what it must say ("": done; "~words": a refusal with these
    // words; "*": anything).
    std::function<Answers(uint64_t first, GatedRunner& gated, std::vector<std::string>& expected)> run;
  };
  auto while_gated = [](GatedRunner& gated, const std::function<bool()>& then_ready) {
    EXPECT_TRUE(wait_until([&] { return gated.jobs.load() == 1; }));
    EXPECT_TRUE(wait_until(then_ready));
    gated.open();
  };
  const std::vector<Ordering> orderings = {
      {"open before save: the save's view of the replaced picture is its own",
       [&](uint64_t first, GatedRunner& gated, std::vector<std::string>& expected) {
         Answers answers;
         answers.push_back(open_later(b, gated.runner()));
         EXPECT_TRUE(wait_until([&] { return gated.jobs.load() == 1; }));
         answers.push_back(save(first, run_inline));
         while_gated(gated, [&] { return state.memory.waiting() == 1; });
         expected = {"", "~the image opened since holds"};
         EXPECT_TRUE(wait_until(ready(answers[1])));
         // The newly open picture still renders.
         answers.push_back(command([&, first] { return render(state, first + 1, resized_to(8), run_inline); }));
         expected.push_back("");
         return answers;
       }},
      {"save before open", [&](uint64_t first, GatedRunner& gated, std::vector<std::string>& expected) {
         Answers answers;
         answers.push_back(save(first, gated.runner()));
         EXPECT_TRUE(wait_until([&] { return gated.jobs.load() == 1; }));
         answers.push_back(open_later(b, run_inline));
         while_gated(gated, [&] { return state.memory.waiting() == 1; });
         expected = {"", ""};
         return answers;
       }},
      {"colour count then open", [&](uint64_t first, GatedRunner& gated, std::vector<std::string>& expected) {
         Answers answers;
         answers.push_back(command([&, first] { return count_colors(state, first, gated.runner()); }));
         EXPECT_TRUE(wait_until([&] { return gated.jobs.load() == 1; }));
         answers.push_back(open_later(b, run_inline));
         while_gated(gated, [&] { return state.memory.waiting() == 1; });
         expected = {"", ""};
         return answers;
       }},
      {"render during an open", [&](uint64_t first, GatedRunner& gated, std::vector<std::string>& expected) {
         Answers answers;
         answers.push_back(open_later(b, gated.runner()));
         EXPECT_TRUE(wait_until([&] { return gated.jobs.load() == 1; }));
         answers.push_back(command([&, first] { return render(state, first, resized_to(8), run_inline); }));
         while_gated(gated, [&] { return state.memory.waiting() == 1; });
         expected = {"", "*"};
         EXPECT_TRUE(wait_until(ready(answers[0])));
         answers.push_back(command([&, first] { return render(state, first + 1, resized_to(8), run_inline); }));
         expected.push_back("");
         return answers;
       }},
      {"close during a save", [&](uint64_t first, GatedRunner& gated, std::vector<std::string>& expected) {
         Answers answers;
         answers.push_back(save(first, gated.runner()));
         EXPECT_TRUE(wait_until([&] { return gated.jobs.load() == 1; }));
         close_image(state);
         gated.open();
         expected = {""};
         return answers;
       }},
      {"two opens and a save", [&](uint64_t first, GatedRunner& gated, std::vector<std::string>& expected) {
         Answers answers;
         answers.push_back(open_later(b, gated.runner()));
         EXPECT_TRUE(wait_until([&] { return gated.jobs.load() == 1; }));
         answers.push_back(save(first, run_inline));
         EXPECT_TRUE(wait_until([&] { return state.memory.waiting() == 1; }));
         answers.push_back(open_later(c, run_inline));
         while_gated(gated, [&] { return state.memory.waiting() == 2; });
         expected = {"superseded", "*", ""};
         return answers;
       }},
  };
  for (const Ordering& ordering : orderings) {
    SCOPED_TRACE(ordering.name);
    const uint64_t first = opened(a);
    std::vector<std::string> expected;
    GatedRunner gated;  // outlives the commands that run through it
    Answers answers = ordering.run(first, gated, expected);
    ASSERT_EQ(answers.size(), expected.size());
    for (size_t i = 0; i < answers.size(); ++i) {
      ASSERT_TRUE(wait_until(ready(answers[i]))) << "command " << i << " was never answered";
      const std::string error = answers[i].get();
      if (expected[i].starts_with("~")) {
        EXPECT_THAT(error, ::testing::HasSubstr(expected[i].substr(1))) << i;
      } else if (expected[i] != "*") {
        EXPECT_EQ(error, expected[i]) << "command " << i;
      }
    }
    close_image(state);
    EXPECT_EQ(state.memory.jobs(), 0u);
    EXPECT_EQ(state.memory.document(), 0u);
    EXPECT_EQ(state.memory.waiting(), 0u);
  }
}

}  // namespace
}  // namespace lumenfold
