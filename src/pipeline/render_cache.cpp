// The open document's render cache and its keys, a render's reply, and the page's
// name for a path.
#include "pipeline/document.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "pipeline/dpi.h"
#include "pipeline/methods.h"

namespace lumenfold {

namespace {

SharedBytes share(std::vector<uint8_t> bytes) {
  return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

// Two digits after the point from the value's exact binary form, exact ties to
// the even digit (glibc's printf rounds so; a float is widened to double exactly).
std::string two_decimals(float value) {
  // The longest finite float has 39 digits before the point; with sign, point, two decimals and
  // the terminator that is 44 characters, so 64 hold it.
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", double(value));
  return text;
}

// Options the method doesn't use are written as fixed values, so settings that differ only there
// share one key. The factory settings give "Quantize:256:true:1.00:4:0:0:Fast".
std::string method_part(const Settings& s) {
  // Clamped so that equivalent requests meet in one entry: 0 and 2 both give "2", 1000 gives
  // "256".
  const uint32_t c = std::clamp<uint32_t>(s.colors, 2, 256);
  std::string amount;
  switch (s.method) {
    case Method::Quantize: amount = std::to_string(c); break;
    case Method::Posterize: amount = fmt::format("L{}", posterize_levels(s)); break;
    case Method::Blurize:
      amount = fmt::format("L{}T{}", posterize_levels(s), blurize_threshold(s));
      break;
    case Method::Lossy: amount = fmt::format("T{}", lossy_tolerance(s)); break;
    case Method::Original: break;  // handled by the caller
  }
  // Lossy takes no dithering, and without dithering the level is written as 0.00 whatever the
  // setting holds.
  const bool dither = s.dither && s.method != Method::Lossy;
  const float level = dither ? s.dither_level : 0.0f;
  const bool quantize = s.method == Method::Quantize;
  const int32_t speed = quantize ? s.speed : 0;
  const unsigned min_quality = quantize ? std::min<unsigned>(s.min_quality, 100) : 0;
  const unsigned bits = quantize ? std::min<unsigned>(s.posterize_bits, 4) : 0;
  return fmt::format("{}:{}:{}:{}:{}:{}:{}:{}", debug_name(s.method), amount, dither ? "true" : "false",
                     two_decimals(level), speed, min_quality, bits, debug_name(s.compression));
}

}  // namespace

// Stores a render and keeps the byte total equal to the sum of the files held. A replaced key
// keeps its old place in the order, so eviction follows first insertion, not last use.
// `render.bytes` must not be null.
void insert_cached_render(Document& document, const std::string& key, CachedRender render) {
  // Taken before the move below empties `render`.
  const uint64_t size = render.bytes->size();
  auto [it, inserted] = document.render_cache.try_emplace(key);
  if (!inserted) document.render_cache_bytes -= it->second.bytes->size();
  it->second = std::move(render);
  document.render_cache_bytes += size;
  // A replaced key is already in the order. Queued twice, its second eviction would look up an
  // entry that is gone.
  if (!inserted) return;
  document.render_cache_order.push_back(key);
  while (document.render_cache_order.size() > kRenderCacheCapacity) evict_oldest_render(document);
}

// Returns false once nothing is left, so a caller can loop on it to free memory. The front key
// must be in the map.
bool evict_oldest_render(Document& document) {
  if (document.render_cache_order.empty()) return false;
  auto oldest = document.render_cache.find(document.render_cache_order.front());
  document.render_cache_bytes -= oldest->second.bytes->size();
  document.render_cache.erase(oldest);
  document.render_cache_order.pop_front();
  return true;
}

// Trimming and resizing come before the bar, the encoding after it:
// "trim@800x600|Avif:lossy:80:Fast". `keep_dpi` is left out because attach_phys applies the
// density to a render afterwards.
std::string render_key(const Settings& s) {
  std::string prefix = s.trim ? "trim" : "full";
  if (s.resize) prefix = fmt::format("{}@{}x{}", prefix, s.resize->first, s.resize->second);

  std::string body;
  // Here quality replaces the method and its palette options, so changing `colors` finds the same
  // render.
  if (s.format == Format::Avif || (s.format == Format::Webp && s.lossy)) {
    body = fmt::format("{}:lossy:{}:{}", debug_name(s.format), std::min<unsigned>(s.quality, 100),
                       debug_name(s.compression));
  } else if (s.method == Method::Original) {
    body = fmt::format("{}:orig:{}", debug_name(s.format), debug_name(s.compression));
  } else {
    body = fmt::format("{}:{}", debug_name(s.format), method_part(s));
  }
  return fmt::format("{}|{}", prefix, body);
}

std::string display_name(std::string_view path) {
  // The last component after dropping empty and "." components (as a path
  // library normalises them); ".." and a bare root have no name.
  std::string_view last;
  bool leading_dot = false;
  size_t pos = 0;
  bool first = true;
  // `<=` gives an empty path or a trailing slash one last empty part, which is skipped:
  // "/a/b.png/" still yields "b.png".
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    if (part == "." && first && pos == 0) {
      leading_dot = true;
      last = part;
    } else if (!part.empty() && part != ".") {
      last = part;
      leading_dot = false;
    }
    first = false;
    pos = next + 1;
  }
  if (last.empty() || leading_dot || last == "..") return {};
  return std::string(last);
}

// The render passed in is never altered: with a density to write, a new file is built and its size
// recounted in the stats. One cached render thus serves both choices.
CachedRender attach_phys(const CachedRender& render, const std::optional<Dpi>& dpi, bool wanted) {
  if (!wanted || !dpi) return render;
  CachedRender out;
  out.bytes = share(insert_phys(*render.bytes, dpi->x, dpi->y));
  out.stats = render.stats;
  out.stats.bytes = out.bytes->size();
  return out;
}

// Layout: the JSON's length in four little-endian bytes, the JSON, then the file up to the end. A
// length of 300 is written 2C 01 00 00.
std::vector<uint8_t> render_reply_bytes(const RenderStats& stats, const std::vector<uint8_t>& file) {
  const std::string json = render_stats_json(stats);
  const uint32_t n = uint32_t(json.size());
  std::vector<uint8_t> out;
  out.reserve(4 + json.size() + file.size());
  for (int shift = 0; shift < 32; shift += 8) out.push_back(uint8_t(n >> shift));
  out.insert(out.end(), json.begin(), json.end());
  out.insert(out.end(), file.begin(), file.end());
  return out;
}

}  // namespace lumenfold
