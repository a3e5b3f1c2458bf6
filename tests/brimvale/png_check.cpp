/*
 * Shows the tests what a PNG or a raster really holds. One path decodes finished bytes with libpng
 * to 8-bit RGBA; another expands a raster in memory to the same form, so the two can be compared
 * once colours under zero alpha are cleared on both sides. The chunk list and the pngcheck run
 * look at the file's structure instead of its pixels.
 */
#include "png_check.h"

#include <libdeflate.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

#include <gtest/gtest.h>

#include "png/filter_and_unpack.h"
#include "png/scan_lines.h"

namespace brimvale_test {
namespace {

struct Reader {
  const std::vector<uint8_t>* data;
  size_t pos = 0;
};

void read_fn(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  // png_error does not return: it ends in error_fn, which jumps back to the setjmp in decode_png,
  // so a short file never reaches the memcpy.
  if (r->pos + n > r->data->size()) png_error(png, "read past end");
  std::memcpy(out, r->data->data() + r->pos, n);
  r->pos += n;
}

// The error pointer is the string decode_png gave to png_create_read_struct. The message is copied
// before the jump, because libpng does not allow this function to return.
void error_fn(png_structp png, png_const_charp msg) {
  *static_cast<std::string*>(png_get_error_ptr(png)) = msg;
  png_longjmp(png, 1);
}
void warning_fn(png_structp, png_const_charp) {}

}  // namespace

Decoded decode_png(const std::vector<uint8_t>& bytes) {
  Decoded d;
  std::string error;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, error_fn, warning_fn);
  png_infop info = png_create_info_struct(png);
  Reader reader{&bytes};
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    d.ok = false;
    d.error = error;
    return d;
  }
  png_set_read_fn(png, &reader, read_fn);
  png_read_info(png, info);
  // Read before the transforms below are set, so these describe the file as stored, not the RGBA
  // that comes out.
  d.width = png_get_image_width(png, info);
  d.height = png_get_image_height(png, info);
  d.color_type = png_get_color_type(png, info);
  d.bit_depth = png_get_bit_depth(png, info);
  d.interlace = png_get_interlace_type(png, info);
  // Together these lead to four 8-bit channels: palette and tRNS are expanded, 16-bit samples lose
  // their low byte, grey is tripled, and images without alpha get 0xFF. png_read_update_info must
  // follow, since it applies them to the row layout.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  d.rgba.resize(size_t(d.width) * d.height * 4);
  rows.resize(d.height);
  for (uint32_t y = 0; y < d.height; ++y) rows[y] = d.rgba.data() + size_t(y) * d.width * 4;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  d.ok = true;
  return d;
}

std::vector<Chunk> list_chunks(const std::vector<uint8_t>& png) {
  std::vector<Chunk> chunks;
  size_t pos = 8;
  auto be32 = [&](size_t at) {
    return uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 | png[at + 3];
  };
  // A chunk takes 12 bytes beside its data: length, type and CRC, four each. A length that runs
  // past the end stops the walk, and the chunks found before it are still returned.
  while (pos + 12 <= png.size()) {
    uint32_t len = be32(pos);
    if (pos + 12 + len > png.size()) break;
    Chunk c;
    c.type.assign(reinterpret_cast<const char*>(&png[pos + 4]), 4);
    c.data.assign(png.begin() + pos + 8, png.begin() + pos + 8 + len);
    // The CRC covers type and data but not the length, hence the start at pos + 4.
    c.crc_ok = libdeflate_crc32(0, &png[pos + 4], 4 + len) == be32(pos + 8 + len);
    chunks.push_back(std::move(c));
    pos += 12 + len;
  }
  return chunks;
}

std::string pngcheck_problem(const std::vector<uint8_t>& png) {
#ifdef BRIMVALE_PNGCHECK
  char path[] = "/tmp/brimvale-check-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  if (write(fd, png.data(), png.size()) != static_cast<ssize_t>(png.size())) {
    close(fd);
    unlink(path);
    return "write failed";
  }
  close(fd);
  std::string cmd = std::string(BRIMVALE_PNGCHECK) + " -q " + path + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  int status = p ? pclose(p) : -1;
  unlink(path);
  // The exit status decides: output from a run that ends with 0 is dropped, and a failure without
  // output gets a fixed text so that it can't look like a pass.
  return status == 0 ? std::string() : (out.empty() ? "pngcheck failed" : out);
#else
  (void)png;
  return {};
#endif
}

std::vector<uint8_t> expected_rgba(const brimvale::PngRaster& r) {
  using K = brimvale::PngColorType::Kind;
  std::vector<uint8_t> out;
  const unsigned depth = static_cast<unsigned>(r.bit_depth);
  auto walker = brimvale::scan_line_walker(r);
  const auto& ct = r.color_type;
  while (auto line = brimvale::next_scan_line(walker)) {
    const uint8_t* row = r.data.data() + line->offset;
    for (uint32_t x = 0; x < line->pixels; ++x) {
      auto sample = [&](unsigned index) -> unsigned {  // sample `index` of pixel x, at the raster's depth
        unsigned c = brimvale::channels(ct.kind);
        size_t s = size_t(x) * c + index;
        if (depth == 16) return unsigned(row[2 * s]) << 8 | row[2 * s + 1];
        if (depth == 8) return row[s];
        // Samples fill a byte from its high bits. At depth 2, sample 5 starts at bit 10: byte 1,
        // shifted right by 8 - 2 - 2 = 4, masked with 3.
        size_t bit = s * depth;
        return (row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
      };
      auto to8 = [&](unsigned v) -> uint8_t {
        if (depth == 16) return uint8_t(v >> 8);
        if (depth == 8) return uint8_t(v);
        // Spreads the range over 0 to 255: at depth 2 the value 2 gives 2 * 255 / 3 = 170.
        return uint8_t(v * 255 / ((1u << depth) - 1));
      };
      uint8_t px[4] = {0, 0, 0, 255};
      switch (ct.kind) {
        case K::Grayscale: {
          unsigned v = sample(0);
          px[0] = px[1] = px[2] = to8(v);
          // Compared at the raster's own depth, because two 16-bit shades can share a high byte
          // while only one is transparent.
          if (ct.transparent_shade && *ct.transparent_shade == v) px[3] = 0;
          break;
        }
        case K::RGB: {
          unsigned v[3] = {sample(0), sample(1), sample(2)};
          for (int k = 0; k < 3; ++k) px[k] = to8(v[k]);
          if (ct.transparent_color && (*ct.transparent_color)[0] == v[0] && (*ct.transparent_color)[1] == v[1] &&
              (*ct.transparent_color)[2] == v[2])
            px[3] = 0;
          break;
        }
        case K::Indexed: {
          unsigned i = sample(0);
          brimvale::RGBA8 e = i < ct.palette.size() ? ct.palette[i] : brimvale::RGBA8{0, 0, 0, 255};
          px[0] = e.r, px[1] = e.g, px[2] = e.b, px[3] = e.a;
          break;
        }
        case K::GrayscaleAlpha:
          px[0] = px[1] = px[2] = to8(sample(0));
          px[3] = to8(sample(1));
          break;
        case K::RGBA:
          for (int k = 0; k < 4; ++k) px[k] = to8(sample(k));
          break;
      }
      out.insert(out.end(), px, px + 4);
    }
  }
  return out;
}

std::vector<uint8_t> clear_transparent(std::vector<uint8_t> rgba) {
  for (size_t i = 0; i + 3 < rgba.size(); i += 4)
    if (rgba[i + 3] == 0) rgba[i] = rgba[i + 1] = rgba[i + 2] = 0;
  return rgba;
}

std::vector<uint8_t> optimize_or_die(const brimvale::RawPngImage& raw, const brimvale::PngOptimizeOptions& options,
                                     brimvale::OptimizeReport* report) {
  auto result = brimvale::optimize_to_png(raw, options, report);
  if (!result.ok()) {
    // Records a failure without leaving the test, so the caller goes on with an empty vector.
    ADD_FAILURE() << "optimize_to_png failed: " << brimvale::png_error_text(result.error());
    return {};
  }
  return result.value();
}

brimvale::PngOptimizeOptions pipeline_options(int level) {
  auto o = brimvale::optimizer_options_for_level(level);
  o.strip_mode.kind = brimvale::ChunkStripMode::Kind::KeepSafe;
  o.alpha_cleanup = true;
  if (level == 5) o.deflate_method = brimvale::DeflateMethod::zopfli(8, UINT64_MAX, 15);
  return o;
}

}  // namespace brimvale_test
