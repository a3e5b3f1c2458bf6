// The AI clients' icons: found through their desktop entries, refused when too
// large, scaled to 64 pixels and answered as data URLs, cached by modification time.
#include "mcp_setup/client_icons.h"

#include <png.h>
#include <sys/stat.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "common/files.h"
#include "common/text.h"
#include "common/utf8.h"
#include "mcp_setup/jsonc.h"
#include "mcp_setup/mcp_setup.h"
#include "mcp_setup/path_tests.h"
#include "pipeline/formats.h"
#include "pipeline/transform.h"

namespace lumenfold {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Walks the entry line by line and returns the first non-empty Icon value in the [Desktop Entry]
// group. An unreadable file or invalid UTF-8 gives nothing. The key must match exactly, so a
// localized key such as "Icon[de]" is passed over.
std::optional<std::string> desktop_entry_icon(const fs::path& entry) {
  auto read = read_file(entry);
  if (!read || !is_valid_utf8(read.value())) return std::nullopt;
  std::string_view text = read.value();
  bool inside = false;
  std::size_t pos = 0;
  // The <= lets a last line without a newline through: lf becomes text.size(), and pos then moves
  // one past it and ends the loop.
  while (pos <= text.size()) {
    std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) lf = text.size();
    std::string_view line = jsonc::trim_space(text.substr(pos, lf - pos));
    pos = lf + 1;
    if (!line.empty() && line[0] == '[') {
      // Each group header sets the flag anew, so an Icon key in a later group, such as a desktop
      // action's, does not count.
      inside = line == "[Desktop Entry]";
      continue;
    }
    if (!inside) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (jsonc::trim_space(line.substr(0, eq)) != "Icon") continue;
    std::string_view value = jsonc::trim_space(line.substr(eq + 1));
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

// An absolute path is taken as it stands or not at all. A bare name is tried against the relative
// patterns in every data directory, and the first existing file wins.
std::optional<fs::path> find_icon_file(const std::string& icon, const std::vector<fs::path>& data_dirs) {
  if (!icon.empty() && icon[0] == '/') {
    if (is_file(icon)) return fs::path(icon);
    return std::nullopt;
  }
  const std::string relative[] = {
      fmt::format("icons/hicolor/256x256/apps/{}.png", icon), fmt::format("icons/hicolor/128x128/apps/{}.png", icon),
      fmt::format("icons/hicolor/512x512/apps/{}.png", icon), fmt::format("icons/hicolor/scalable/apps/{}.svg", icon),
      fmt::format("icons/hicolor/96x96/apps/{}.png", icon),   fmt::format("icons/hicolor/64x64/apps/{}.png", icon),
      fmt::format("icons/hicolor/48x48/apps/{}.png", icon),   fmt::format("pixmaps/{}.png", icon),
      fmt::format("pixmaps/{}.svg", icon)};
  // The pattern is the outer loop, so size ranks above directory: a 256x256 icon in the last
  // directory beats a 128x128 one in the first.
  for (const auto& rel : relative)
    for (const auto& dir : data_dirs) {
      std::string base = dir.native();
      fs::path candidate = base + (!base.empty() && base.back() == '/' ? "" : "/") + rel;
      if (is_file(candidate)) return candidate;
    }
  return std::nullopt;
}

namespace {

constexpr uint32_t kIconSide = 64;
// Icons are small; anything larger than this is refused before it is decoded.
constexpr std::size_t kIconFileLimit = 16u << 20;

// Expects the extension with its leading dot, in any letter case. The lambda takes unsigned char
// because std::tolower is undefined for negative values.
bool is_raster_extension(std::string ext) {
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* known : {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".tif", ".tiff"})
    if (ext == known) return true;
  return false;
}

// These readers check no bounds; the caller must have made sure the bytes exist. The uint8_t casts
// keep bytes above 0x7F from being sign-extended where char is signed.
uint32_t be16(std::string_view b, std::size_t at) { return (uint32_t(uint8_t(b[at])) << 8) | uint8_t(b[at + 1]); }
uint32_t le16(std::string_view b, std::size_t at) { return (uint32_t(uint8_t(b[at + 1])) << 8) | uint8_t(b[at]); }
uint32_t be32(std::string_view b, std::size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }
uint32_t le32(std::string_view b, std::size_t at) { return (le16(b, at + 2) << 16) | le16(b, at); }

// Hops from segment to segment after the two-byte start marker until a frame header gives the
// size. A segment at 2 with length 16 leads to 2 + 2 + 16 = 20, as the length counts its own two
// bytes but not the marker.
std::optional<uint64_t> jpeg_pixel_count(std::string_view b) {
  std::size_t pos = 2;
  // Nine bytes are needed because the width of a frame header ends at pos + 8.
  while (pos + 9 <= b.size() && uint8_t(b[pos]) == 0xFF) {
    const uint8_t marker = uint8_t(b[pos + 1]);
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    // C4, C8 and CC lie inside the frame marker range but carry no frame size.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) return uint64_t(be16(b, pos + 5)) * be16(b, pos + 7);
    pos += 2 + be16(b, pos + 2);
  }
  return std::nullopt;
}

// Reads width and height from the first image directory in the file's own byte order. The caller
// guarantees eight bytes, which cover the signature and the directory offset.
std::optional<uint64_t> tiff_pixel_count(std::string_view b) {
  // The explicit length 4 is needed since the signature contains a NUL, at which a plain literal
  // would be cut short.
  const bool little = b.substr(0, 4) == std::string_view("II*\0", 4);
  if (!little && b.substr(0, 4) != std::string_view("MM\0*", 4)) return std::nullopt;
  auto u16 = [&](std::size_t at) { return little ? le16(b, at) : be16(b, at); };
  auto u32 = [&](std::size_t at) { return little ? le32(b, at) : be32(b, at); };
  const std::size_t ifd = u32(4);
  if (ifd + 2 > b.size()) return std::nullopt;
  uint64_t width = 0, height = 0;
  const std::size_t count = u16(ifd);
  for (std::size_t i = 0; i < count && ifd + 2 + i * 12 + 12 <= b.size(); ++i) {
    const std::size_t entry = ifd + 2 + i * 12;
    const uint32_t tag = u16(entry), type = u16(entry + 2);
    // A type 3 value is 16 bits wide and sits in the first two bytes of the four-byte field, so
    // reading 32 bits would give a wrong number in big-endian files.
    const uint64_t value = type == 3 ? u16(entry + 8) : u32(entry + 8);
    if (tag == 256) width = value;
    if (tag == 257) height = value;
  }
  return width * height;
}

}  // namespace

// How many pixels an image file's header announces, for the formats icons come in;
// none when the header cannot tell.
std::optional<uint64_t> icon_pixel_count(std::string_view b) {
  // Each branch tests the size before it reads at fixed offsets; here the height ends at byte 23,
  // hence 24.
  if (b.size() >= 24 && b.substr(0, 8) == "\x89PNG\r\n\x1A\n" && b.substr(12, 4) == "IHDR")
    return uint64_t(be32(b, 16)) * be32(b, 20);
  if (b.size() >= 10 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a"))
    return uint64_t(le16(b, 6)) * le16(b, 8);
  if (b.size() >= 26 && b.substr(0, 2) == "BM") {
    const auto width = static_cast<int32_t>(le32(b, 18)), height = static_cast<int32_t>(le32(b, 22));
    // BMP sizes are signed, and a negative height marks rows stored top-down. Widening to int64_t
    // first keeps std::abs defined for the smallest int32_t.
    return uint64_t(std::abs(int64_t(width))) * uint64_t(std::abs(int64_t(height)));
  }
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") {
    int width = 0, height = 0;
    if (!WebPGetInfo(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &width, &height)) return std::nullopt;
    return uint64_t(width) * uint64_t(height);
  }
  if (b.size() >= 4 && uint8_t(b[0]) == 0xFF && uint8_t(b[1]) == 0xD8) return jpeg_pixel_count(b);
  if (b.size() >= 8) return tiff_pixel_count(b);
  return std::nullopt;
}

namespace {

void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

// The libpng calls live in a function without C++ locals, so a longjmp out of
// libpng skips no destructor and clobbers nothing the caller still needs.
bool write_rgba_png(png_structp png, png_infop info, uint32_t width, uint32_t height, png_bytepp rows,
                    std::string* out) {
  // libpng reports an error by jumping back here, where setjmp then returns non-zero and the write
  // counts as failed.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, png_append, nullptr);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
               PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

// An 8-bit RGBA PNG with adaptive row filters and the fastest DEFLATE setting:
// icons are small and made once per desktop entry.
std::optional<std::string> encode_icon_png(uint32_t width, uint32_t height, std::vector<uint8_t>& rgba) {
  std::string out;
  std::vector<png_bytep> rows(height);
  // The row pointers point into rgba, which must hold width * height * 4 bytes and stay unmoved
  // until the write is done.
  for (uint32_t y = 0; y < height; ++y) rows[y] = rgba.data() + std::size_t(y) * width * 4;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  // If info could not be made, the write is skipped, but control still reaches the destroy call
  // that releases png.
  const bool written = info && write_rgba_png(png, info, width, height, rows.data(), &out);
  png_destroy_write_struct(&png, &info);
  if (!written) return std::nullopt;
  return out;
}

// Checks run from cheap to costly: extension, file size, announced pixels, and only then the
// decode. The result is always a PNG, whatever the source format.
std::optional<std::string> raster_icon_png(const fs::path& file) {
  if (!is_raster_extension(file.extension().string())) return std::nullopt;
  struct stat st;
  if (!stat_ok(file, st) || static_cast<uint64_t>(st.st_size) > kIconFileLimit) return std::nullopt;
  auto read = read_file(file);
  if (!read) return std::nullopt;
  if (auto pixels = icon_pixel_count(read.value()); pixels && *pixels > kIconPixelLimit) return std::nullopt;
  std::vector<uint8_t> bytes(read.value().begin(), read.value().end());
  auto decoded = load_image_bytes(std::move(bytes));
  if (!decoded) return std::nullopt;
  DecodedImage& image = decoded.value();
  // The decoded size is tested again because the header check lets a file through when no pixel
  // count could be read.
  if (image.width == 0 || image.height == 0 || uint64_t(image.width) * image.height > kIconPixelLimit)
    return std::nullopt;

  uint32_t width = image.width, height = image.height;
  std::vector<uint8_t> pixels = std::move(image.pixels);
  if (width > kIconSide || height > kIconSide) {
    // The smaller ratio makes both sides fit: 256x128 gives r = 0.25 and 64x32. For 1000x4, r =
    // 0.064 rounds the height to 0, which the lower bound lifts to 1. Smaller icons are not
    // enlarged.
    double r = std::min(double(kIconSide) / width, double(kIconSide) / height);
    uint32_t w = std::max<uint32_t>(1, static_cast<uint32_t>(std::round(width * r)));
    uint32_t h = std::max<uint32_t>(1, static_cast<uint32_t>(std::round(height * r)));
    pixels = resize_lanczos3(pixels, width, height, w, h);
    width = w;
    height = h;
  }
  return encode_icon_png(width, height, pixels);
}

}  // namespace

// An SVG is embedded unchanged, as it scales by itself; other files go through the raster path and
// come out as PNG.
std::optional<std::string> icon_data_url(const fs::path& icon_file) {
  if (icon_file.extension() == ".svg") {
    auto read = read_file(icon_file);
    if (!read) return std::nullopt;
    return "data:image/svg+xml;base64," + base64_encode(read.value());
  }
  auto png = raster_icon_png(icon_file);
  if (!png) return std::nullopt;
  return "data:image/png;base64," + base64_encode(*png);
}

namespace {

// An empty data_url is a result too: it records that no usable icon was found for the entry at
// that modification time.
struct IconCacheRecord {
  std::optional<std::pair<int64_t, long>> modified;
  std::optional<std::string> data_url;
};

std::mutex icon_cache_mutex;
std::map<fs::path, IconCacheRecord> icon_cache;

// The nanoseconds are kept so that two changes within the same second still differ.
std::optional<std::pair<int64_t, long>> modification_time(const fs::path& path) {
  struct stat st;
  if (!stat_ok(path, st)) return std::nullopt;
  return std::make_pair(static_cast<int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
}

}  // namespace

std::map<std::string, std::string> mcp_icons_job() {
  std::map<std::string, std::string> icons;
  for (const auto& [id, entry] : client_desktop_entries()) {
    // Taken before the entry is read, so a change made during the work leaves an older time in the
    // record and the next call builds the icon anew.
    const auto modified = modification_time(entry);
    // The outer optional tells whether the cache had a matching record, the inner one whether that
    // record holds an icon. A remembered miss thus spares another search.
    std::optional<std::optional<std::string>> cached;
    {
      // The lock covers only the lookup, and later the store, so file reading and scaling do not
      // hold up other callers. Two callers may build the same icon at once; the later store
      // replaces the earlier.
      std::lock_guard lock(icon_cache_mutex);
      auto hit = icon_cache.find(entry);
      if (hit != icon_cache.end() && hit->second.modified == modified) cached = hit->second.data_url;
    }
    std::optional<std::string> data_url;
    if (cached) {
      data_url = std::move(*cached);
    } else {
      if (auto icon = desktop_entry_icon(entry))
        if (auto file = find_icon_file(*icon, xdg_data_dirs())) data_url = icon_data_url(*file);
      std::lock_guard lock(icon_cache_mutex);
      icon_cache[entry] = IconCacheRecord{modified, data_url};
    }
    // A client without an icon is left out of the map instead of getting an empty URL.
    if (data_url) icons[id] = std::move(*data_url);
  }
  return icons;
}

// Turns the map into a JSON object of client id to data URL. A standard exception on the way
// yields an empty object, not a partial one.
json mcp_icons() {
  try {
    json reply = json::object();
    for (auto& [id, url] : mcp_icons_job()) reply[id] = std::move(url);
    return reply;
  } catch (const std::exception&) {
    return json::object();
  }
}

}  // namespace lumenfold
