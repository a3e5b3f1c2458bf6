// Writing PNG chunks, and the rules for the extra chunks a raw image carries: which
// are kept, and how they change the optimizer's options before and after it runs.
#include "headers.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "deflate/deflater.h"

namespace brimvale {
namespace {

// Big-endian, as PNG stores its integers: 0x0102 becomes 0, 0, 1, 2.
void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v >> 24));
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

bool named(const ExtraChunk& c, const char (&name)[5]) { return c.name == chunk_name(name); }

bool contains(const std::vector<ChunkName>& set, const ChunkName& name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

bool is_late_chunk(const ExtraChunk& c) {
  // PNG wants bKGD, hIST and tRNS after PLTE, so write_png holds this group back until the palette
  // is out.
  return named(c, "bKGD") || named(c, "fcTL") || named(c, "hIST") || named(c, "tRNS");
}

// Whether a chunk named sRGB survives the strip mode.
bool srgb_survives(const ChunkStripMode& mode) {
  const ChunkName srgb = chunk_name("sRGB");
  switch (mode.kind) {
    case ChunkStripMode::Kind::StripOnly:
      return !contains(mode.names, srgb);
    case ChunkStripMode::Kind::KeepSafe:
      return true;
    case ChunkStripMode::Kind::KeepOnly:
      return contains(mode.names, srgb);
    default:
      // KeepAll and StripAll end here. In those modes apply_chunk_rules_before therefore does not
      // drop an iCCP chunk in favour of sRGB.
      return false;
  }
}

bool is_grey(PngColorType::Kind k) {
  return k == PngColorType::Kind::Grayscale || k == PngColorType::Kind::GrayscaleAlpha;
}

}  // namespace

void write_chunk(const ChunkName& type, const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
  put_be32(out, static_cast<uint32_t>(size));
  // An index rather than a pointer, because the inserts below may move the buffer.
  const size_t type_at = out.size();
  out.insert(out.end(), type.begin(), type.end());
  // An empty chunk such as IEND passes a null pointer, which is then left unused.
  if (size) out.insert(out.end(), data, data + size);
  // The CRC covers the four type bytes and the data but not the length field.
  put_be32(out, libdeflate_crc32(0, out.data() + type_at, 4 + size));
}

void write_chunk(const char (&type)[5], const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
  write_chunk(chunk_name(type), data, size, out);
}

std::vector<ExtraChunk> filter_extra_chunks(const std::vector<ExtraChunk>& chunks, const ChunkStripMode& mode) {
  static const char* const kSafe[] = {"sRGB", "acTL", "fcTL", "iCCP", "cICP", "fdAT", "pHYs"};
  std::vector<ExtraChunk> kept;
  for (const ExtraChunk& c : chunks) {
    bool keep = false;
    switch (mode.kind) {
      case ChunkStripMode::Kind::KeepAll:
        keep = true;
        break;
      case ChunkStripMode::Kind::StripOnly:
        keep = !contains(mode.names, c.name);
        break;
      case ChunkStripMode::Kind::KeepSafe:
        keep = std::any_of(std::begin(kSafe), std::end(kSafe),
                           [&](const char* s) { return std::memcmp(s, c.name.data(), 4) == 0; });
        break;
      case ChunkStripMode::Kind::KeepOnly:
        keep = contains(mode.names, c.name);
        break;
      case ChunkStripMode::Kind::StripAll:
        break;
    }
    if (keep) kept.push_back(c);
  }
  return kept;
}

// Expects chunks already passed through filter_extra_chunks, since a chunk that will not be
// written should not restrict the optimizer. Changes both arguments.
void apply_chunk_rules_before(std::vector<ExtraChunk>& chunks, PngOptimizeOptions& options) {
  auto has = [&](const char (&name)[5]) {
    return std::any_of(chunks.begin(), chunks.end(), [&](const ExtraChunk& c) { return named(c, name); });
  };
  auto no_reductions = [&] {
    options.reduce_bit_depth = options.reduce_color_type = options.reduce_palette = false;
  };
  // An animation's frames share the IHDR's colour type, depth and interlacing, so the main image
  // has to keep its form. Mode 2 makes the driver skip the interlacing change.
  if (has("acTL")) {
    options.interlace_mode = 2;
    no_reductions();
  }
  // These chunks are expressed in terms of the colour type, depth or palette. When the caller
  // asked for them by name the image's form is held; otherwise apply_chunk_rules_after drops them
  // if the form changes.
  if (options.strip_mode.kind == ChunkStripMode::Kind::KeepOnly) {
    for (const char* name : {"bKGD", "sBIT", "hIST"}) {
      ChunkName n;
      std::memcpy(n.data(), name, 4);
      if (contains(options.strip_mode.names, n) &&
          std::any_of(chunks.begin(), chunks.end(), [&](const ExtraChunk& c) { return c.name == n; }))
        no_reductions();
    }
  }
  // A switch between grey and colour would make apply_chunk_rules_after remove the sRGB chunk that
  // KeepAll is meant to preserve.
  if (options.strip_mode.kind == ChunkStripMode::Kind::KeepAll && has("sRGB")) options.reduce_to_grayscale = false;

  // ICC profiles. No table of standard sRGB profiles is kept, so a profile is
  // either dropped in favour of an sRGB chunk or recompressed.
  const bool keep_srgb = srgb_survives(options.strip_mode);
  // Stays valid during the loop, which erases iCCP chunks alone.
  const bool srgb_present = has("sRGB");
  for (auto it = chunks.begin(); it != chunks.end();) {
    if (!named(*it, "iCCP")) {
      ++it;
      continue;
    }
    if (keep_srgb && srgb_present) {
      it = chunks.erase(it);
      continue;
    }
    const auto& data = it->data;
    auto name_end = std::find(data.begin(), data.end(), uint8_t{0});
    // The data is a name, a NUL, a method byte and a zlib stream. At least two bytes from the NUL
    // on are needed for stream_at to stay within the data.
    if (options.recode_idat && name_end != data.end() && data.end() - name_end >= 2) {
      // The stream follows the NUL and the method byte; it may be empty, so it is
      // found by index rather than by dereferencing a possible end().
      const size_t stream_at = static_cast<size_t>(name_end - data.begin()) + 2;
      const uint8_t* stream = data.data() + stream_at;
      // One more than the stream's length, so n - 1 below is the length itself.
      const size_t n = data.size() - stream_at + 1;
      uint64_t max = options.max_inflated_size.value_or(1000000);
      // Room is ten times the stream, at least 1000 bytes and at most max. A 300-byte stream has n
      // = 301 and gets 3000; a 20-byte one gets 1000. A profile that needs more fails to
      // decompress and its chunk stays as it was.
      uint64_t room = std::min<uint64_t>(std::max<uint64_t>(1000, n >= 1 ? 10 * n - 10 : 0), max);
      libdeflate_decompressor* d = libdeflate_alloc_decompressor();
      if (!d) {
        throw std::bad_alloc();
      }
      std::vector<uint8_t> profile(static_cast<size_t>(room));
      size_t actual = 0;
      auto rc = libdeflate_zlib_decompress(d, stream, n - 1, profile.data(), profile.size(), &actual);
      libdeflate_free_decompressor(d);
      if (rc == LIBDEFLATE_SUCCESS && data.size() >= 1) {
        profile.resize(actual);
        auto recompressed = make_iccp_chunk(profile, options.deflate_method, data.size() - 1);
        if (recompressed.ok()) {
          it->data = std::move(recompressed.value());
          // A grey switch would discard the profile just recompressed.
          options.reduce_to_grayscale = false;
        }
      }
    }
    ++it;
  }
}

void apply_chunk_rules_after(std::vector<ExtraChunk>& chunks, const PngRaster& chosen, const PngRaster& input) {
  const bool changed =
      chosen.color_type.kind != input.color_type.kind || chosen.bit_depth != input.bit_depth;
  // Indexed counts as not grey. Going from RGB to Indexed drops bKGD, sBIT and hIST but keeps iCCP
  // and sRGB; going from RGB to Grayscale drops all five.
  const bool grey_switch = is_grey(chosen.color_type.kind) != is_grey(input.color_type.kind);
  std::erase_if(chunks, [&](const ExtraChunk& c) {
    if (changed && (named(c, "bKGD") || named(c, "sBIT") || named(c, "hIST"))) return true;
    if (grey_switch && (named(c, "iCCP") || named(c, "sRGB"))) return true;
    return false;
  });
}

std::vector<uint8_t> write_png(const PngRaster& raster, const std::vector<uint8_t>& idat,
                               const std::vector<ExtraChunk>& chunks) {
  std::vector<uint8_t> out{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  out.reserve(idat.size() + 1024);

  std::vector<uint8_t> ihdr;
  put_be32(ihdr, raster.width);
  put_be32(ihdr, raster.height);
  ihdr.push_back(static_cast<uint8_t>(raster.bit_depth));
  ihdr.push_back(ihdr_color_code(raster.color_type.kind));
  // Compression method and filter method; PNG defines just 0 for both.
  ihdr.push_back(0);
  ihdr.push_back(0);
  ihdr.push_back(raster.interlace);
  write_chunk("IHDR", ihdr.data(), ihdr.size(), out);

  // Chunks before the first IDAT marker go before the image data.
  auto marker = std::find_if(chunks.begin(), chunks.end(), [](const ExtraChunk& c) { return named(c, "IDAT"); });
  for (auto it = chunks.begin(); it != marker; ++it)
    if (!is_late_chunk(*it)) write_chunk(it->name, it->data.data(), it->data.size(), out);

  const PngColorType& ct = raster.color_type;
  if (ct.kind == PngColorType::Kind::Indexed) {
    std::vector<uint8_t> plte;
    plte.reserve(ct.palette.size() * 3);
    size_t trns_len = 0;
    for (size_t i = 0; i < ct.palette.size(); ++i) {
      plte.insert(plte.end(), {ct.palette[i].r, ct.palette[i].g, ct.palette[i].b});
      // tRNS may stop early because PNG treats the missing entries as opaque. Alphas 0, 255, 128,
      // 255 give a length of 3; a fully opaque palette gives 0 and no chunk.
      if (ct.palette[i].a != 255) trns_len = i + 1;
    }
    write_chunk("PLTE", plte.data(), plte.size(), out);
    if (trns_len) {
      std::vector<uint8_t> trns(trns_len);
      for (size_t i = 0; i < trns_len; ++i) trns[i] = ct.palette[i].a;
      write_chunk("tRNS", trns.data(), trns.size(), out);
    }
  } else if (ct.kind == PngColorType::Kind::RGB && ct.transparent_color) {
    std::vector<uint8_t> trns;
    // PNG stores each sample here in two bytes whatever the bit depth, so an RGB key takes six
    // bytes.
    for (uint16_t v : *ct.transparent_color) trns.insert(trns.end(), {uint8_t(v >> 8), uint8_t(v)});
    write_chunk("tRNS", trns.data(), trns.size(), out);
  } else if (ct.kind == PngColorType::Kind::Grayscale && ct.transparent_shade) {
    uint8_t trns[2] = {uint8_t(*ct.transparent_shade >> 8), uint8_t(*ct.transparent_shade)};
    write_chunk("tRNS", trns, 2, out);
  }

  // Second pass over the same range, for the chunks that had to wait for the palette.
  for (auto it = chunks.begin(); it != marker; ++it)
    if (is_late_chunk(*it)) write_chunk(it->name, it->data.data(), it->data.size(), out);

  write_chunk("IDAT", idat.data(), idat.size(), out);

  // Chunks after the first marker keep their order behind the image data. Further markers are
  // skipped, as they stand for a position and not for data.
  if (marker != chunks.end())
    for (auto it = std::next(marker); it != chunks.end(); ++it)
      if (!named(*it, "IDAT")) write_chunk(it->name, it->data.data(), it->data.size(), out);

  write_chunk("IEND", nullptr, 0, out);
  return out;
}

}  // namespace brimvale
