/*
 * Builds small image files in memory, so that tests control their headers, metadata and pixel
 * layout. PNG, BMP and the bare TIFF structure are assembled byte by byte from the append helpers,
 * while JPEG, GIF, WebP and full TIFF images go through their libraries. The TIFF and GIF writers
 * pass through a file in a temporary directory, which is read back before the directory goes. A
 * second group of functions cuts finished JPEGs at their scan boundaries and joins the pieces
 * anew. Sample buffers are not checked against the dimensions, so callers must supply enough
 * bytes.
 */
#include "helpers/image_writers.h"

#include <gif_lib.h>
#include <jpeglib.h>
#include <libdeflate.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "helpers/temp_env.h"

namespace lumenfold::test_images {

// Most significant byte first: 2835 (0x0B13) becomes 00 00 0B 13.
void append_be32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}
void append_le16(Bytes& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
void append_le32(Bytes& out, uint32_t v) {
  for (int s = 0; s < 32; s += 8) out.push_back(uint8_t(v >> s));
}
static void append_be16(Bytes& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
void append_text(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

Bytes png_chunk(const std::string& type, const Bytes& data) {
  Bytes out;
  // The length counts the data alone, while the CRC below also covers the type. Its offset of 4
  // skips the length, and its size of data + 4 assumes a type of exactly four characters.
  append_be32(out, uint32_t(data.size()));
  append_text(out, type);
  out.insert(out.end(), data.begin(), data.end());
  append_be32(out, libdeflate_crc32(0, out.data() + 4, data.size() + 4));
  return out;
}

Bytes phys_data(uint32_t x, uint32_t y, uint8_t unit) {
  Bytes data;
  append_be32(data, x);
  append_be32(data, y);
  data.push_back(unit);
  return data;
}

Bytes make_png(const PngSpec& spec) {
  // Samples per pixel, indexed by PNG colour type: 0 grey, 2 RGB, 3 palette, 4 grey with alpha, 6
  // RGBA. Types 1 and 5 do not exist in PNG.
  static const int kChannels[] = {1, 0, 3, 1, 2, 0, 4};
  // Rounds a row up to whole bytes: 4 palette pixels of 2 bits give (8 + 7) / 8 = 1, and 5 RGBA
  // pixels of 8 bits give 20.
  size_t row_bytes = (size_t(spec.width) * kChannels[spec.color_type] * spec.bit_depth + 7) / 8;
  Bytes raw;
  if (spec.interlace) {
    // Adam7: seven reduced images, each row with its own filter byte.
    const uint32_t x0[] = {0, 4, 0, 2, 0, 1, 0}, y0[] = {0, 0, 4, 0, 2, 0, 1};
    const uint32_t dx[] = {8, 8, 4, 4, 2, 2, 1}, dy[] = {8, 8, 8, 4, 4, 2, 2};
    // Interlacing copies whole-byte pixels. Below 8 bits per pixel this comes out as 0, so
    // interlaced specs need 8 bits or more.
    size_t pixel_bytes = size_t(kChannels[spec.color_type]) * spec.bit_depth / 8;
    for (int pass = 0; pass < 7; ++pass) {
      // A pass without columns must not emit rows, or stray filter bytes would shift the data
      // after it. At width 4 the second pass, which starts at column 4, is skipped.
      if (x0[pass] >= spec.width) continue;
      for (uint32_t y = y0[pass]; y < spec.height; y += dy[pass]) {
        raw.push_back(0);
        for (uint32_t x = x0[pass]; x < spec.width; x += dx[pass]) {
          // The samples are given in plain row order even for an interlaced image; the pass picks
          // its pixels out of them.
          auto at = spec.samples.begin() + y * row_bytes + x * pixel_bytes;
          raw.insert(raw.end(), at, at + pixel_bytes);
        }
      }
    }
  } else {
    for (uint32_t y = 0; y < spec.height; ++y) {
      // Filter type 0 means the row is stored unfiltered.
      raw.push_back(0);
      raw.insert(raw.end(), spec.samples.begin() + y * row_bytes, spec.samples.begin() + (y + 1) * row_bytes);
    }
  }
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
  // The buffer starts at the worst-case size and then shrinks to what the compressor wrote.
  Bytes idat(libdeflate_zlib_compress_bound(compressor, raw.size()));
  idat.resize(libdeflate_zlib_compress(compressor, raw.data(), raw.size(), idat.data(), idat.size()));
  libdeflate_free_compressor(compressor);

  Bytes ihdr;
  append_be32(ihdr, spec.width);
  append_be32(ihdr, spec.height);
  // The two zeros are the compression and filter methods, the only values PNG defines.
  ihdr.insert(ihdr.end(), {spec.bit_depth, spec.color_type, 0, 0, uint8_t(spec.interlace ? 1 : 0)});

  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  auto add = [&](const Bytes& chunk) { out.insert(out.end(), chunk.begin(), chunk.end()); };
  add(png_chunk("IHDR", ihdr));
  // Chunk order matters to readers: PLTE has to precede tRNS, and both have to precede IDAT.
  for (const Bytes& chunk : spec.before_idat) add(chunk);
  if (!spec.palette.empty()) add(png_chunk("PLTE", spec.palette));
  if (!spec.trns.empty()) add(png_chunk("tRNS", spec.trns));
  add(png_chunk("IDAT", idat));
  for (const Bytes& chunk : spec.after_idat) add(chunk);
  add(png_chunk("IEND", {}));
  return out;
}

Bytes jpeg_segment(uint8_t marker, const Bytes& payload) {
  Bytes out = {0xFF, marker};
  // A segment's length includes its own two bytes but not the marker, so a payload of 10 bytes is
  // recorded as 12. The 16-bit field limits payloads to 65533 bytes.
  append_be16(out, uint16_t(payload.size() + 2));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes jfif_payload(uint8_t units, uint16_t x, uint16_t y) {
  Bytes p;
  // The explicit length keeps the terminating zero, which is part of the identifier. Version 1.2
  // follows, and the two zeros at the end declare no thumbnail.
  append_text(p, std::string("JFIF\0", 5));
  p.push_back(1);
  p.push_back(2);
  p.push_back(units);
  append_be16(p, x);
  append_be16(p, y);
  p.push_back(0);
  p.push_back(0);
  return p;
}

Bytes exif_payload(const Bytes& tiff) {
  Bytes p;
  append_text(p, std::string("Exif\0\0", 6));
  p.insert(p.end(), tiff.begin(), tiff.end());
  return p;
}

// Shared by the JPEG makers. The order follows libjpeg: colour space, defaults, overrides, start,
// extra markers, then scanlines. A non-empty script replaces the scan plan that progressive would
// set.
static Bytes encode_jpeg(uint32_t width, uint32_t height, int components, const Bytes& samples, bool write_jfif,
                         const std::vector<Bytes>& app_segments, bool progressive,
                         const std::vector<JpegScript>& script = {}, JpegCoding coding = {}) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  // The standard error manager ends the process on a fatal libjpeg error, so bad arguments do not
  // come back as an exception.
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
  // The defaults depend on in_color_space, and they would overwrite the settings made below if
  // called later.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 100, TRUE);
  cinfo.arith_code = coding.arithmetic ? TRUE : FALSE;
  // For colour input libjpeg gives the first component factors of 2 by default, which halves the
  // chroma planes. Setting them to 1 keeps chroma at full resolution.
  if (!coding.subsampled) cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 1;
  if (progressive) jpeg_simple_progression(&cinfo);
  std::vector<jpeg_scan_info> scans;
  for (const JpegScript& scan : script) {
    jpeg_scan_info info{int(scan.components.size()), {}, scan.ss, scan.se, scan.ah, scan.al};
    // component_index has room for four entries, so a scan may name at most four components.
    std::copy(scan.components.begin(), scan.components.end(), info.component_index);
    scans.push_back(info);
  }
  if (!scans.empty()) {
    // cinfo keeps a pointer to this vector, so scans must stay alive and unchanged until
    // compression finishes.
    cinfo.scan_info = scans.data();
    cinfo.num_scans = int(scans.size());
  }
  cinfo.write_JFIF_header = write_jfif;
  jpeg_start_compress(&cinfo, TRUE);
  // libjpeg accepts extra markers only between the start and the first scanline. Segments come in
  // the form jpeg_segment makes; their first four bytes are dropped because libjpeg writes its own
  // marker and length.
  for (const Bytes& segment : app_segments)
    jpeg_write_marker(&cinfo, segment[1], segment.data() + 4, unsigned(segment.size() - 4));
  while (cinfo.next_scanline < height) {
    // next_scanline advances with each write, so it both selects the row and ends the loop.
    JSAMPROW row = const_cast<uint8_t*>(samples.data()) + size_t(cinfo.next_scanline) * width * components;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // The buffer pointer and size are final only after jpeg_finish_compress. The memory comes from
  // malloc inside libjpeg, hence the copy and the free.
  Bytes out(buffer, buffer + size);
  free(buffer);
  return out;
}

Bytes make_jpeg(uint32_t width, uint32_t height, int components, const Bytes& samples, bool write_jfif,
                const std::vector<Bytes>& app_segments) {
  return encode_jpeg(width, height, components, samples, write_jfif, app_segments, false);
}

Bytes make_progressive_jpeg(uint32_t width, uint32_t height, int components, const Bytes& samples) {
  return encode_jpeg(width, height, components, samples, true, {}, true);
}

Bytes make_colour_jpeg_of_scans(uint32_t width, uint32_t height, const Bytes& rgb, int scans) {
  // DC, then the whole band of Y and of Cr in one scan each, and Cb's band in
  // the bands that are left, one coefficient each but the last.
  std::vector<JpegScript> script = {{{0, 1, 2}, 0, 0}, {{0}, 1, 63}, {{2}, 1, 63}};
  // Three scans are spent above, and the rest share coefficients 1 to 63 of Cb. With scans = 6,
  // bands is 3 and Cb gets 1-1, 2-2 and 3-63. The count must lie between 4 and 66, so that the
  // last band neither vanishes nor starts beyond 63.
  const int bands = scans - 3;
  for (int k = 1; k < bands; ++k) script.push_back({{1}, k, k});
  script.push_back({{1}, bands, 63});
  return encode_jpeg(width, height, 3, rgb, true, {}, false, script);
}

Bytes make_jpeg_of_script(uint32_t width, uint32_t height, int components, const Bytes& samples,
                          const std::vector<JpegScript>& script, JpegCoding coding) {
  // An empty script asks for libjpeg's own progressive plan instead.
  return encode_jpeg(width, height, components, samples, true, {}, script.empty(), script, coding);
}

// Walks the segments and notes the offset of each start-of-scan marker (FF DA), stopping at the
// end marker or when the data runs out.
std::vector<size_t> jpeg_scan_starts(const Bytes& jpeg) {
  std::vector<size_t> starts;
  size_t at = 2;  // past SOI
  while (at + 4 <= jpeg.size() && jpeg[at + 1] != 0xD9) {
    const bool scan = jpeg[at + 1] == 0xDA;
    if (scan) starts.push_back(at);
    // The length excludes the two marker bytes: FF DA 00 0C moves on by 2 + 12 = 14, to the first
    // entropy-coded byte.
    at += 2 + (size_t(jpeg[at + 2]) << 8 | jpeg[at + 3]);
    // Entropy-coded data runs to the next FF that is neither stuffing (FF 00) nor a restart marker.
    while (scan && at + 1 < jpeg.size() && !(jpeg[at] == 0xFF && jpeg[at + 1] != 0 && (jpeg[at + 1] & 0xF8) != 0xD0))
      ++at;
  }
  return starts;
}

Bytes with_last_scan_repeated(const Bytes& jpeg, size_t repeats) {
  // The last scan runs from its marker up to the end marker. The input must hold at least one
  // scan.
  const size_t start = jpeg_scan_starts(jpeg).back(), end = jpeg.size() - 2;  // libjpeg ends its files with EOI
  Bytes out(jpeg.begin(), jpeg.begin() + end);
  // The original scan is already in out, so repeats = 3 leaves it there four times.
  for (size_t i = 0; i < repeats; ++i) out.insert(out.end(), jpeg.begin() + start, jpeg.begin() + end);
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

// Rebuilds a JPEG from its own scans in the given order; a scan may be left out or used more than
// once. Segments between two scans travel with the earlier one, and everything before the first
// scan stays in front.
Bytes with_scans(const Bytes& jpeg, const std::vector<ScanReuse>& order) {
  std::vector<size_t> starts = jpeg_scan_starts(jpeg);
  // This extra boundary gives the last scan an end too, so starts[reuse.scan + 1] exists for any
  // real scan index.
  starts.push_back(jpeg.size() - 2);  // libjpeg ends its files with EOI
  Bytes out(jpeg.begin(), jpeg.begin() + starts[0]);
  for (const ScanReuse& reuse : order) {
    const size_t at = out.size();
    out.insert(out.end(), jpeg.begin() + starts[reuse.scan], jpeg.begin() + starts[reuse.scan + 1]);
    // With one component this is byte 9 of the scan: marker 0-1, length 2-3, count 4, pair 5-6, Ss
    // 7, Se 8. The reference holds only until out grows again.
    uint8_t& bits = out[at + 4 + 1 + 2 * size_t(out[at + 4]) + 2];  // past marker, length, Ns, its pairs, Ss, Se
    // Ah is the high nibble and Al the low one, and a negative value keeps the nibble as it was:
    // ah = 2 turns 0x01 into 0x21.
    if (reuse.ah >= 0) bits = uint8_t(reuse.ah << 4 | (bits & 0x0F));
    if (reuse.al >= 0) bits = uint8_t((bits & 0xF0) | reuse.al);
  }
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

Bytes make_tiff_structure(bool little, const std::vector<TiffEntry>& entries, const Bytes& tail, uint32_t tail_offset) {
  Bytes out;
  auto u16 = [&](uint16_t v) { little ? append_le16(out, v) : append_be16(out, v); };
  auto u32 = [&](uint32_t v) { little ? append_le32(out, v) : append_be32(out, v); };
  append_text(out, little ? "II" : "MM");
  u16(42);
  // The directory follows directly after the 8-byte header.
  u32(8);
  u16(uint16_t(entries.size()));
  for (const TiffEntry& e : entries) {
    u16(e.tag);
    u16(e.type);
    u32(e.count);
    // Values are left-aligned in the field. In big-endian order a SHORT of 2 must be 00 02 00 00,
    // whereas writing it as 32 bits would give 00 00 00 02.
    if (e.type == 3 && e.count == 1) {  // a SHORT sits in the first two bytes of the field
      u16(uint16_t(e.value));
      u16(0);
    } else {
      u32(e.value);
    }
  }
  // A zero offset says that no further directory follows.
  u32(0);
  // Pads up to tail_offset but never cuts. The header and directory take 14 + 12 * entries bytes,
  // so only an offset of at least that much is where the tail starts.
  if (out.size() < tail_offset) out.resize(tail_offset, 0);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

static Bytes read_file(const std::string& path) {
  std::string text = test_helpers::read_text(path);
  return Bytes(text.begin(), text.end());
}

Bytes make_tiff(uint32_t width, uint32_t height, int samples, int photometric, const Bytes& data, int extra_samples,
                double x_resolution, int resolution_unit) {
  test_helpers::TempDir dir;
  std::string path = (dir / "image.tif").string();
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // Two rows per strip split an image of more than two rows into several strips; at height 3 the
  // last one is short.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2);
  if (extra_samples > 0) {
    // Declares one extra sample as alpha not multiplied into the colours, whatever positive count
    // was passed.
    uint16_t types[1] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, types);
  }
  // Zero or less leaves the resolution tags out altogether.
  if (x_resolution > 0) {
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, float(x_resolution));
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, float(x_resolution));
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, resolution_unit);
  }
  size_t row = size_t(width) * samples;
  for (uint32_t y = 0; y < height; ++y)
    TIFFWriteScanline(tif, const_cast<uint8_t*>(data.data()) + y * row, y, 0);
  // Closing writes the directory and completes the file, so it has to come before the read.
  TIFFClose(tif);
  return read_file(path);
}

Bytes make_gif(uint32_t screen_w, uint32_t screen_h, uint32_t left, uint32_t top, uint32_t w, uint32_t h,
               const Bytes& palette, const Bytes& indices, int transparent, bool interlace) {
  test_helpers::TempDir dir;
  std::string path = (dir / "image.gif").string();
  int error = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
  int colours = int(palette.size() / 3);
  // giflib takes only colour maps whose size is a power of two: 3 colours get a map of 4.
  int size = 2;
  while (size < colours) size *= 2;
  ColorMapObject* map = GifMakeMapObject(size, nullptr);
  for (int i = 0; i < colours; ++i) map->Colors[i] = {palette[i * 3], palette[i * 3 + 1], palette[i * 3 + 2]};
  // The graphic control extension that carries transparency belongs to GIF89a.
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, int(screen_w), int(screen_h), 8, 0, map);
  if (transparent >= 0) {
    // The first byte sets the transparency flag, the next two are a zero delay, and the last is
    // the clear index. The block applies to the image after it, so it precedes the image
    // descriptor.
    GifByteType gce[4] = {1, 0, 0, GifByteType(transparent)};
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, gce);
  }
  EGifPutImageDesc(gif, int(left), int(top), int(w), int(h), interlace, nullptr);
  std::vector<uint32_t> order;
  if (interlace) {
    // The interlace flag only labels the data; the rows must be handed over in file order. For h =
    // 9 that is 0, 8, 4, 2, 6, 1, 3, 5, 7.
    const uint32_t start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (uint32_t r = start[pass]; r < h; r += step[pass]) order.push_back(r);
  } else {
    for (uint32_t r = 0; r < h; ++r) order.push_back(r);
  }
  for (uint32_t r : order) EGifPutLine(gif, const_cast<uint8_t*>(indices.data()) + r * w, int(w));
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return read_file(path);
}

Bytes make_webp(uint32_t width, uint32_t height, const Bytes& rgba) {
  uint8_t* output = nullptr;
  size_t size = WebPEncodeLosslessRGBA(rgba.data(), int(width), int(height), int(width) * 4, &output);
  // libwebp allocated the output, so it is copied and then released with WebPFree.
  Bytes out(output, output + size);
  WebPFree(output);
  return out;
}

Bytes make_animated_webp(uint32_t width, uint32_t height, const Bytes& first, const Bytes& second) {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(int(width), int(height), &options);
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  int timestamp = 0;
  for (const Bytes* frame : {&first, &second}) {
    WebPPicture picture;
    WebPPictureInit(&picture);
    // Must be set before the import, which otherwise converts the pixels to YUV.
    picture.use_argb = 1;
    picture.width = int(width);
    picture.height = int(height);
    WebPPictureImportRGBA(&picture, frame->data(), int(width) * 4);
    WebPAnimEncoderAdd(encoder, &picture, timestamp, &config);
    WebPPictureFree(&picture);
    timestamp += 100;
  }
  // A null frame closes the animation. Its timestamp of 200 gives the second frame, which began at
  // 100, its duration.
  WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
  WebPData data;
  WebPDataInit(&data);
  WebPAnimEncoderAssemble(encoder, &data);
  // The copy has to be made before WebPDataClear releases the assembled bytes.
  Bytes out(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(encoder);
  return out;
}

// Writes the file header, info header, masks, palette and pixels in that order. Pixel data goes in
// as given, so callers supply the row padding or run-length codes themselves.
Bytes make_bmp(const BmpSpec& spec) {
  Bytes info;
  append_le32(info, spec.header_size);
  append_le32(info, uint32_t(spec.width));
  // A negative height, meaning top row first, keeps its two's complement form: -2 is written as FE
  // FF FF FF.
  append_le32(info, uint32_t(spec.height));
  append_le16(info, 1);
  append_le16(info, spec.bpp);
  append_le32(info, spec.compression);
  append_le32(info, uint32_t(spec.pixel_data.size()));
  append_le32(info, uint32_t(spec.x_ppm));
  append_le32(info, uint32_t(spec.y_ppm));
  append_le32(info, uint32_t(spec.palette.size() / 4));
  append_le32(info, 0);
  Bytes masks;
  for (uint32_t m : spec.masks) append_le32(masks, m);
  // Headers longer than 40 bytes hold the masks inside, right after the first 40, and are
  // zero-filled to their full size. Clearing masks keeps them from being written and counted a
  // second time. With a 40-byte header they follow it separately.
  if (spec.header_size > 40) {
    info.insert(info.end(), masks.begin(), masks.end());
    info.resize(spec.header_size, 0);
    masks.clear();
  }
  // Pixels start after the 14-byte file header and all that follows it: 14 + 40 + 8 = 62 for a
  // two-colour image without masks.
  uint32_t offset = uint32_t(14 + info.size() + masks.size() + spec.palette.size());
  Bytes out;
  append_text(out, "BM");
  append_le32(out, uint32_t(offset + spec.pixel_data.size()));
  append_le32(out, 0);
  append_le32(out, offset);
  out.insert(out.end(), info.begin(), info.end());
  out.insert(out.end(), masks.begin(), masks.end());
  out.insert(out.end(), spec.palette.begin(), spec.palette.end());
  out.insert(out.end(), spec.pixel_data.begin(), spec.pixel_data.end());
  return out;
}

}  // namespace lumenfold::test_images
