/*
 * Follows a client's icon from its desktop entry to the data URL in the reply: reading the Icon
 * value, finding a file for that name, encoding it, and caching the outcome. Helpers build PNGs
 * and bare headers and decode the URLs again, so raster icons are compared by size and colour and
 * not by encoded bytes. The earlier tests take one step at a time, the last three go through
 * mcp_icons. That call answers from what mcp_info found before it, so mcp_info has to run first.
 */
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include "pipeline/formats.h"
#include "setup_env.h"
#include "common/text.h"
#include "common/utf8.h"

namespace lumenfold::setup_test {
namespace {

// Collects 6 bits per character and takes a byte out whenever 8 or more are waiting. For "TW" the
// values 19 and 22 make 19 * 64 + 22 = 1238 in 12 bits; shifted right by 4 that is 77, the letter
// "M", with 4 bits left over. It expects characters of the alphabet up to the padding.
std::string base64_decode(std::string_view text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    bits = (bits << 6) | static_cast<uint32_t>(alphabet.find(c));
    // The mask cuts off bits that were already given out, which stay in the upper part of the
    // number; the oldest ones simply shift out of it.
    if ((count += 6) >= 8) out += static_cast<char>((bits >> (count -= 8)) & 0xFF);
  }
  return out;
}

// A PNG of the size, filled with one colour.
std::string make_png(uint32_t width, uint32_t height, uint8_t red = 200) {
  // One factor is widened first so that the product is worked out in size_t. The vector starts as
  // zeros, so green and blue need no writing.
  std::vector<uint8_t> pixels(std::size_t(width) * height * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = red;
    pixels[i + 3] = 255;
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // Without a buffer the call only works out how many bytes are needed; the second call does the
  // writing and sets the size to what was really used, to which the string is then cut.
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

struct Decoded {
  uint32_t width = 0, height = 0;
  uint8_t red = 0;
};

// The size and first pixel of a PNG data URL.
std::optional<Decoded> decode_png_url(const std::optional<std::string>& url) {
  const std::string prefix = "data:image/png;base64,";
  // No URL and a URL of another type give the same empty answer, so tests can use this on any
  // result of icon_data_url.
  if (!url || url->rfind(prefix, 0) != 0) return std::nullopt;
  std::string bytes = base64_decode(url->substr(prefix.size()));
  auto image = load_image_bytes(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  if (!image) return std::nullopt;
  // The type named in the URL must match the bytes that follow it.
  EXPECT_EQ(image->format, "PNG");
  return Decoded{image->width, image->height, image->pixels[0]};
}

// Sets the file's times to a given second, so that cache tests can make an entry newer without
// waiting for the clock.
void set_mtime(const fs::path& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Adds shorthand for the two places the tests fill: the first data directory, and the icon theme
// folders, such as "icons/hicolor/48x48/apps/code.png" below a data directory.
class Icons : public ::testing::Test, public SetupEnv {
 protected:
  fs::path data() const { return root / "data"; }
  fs::path hicolor(const fs::path& dir, const std::string& size, const std::string& file) const {
    return dir / "icons/hicolor" / size / "apps" / file;
  }
};

// The key must be exactly "Icon": another case, a language suffix or a longer word doesn't count.
// Only lines inside the "Desktop Entry" group are read, and the group may be left and entered
// again. The first value that isn't empty wins. One invalid byte anywhere discards the whole file,
// even when it comes after the icon line.
TEST_F(Icons, DesktopEntryIconValue) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> icon;
  } cases[] = {
      {"plain", "[Desktop Entry]\nName=Code\nIcon=code\n", "code"},
      {"blanks around key, sign and value", "[Desktop Entry]\n  Icon \t=  code  \r\n", "code"},
      {"an empty value is passed over", "[Desktop Entry]\nIcon=\nIcon=code\n", "code"},
      {"other keys", "[Desktop Entry]\nicon=a\nIcon[de]=b\nIconic=c\n", std::nullopt},
      {"only in an action group", "[Desktop Entry]\nName=x\n[Desktop Action new]\nIcon=code\n", std::nullopt},
      {"before the header", "Icon=code\n[Desktop Entry]\nName=x\n", std::nullopt},
      {"the group entered again", "[Desktop Entry]\n[Other]\nIcon=a\n[Desktop Entry]\nIcon=b\n", "b"},
      {"the first wins", "[Desktop Entry]\nIcon=a\nIcon=b\n", "a"},
      {"value kept verbatim", "[Desktop Entry]\nIcon=a=b\\s.png\n", "a=b\\s.png"},
      {"not UTF-8", "[Desktop Entry]\nIcon=code\nName=\xFF\n", std::nullopt},
      {"no line feed at the end", "[Desktop Entry]\nIcon=code", "code"},
  };
  for (const auto& c : cases) {
    write_text(root / "entry.desktop", c.text);
    EXPECT_EQ(desktop_entry_icon(root / "entry.desktop"), c.icon) << c.name;
  }
  EXPECT_EQ(desktop_entry_icon(root / "missing.desktop"), std::nullopt);
}

TEST_F(Icons, IconFileSearchOrder) {
  // The second directory ends in a slash, which must not change the paths found in it.
  const std::vector<fs::path> dirs = {root / "d1", root / "d2/"};
  EXPECT_EQ(find_icon_file("app", dirs), std::nullopt);
  // Candidates are added from nearly the weakest upwards, so each new file must beat those already
  // there. The order that comes out is 256, 128, 512, scalable, 96 and 48, then the "pixmaps"
  // folder with PNG before SVG.
  touch(root / "d2/pixmaps/app.svg");
  EXPECT_EQ(find_icon_file("app", dirs), root / "d2/pixmaps/app.svg");
  touch(root / "d2/pixmaps/app.png");
  EXPECT_EQ(find_icon_file("app", dirs), root / "d2/pixmaps/app.png");
  touch(hicolor(root / "d1", "48x48", "app.png"));
  touch(hicolor(root / "d1", "96x96", "app.png"));
  EXPECT_EQ(find_icon_file("app", dirs), hicolor(root / "d1", "96x96", "app.png"));
  // From here on better sizes appear in the second directory while the first still holds the
  // smaller ones, so a search that went directory by directory would fail.
  touch(hicolor(root / "d2", "scalable", "app.svg"));
  EXPECT_EQ(find_icon_file("app", dirs), hicolor(root / "d2", "scalable", "app.svg"));
  touch(hicolor(root / "d2", "512x512", "app.png"));
  EXPECT_EQ(find_icon_file("app", dirs), hicolor(root / "d2", "512x512", "app.png"));
  touch(hicolor(root / "d2", "128x128", "app.png"));
  EXPECT_EQ(find_icon_file("app", dirs), hicolor(root / "d2", "128x128", "app.png"));
  // Size before directory: the last directory's 256 beats the first's 128.
  touch(hicolor(root / "d1", "128x128", "app.png"));
  touch(hicolor(root / "d2", "256x256", "app.png"));
  EXPECT_EQ(find_icon_file("app", dirs), hicolor(root / "d2", "256x256", "app.png"));
  // A directory or a dangling link named like a candidate is passed over; a link to a file counts.
  mkdir(hicolor(root / "d1", "256x256", "app.png"));
  EXPECT_EQ(find_icon_file("app", dirs), hicolor(root / "d2", "256x256", "app.png"));
  fs::create_directories(hicolor(root / "d1", "256x256", ""));
  fs::create_symlink(root / "nowhere.png", hicolor(root / "d1", "256x256", "bpp.png"));
  touch(root / "d2/pixmaps/bpp.png");
  // The dangling link has the preferred size, but the search goes on to the plain file in
  // "pixmaps".
  EXPECT_EQ(find_icon_file("bpp", dirs), root / "d2/pixmaps/bpp.png");
  fs::create_symlink(root / "d2/pixmaps/bpp.png", hicolor(root / "d1", "256x256", "cpp.png"));
  // The link's own path is returned, not the file it leads to.
  EXPECT_EQ(find_icon_file("cpp", dirs), hicolor(root / "d1", "256x256", "cpp.png"));
  // The name is used verbatim, extension and all.
  touch(root / "d1/pixmaps/code.png.png");
  EXPECT_EQ(find_icon_file("code.png", dirs), root / "d1/pixmaps/code.png.png");
}

// An absolute Icon value is taken as it stands. When that file is missing there is no search by
// its name, although "app.png" exists in a data directory, and a folder at that path doesn't
// count.
TEST_F(Icons, AbsoluteIconPaths) {
  const std::vector<fs::path> dirs = {root / "d1"};
  touch(root / "d1/pixmaps/app.png");
  EXPECT_EQ(find_icon_file((root / "gone/app.png").string(), dirs), std::nullopt);
  touch(root / "abs/app.png");
  EXPECT_EQ(find_icon_file((root / "abs/app.png").string(), dirs), root / "abs/app.png");
  EXPECT_EQ(find_icon_file((root / "abs").string(), dirs), std::nullopt);
}

TEST_F(Icons, SvgIsSentAsIs) {
  // A declared size of 9000 is no obstacle: the limit of 64 is for raster images, and the bytes of
  // an SVG, its last line feed included, go out unchanged.
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"9000\" height=\"9000\"/>\n";
  write_text(root / "a.svg", svg);
  EXPECT_EQ(icon_data_url(root / "a.svg"), "data:image/svg+xml;base64," + base64_encode(svg));
  // Only a lower-case extension is SVG; anything else goes the raster road and fails there.
  write_text(root / "b.SVG", svg);
  EXPECT_EQ(icon_data_url(root / "b.SVG"), std::nullopt);
  // A name that is only a dot and letters has no extension, so this file isn't taken for an SVG.
  write_text(root / ".svg", svg);
  EXPECT_EQ(icon_data_url(root / ".svg"), std::nullopt);
  EXPECT_EQ(icon_data_url(root / "missing.svg"), std::nullopt);
}

// The longer side is brought down to 64 and the other follows, rounded and at least 1: 300x200
// gives 200 * 64 / 300 = 42.67, hence 43, and 1000x1 gives 0.064, hence 1. An image that already
// fits is never enlarged, so 16x8 stays as it is.
TEST_F(Icons, RasterIconsFitIn64) {
  struct Case {
    uint32_t width, height, fitted_width, fitted_height;
  } cases[] = {
      {64, 64, 64, 64}, {65, 65, 64, 64}, {128, 64, 64, 32}, {300, 200, 64, 43},
      {64, 200, 20, 64}, {256, 10, 64, 3}, {1000, 1, 64, 1},   {16, 8, 16, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    write_text(root / "icon.png", make_png(c.width, c.height, 200));
    auto decoded = decode_png_url(icon_data_url(root / "icon.png"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, c.fitted_width);
    EXPECT_EQ(decoded->height, c.fitted_height);
    // The image has one colour, so scaling must leave it exactly as it was.
    EXPECT_EQ(decoded->red, 200);
  }
}

TEST_F(Icons, RasterFailuresGiveNothing) {
  const std::string png = make_png(8, 8);
  write_text(root / "icon.xpm", png);        // unknown extension
  write_text(root / "noext", png);           // no extension
  // Forty bytes hold the signature and the whole size header, so this file fails in the decode and
  // not for want of a size.
  write_text(root / "broken.png", png.substr(0, 40));
  std::string huge = make_png(1, 1);
  // The header claims 20000 x 20000 pixels: refused before decoding.
  const char side[4] = {0, 0, 0x4E, 0x20};
  // A PNG's width stands at byte 16, after 8 bytes of signature and 8 of chunk length and name;
  // its height follows at byte 20.
  huge.replace(16, 4, side, 4);
  huge.replace(20, 4, side, 4);
  write_text(root / "huge.png", huge);
  for (const char* name : {"icon.xpm", "noext", "broken.png", "huge.png", "missing.png"})
    EXPECT_EQ(icon_data_url(root / name), std::nullopt) << name;
  // The extension picks the road, case aside.
  write_text(root / "upper.PNG", png);
  EXPECT_TRUE(decode_png_url(icon_data_url(root / "upper.PNG")));
}

// The lowest n bytes of the value, least significant first: 300 in two bytes is 2C 01. Anything
// above those bytes is cut off.
std::string le(uint32_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}
// The same bytes with the most significant first, so 300 in two bytes is 01 2C.
std::string be(uint32_t v, int n) {
  std::string out;
  for (int i = n - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// The count is width times height taken from the first bytes alone; the inputs hold no usable
// pixel data. That lets an oversized image be refused before memory is spent on it.
TEST(IconPixelCount, ReadsTheHeadersOfIconFormats) {
  const std::string riff = "RIFF" + le(100, 4) + "WEBP";
  // VP8L: signature, then 14 bits of width - 1 and 14 bits of height - 1.
  const std::string webp = riff + "VP8L" + le(10, 4) + "\x2F" + le((300 - 1) | ((200 - 1) << 14), 4) + std::string(8, '\0');
  // Two directory entries, one for the width as a 32-bit value and one for the height as a 16-bit
  // value padded to four bytes, so both widths of number are read: 5000 * 7000 = 35000000.
  const std::string tiff_entries = le(2, 2) + le(256, 2) + le(4, 2) + le(1, 4) + le(5000, 4) + le(257, 2) + le(3, 2) +
                                   le(1, 4) + le(7000, 2) + le(0, 2);
  struct Case {
    const char* name;
    std::string bytes;
    // No value means the format isn't recognised. A known format whose size is incomplete gives 0
    // instead, as in the big-endian TIFF, which has a height but no width. The count has 64 bits
    // because two sides of 60000 already exceed a signed 32-bit number. A negative BMP height only
    // marks the row order, so -200 counts as 200.
    std::optional<uint64_t> pixels;
  } cases[] = {
      {"PNG", make_png(20000, 1).substr(0, 33), 20000},
      {"GIF", "GIF89a" + le(60000, 2) + le(60000, 2), 3600000000ull},
      {"BMP bottom-up", "BM" + std::string(16, '\0') + le(300, 4) + le(200, 4), 60000},
      {"BMP top-down", "BM" + std::string(16, '\0') + le(300, 4) + le(uint32_t(-200), 4), 60000},
      {"WebP", webp, 60000},
      {"JPEG", "\xFF\xD8\xFF\xE0" + be(4, 2) + "JF" + "\xFF\xC2" + be(17, 2) + "\x08" + be(30000, 2) + be(40000, 2),
       1200000000ull},
      {"TIFF", std::string("II*\0", 4) + le(8, 4) + tiff_entries, 35000000},
      {"TIFF big-endian", std::string("MM\0*", 4) + be(8, 4) + be(1, 2) + be(257, 2) + be(4, 2) + be(1, 4) + be(9, 4), 0},
      {"unknown", "P6\n1 1\n255\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(icon_pixel_count(c.bytes), c.pixels) << c.name;
}

// The entry and the icon are both in place, so the empty reply comes only from mcp_info not having
// run.
TEST_F(Icons, BeforeAnyMcpInfoTheReplyIsEmpty) {
  desktop_entry(data(), "code", "[Desktop Entry]\nIcon=code\n");
  write_text(hicolor(data(), "48x48", "code.png"), make_png(48, 48));
  EXPECT_EQ(mcp_icons(), json::object());
}

TEST_F(Icons, IconsOfClientsWithDesktopEntries) {
  desktop_entry(data(), "code", "[Desktop Entry]\nIcon=code\n");
  // The icon lies in another data directory than its entry: icons are searched for in the whole
  // list, not just beside the entry.
  write_text(hicolor(root / "share2", "48x48", "code.png"), make_png(48, 48, 10));
  desktop_entry(root / "share1", "dev.zed.Zed", "[Desktop Entry]\nIcon=zed\n");
  write_text(hicolor(data(), "scalable", "zed.svg"), "<svg/>");
  desktop_entry(data(), "cursor", "[Desktop Entry]\nName=Cursor\n");  // no icon
  touch(bin() / "windsurf");                                          // program only
  // An icon of the right name is of no use to a client without a desktop entry, since the name to
  // look for comes from the entry.
  touch(hicolor(data(), "48x48", "windsurf.png"));
  // Called after the files are in place, because it is what finds the desktop entries.
  mcp_info();
  json reply = mcp_icons();
  ASSERT_EQ(reply.size(), 2u) << reply.dump();
  // The reply is keyed by the client's id, "vscode", and not by the name of its desktop entry,
  // "code".
  EXPECT_EQ(decode_png_url(reply["vscode"].get<std::string>())->width, 48u);
  EXPECT_EQ(reply["zed"], "data:image/svg+xml;base64," + base64_encode("<svg/>"));
}

TEST_F(Icons, TheCacheFollowsTheDesktopEntrysTime) {
  const fs::path entry = data() / "applications/code.desktop";
  const fs::path icon = hicolor(data(), "48x48", "code.png");
  desktop_entry(data(), "code", "[Desktop Entry]\nIcon=code\n");
  write_text(icon, make_png(48, 48, 10));
  // The time is fixed before the first reading, so that later changes are sure to differ from it.
  set_mtime(entry, 1000000);
  // Called once for the whole test: the entry stays known, while its time is looked at again on
  // each mcp_icons call.
  mcp_info();
  auto red = [] { return decode_png_url(mcp_icons()["vscode"].get<std::string>())->red; };
  EXPECT_EQ(red(), 10);

  // A new icon file is not noticed while the entry keeps its time.
  write_text(icon, make_png(48, 48, 99));
  EXPECT_EQ(red(), 10);
  // A new time on the entry makes the cached icon stale, so the file written above is now read.
  set_mtime(entry, 2000000);
  EXPECT_EQ(red(), 99);

  // A cached absence is kept too.
  fs::remove(icon);
  // With the icon gone and the time moved on, the search runs again, finds nothing and stores
  // that, so the icon written next stays unseen until the time changes once more.
  set_mtime(entry, 3000000);
  EXPECT_FALSE(mcp_icons().contains("vscode"));
  write_text(icon, make_png(48, 48, 50));
  EXPECT_FALSE(mcp_icons().contains("vscode"));
  set_mtime(entry, 4000000);
  EXPECT_EQ(red(), 50);
}

}  // namespace
}  // namespace lumenfold::setup_test
