// DEFLATE back ends and the PNG writer.
#include <libdeflate.h>
#include <tbb/task_arena.h>

#include <gtest/gtest.h>
#include <zopfli/deflate.h>
#include <zopfli/zopfli.h>

#include <atomic>
#include <cstdlib>

#include "deflate/deflater.h"
#include "headers.h"
#include "png_check.h"

using namespace brimvale;

namespace {

// The size is only the capacity of the output buffer. Because libdeflate is handed &actual, a
// stream that inflates to fewer bytes still succeeds and the result is trimmed to its true length,
// so callers can pass room to spare and compare lengths exactly. A stream that needs more than
// size bytes fails the expectation. The zlib entry point also verifies the Adler-32 trailer, so
// damaged framing is caught here as well.
std::vector<uint8_t> inflate(const std::vector<uint8_t>& zlib, size_t size) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  std::vector<uint8_t> out(size);
  size_t actual = 0;
  auto rc = libdeflate_zlib_decompress(d, zlib.data(), zlib.size(), out.data(), out.size(), &actual);
  libdeflate_free_decompressor(d);
  EXPECT_EQ(rc, LIBDEFLATE_SUCCESS);
  out.resize(actual);
  return out;
}

std::vector<uint8_t> sample_data() {
  std::vector<uint8_t> data;
  // The squares modulo 251 repeat every 251 entries and dividing by 7 leaves values from 0 to 35,
  // so the data compresses but is not trivial. For i = 20: 400 % 251 = 149, and 149 / 7 = 21.
  for (int i = 0; i < 5000; ++i) data.push_back(uint8_t((i * i) % 251 / 7));
  return data;
}

const DeflateMethod kZopfli = DeflateMethod::zopfli(2, UINT64_MAX, 15);

}  // namespace

TEST(Deflate, BothBackEndsRoundTrip) {
  const auto data = sample_data();
  // Levels 1 and 12 are libdeflate's fastest and its strongest compressing level, so both ends of
  // its range are exercised beside Zopfli.
  for (const DeflateMethod& m : {DeflateMethod::libdeflate(1), DeflateMethod::libdeflate(12), kZopfli}) {
    auto z = deflate_with(m, data.data(), data.size(), std::nullopt);
    ASSERT_TRUE(z.ok());
    EXPECT_EQ(inflate(z.value(), data.size()), data);
  }
  // Empty input comes as a null pointer with length 0 and must still give a complete zlib stream,
  // not an error or an empty vector.
  auto empty = deflate_with(DeflateMethod::libdeflate(11), nullptr, 0, std::nullopt);
  ASSERT_TRUE(empty.ok());
  // A capacity of 16 where nothing is expected lets stray output show up as a non-empty result.
  EXPECT_TRUE(inflate(empty.value(), 16).empty());
  auto empty_z = deflate_with(kZopfli, nullptr, 0, std::nullopt);
  ASSERT_TRUE(empty_z.ok());
  EXPECT_TRUE(inflate(empty_z.value(), 16).empty());
}

TEST(Deflate, LargeZopfliInputIsOneStream) {
  // Large inputs are compressed in slices whose streams are joined bit by bit.
  std::vector<uint8_t> data;
  uint32_t state = 1;
  for (int i = 0; i < 140000; ++i) {  // two slices
    // The unsigned product wraps modulo 2^32 by definition, so the sequence is the same on each
    // platform and run.
    state = state * 1103515245 + 12345;
    // The high byte is taken because the low bits of such a generator repeat after short periods.
    // The copying branch is first reached at i = 500, which reads entry 0, so the index cannot go
    // below zero.
    data.push_back(uint8_t(i % 1000 < 500 ? state >> 24 : data[size_t(i) - 500]));  // random, repeated
  }
  std::vector<std::vector<uint8_t>> streams;
  for (int threads : {1, 4}) {  // the same stream whatever the pool size
    tbb::task_arena arena(threads);
    // An ASSERT inside the lambda returns from the lambda alone, not from the test. A failed run
    // therefore leaves streams one entry short, which the size check after the loop catches before
    // anything is indexed.
    arena.execute([&] {
      auto z = deflate_with(DeflateMethod::zopfli(1, UINT64_MAX, 15), data.data(), data.size(), std::nullopt);
      ASSERT_TRUE(z.ok());
      streams.push_back(z.value());
    });
  }
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0], streams[1]);
  // The spare byte of capacity makes a stream that yields one byte too many show up as a length
  // difference. Badly joined slices would end early or fail to decode.
  EXPECT_EQ(inflate(streams[0], data.size() + 1), data);
  // Half of the bytes are copies from 500 back, so a good stream is near 70000 bytes. The bound of
  // 105000 leaves slack but fails if the repeats are not found.
  EXPECT_LT(streams[0].size(), data.size() * 3 / 4);
}

// A slice handed only the 32 KiB before it compresses as it would within the whole
// input: Zopfli's positions keep their place in its window.
TEST(Deflate, AZopfliSliceWithItsWindowAloneCompressesAsInTheWholeInput) {
  std::vector<uint8_t> data;
  uint32_t state = 7;
  // The length gives two full slices of 131072 bytes and a final one of 9000, so a first, a middle
  // and a short last slice are all compared.
  for (size_t i = 0; i < 2 * 128 * 1024 + 9000; ++i) {
    state = state * 1103515245 + 12345;
    // Random runs, each repeated from a distance up to the window's, across slices.
    const size_t back = 1 + (i / 4096 * 7919) % 32000;
    // The test i < back keeps the index from wrapping below zero. Block 4 has a distance of 31677,
    // more than any position in it, so that block is random throughout.
    data.push_back(uint8_t(i % 4096 < 2048 || i < back ? state >> 24 : data[i - back]));
  }
  ZopfliOptions options;
  // The defaults must be filled in first, since this call overwrites the whole structure and would
  // undo the two settings below.
  ZopfliInitOptions(&options);
  options.numiterations = 1;
  options.blocksplittingmax = 15;
  for (size_t begin = 0; begin < data.size(); begin += 128 * 1024) {
    const size_t end = std::min(data.size(), begin + 128 * 1024);
    // Only the slice that reaches the end of the data may carry the final-block mark. A decoder
    // would stop at an earlier one.
    const bool final = end == data.size();
    // Zopfli appends to the buffer it is given and grows it itself, so each round starts with a
    // null buffer, size 0 and bit position 0. That makes every reference slice begin on a byte
    // boundary.
    unsigned char bits = 0, *whole = nullptr;
    size_t whole_size = 0;
    ZopfliDeflatePart(&options, 2, final, data.data(), begin, end, &bits, &whole, &whole_size);
    // The first slice has nothing before it and gets a window of 0. Later ones get the full 32768
    // bytes.
    const size_t window = std::min<size_t>(begin, 32768);
    // The pointer addresses the start of the window, not of the slice, while the third value
    // counts the slice alone. For the second slice that is data + 98304, a window of 32768 and a
    // length of 131072.
    auto slice = compress_zopfli_slice({data.data() + begin - window, window, end - begin, final, 1, 15});
    ASSERT_TRUE(slice.ok());
    EXPECT_EQ(slice.value().bytes, std::vector<uint8_t>(whole, whole + whole_size)) << "slice at " << begin;
    // The bytes alone do not tell how many bits of the last one are in use, and joining the next
    // slice depends on that number.
    EXPECT_EQ(slice.value().last_bits, bits);
    // Zopfli allocates its output with the malloc family, so it is released with free and not
    // delete.
    std::free(whole);
  }
}

// A slice compressor of the caller's takes every slice, and its error ends the run
// with that error, whichever slice it was.
Result<ZopfliSliceStream> refused_slice(const ZopfliSlice& slice) {
  // Refusing just the final slice lets earlier ones succeed, so the error has to survive alongside
  // good results.
  if (slice.final) return PngOptimizeError::other("the compressor's process stopped");
  return compress_zopfli_slice(slice);
}
// Fails on each call and sets the kind alone. The text stays at its default, which the test
// expects to be empty.
Result<ZopfliSliceStream> slice_without_memory(const ZopfliSlice&) {
  PngOptimizeError error;
  error.kind = PngOptimizeError::Kind::OutOfMemory;
  return error;
}
// Atomic so that the count stays right if slices are compressed on several threads at once.
std::atomic<int> slices_taken = 0;
// Forwards the slice unchanged, so a run through it must give the same file as a run without it.
Result<ZopfliSliceStream> counted_slice(const ZopfliSlice& slice) {
  ++slices_taken;
  return compress_zopfli_slice(slice);
}

TEST(Deflate, AZopfliSliceCompressorTakesEverySliceAndItsErrorEndsTheRun) {
  std::vector<uint8_t> samples;
  // Each pixel is opaque, with red and blue wrapping modulo 256 and green rising by 3 a row. Pixel
  // 100 is (100, 6, 188, 255), as 700 % 256 = 188.
  for (uint32_t i = 0; i < 48 * 40; ++i) samples.insert(samples.end(), {uint8_t(i), uint8_t(i / 48 * 3), uint8_t(i * 7), 255});
  const auto raw = new_raw_png_image(48, 40, PngColorType::rgba(), samples);
  ASSERT_TRUE(raw.ok());
  PngOptimizeOptions options = optimizer_options_for_level(1);
  options.deflate_method = DeflateMethod::zopfli(1, UINT64_MAX, 15);
  // The reference run, made before a slice compressor is set.
  const auto here = optimize_to_png(raw.value(), options);
  ASSERT_TRUE(here.ok());

  options.deflate_method.slices = counted_slice;
  const auto apart = optimize_to_png(raw.value(), options);
  ASSERT_TRUE(apart.ok());
  EXPECT_EQ(apart.value(), here.value());
  // Without this check the equality above would also hold if the compressor had been ignored.
  EXPECT_GT(slices_taken.load(), 0);

  struct Case {
    ZopfliSliceCompressor compressor;
    PngOptimizeError::Kind kind;
    const char* text;
  };
  // One error carries a text and the other only a kind, so both have to pass through the optimizer
  // unchanged and not be folded into a general failure.
  const Case cases[] = {{refused_slice, PngOptimizeError::Kind::Other, "the compressor's process stopped"},
                        {slice_without_memory, PngOptimizeError::Kind::OutOfMemory, ""}};
  for (const Case& c : cases) {
    options.deflate_method.slices = c.compressor;
    const auto failed = optimize_to_png(raw.value(), options);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, c.kind);
    EXPECT_EQ(failed.error().text, c.text);
  }
}

TEST(Deflate, ZopfliStreamFraming) {
  const auto data = sample_data();
  auto z = deflate_with(kZopfli, data.data(), data.size(), std::nullopt).value();
  EXPECT_EQ(z[0], 0x78);
  // A zlib header read as a big-endian number must be a multiple of 31: 0x78DA is 30938, which is
  // 31 * 998. The first byte announces DEFLATE with a 32 KiB window.
  EXPECT_EQ(z[1], 0xDA);
  // Adler-32 starts from 1, not 0. It covers the uncompressed data, and the trailer stores it with
  // the high byte first.
  uint32_t adler = libdeflate_adler32(1, data.data(), data.size());
  EXPECT_EQ(std::vector<uint8_t>(z.end() - 4, z.end()),
            (std::vector<uint8_t>{uint8_t(adler >> 24), uint8_t(adler >> 16), uint8_t(adler >> 8), uint8_t(adler)}));
  // The limit: exactly the length passes, one byte less is refused with that limit.
  EXPECT_TRUE(deflate_with(kZopfli, data.data(), data.size(), z.size()).ok());
  auto refused = deflate_with(kZopfli, data.data(), data.size(), z.size() - 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, PngOptimizeError::Kind::DeflatedDataTooLong);
  EXPECT_EQ(refused.error().size, z.size() - 1);
}

TEST(Deflate, LibdeflateLimitIsExact) {
  const auto data = sample_data();
  // The zlib header and trailer take 6 bytes by themselves, so even an empty stream cannot fit in
  // 6. A limit of 0 must count as a real limit and not as no limit.
  for (uint64_t tiny : {0, 6}) {
    auto r = deflate_with(DeflateMethod::libdeflate(11), nullptr, 0, tiny);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().size, tiny);
  }
  // A stream exactly as long as the limit fits, whatever spare room libdeflate wants.
  auto full = deflate_with(DeflateMethod::libdeflate(9), data.data(), data.size(), std::nullopt).value();
  auto exact = deflate_with(DeflateMethod::libdeflate(9), data.data(), data.size(), full.size());
  ASSERT_TRUE(exact.ok());
  // Equal bytes show that a tight limit does not push the compressor to a different, merely
  // shorter result.
  EXPECT_EQ(exact.value(), full);
  EXPECT_FALSE(deflate_with(DeflateMethod::libdeflate(9), data.data(), data.size(), full.size() - 1).ok());
}

TEST(Deflate, SmallestKeepsTheShorterOfZopfliAndLibdeflate) {
  const auto data = sample_data();
  auto z = deflate_with(kZopfli, data.data(), data.size(), std::nullopt).value();
  auto l = deflate_with(DeflateMethod::libdeflate(12), data.data(), data.size(), std::nullopt).value();
  auto s = deflate_smallest(kZopfli, data.data(), data.size(), std::nullopt).value();
  // Either back end may win on this data, so the test asks for the smaller length without fixing
  // which one produced it.
  EXPECT_EQ(s.size(), std::min(z.size(), l.size()));
  EXPECT_EQ(inflate(s, data.size()), data);
}

TEST(Deflate, IccpChunkPrefix) {
  std::vector<uint8_t> profile(300, 7);
  auto chunk = make_iccp_chunk(profile, DeflateMethod::libdeflate(6), 1000).value();
  // An iCCP chunk holds a profile name, its NUL, a method byte of 0 and then the zlib stream. With
  // the name icc the stream starts at offset 5.
  EXPECT_EQ(std::vector<uint8_t>(chunk.begin(), chunk.begin() + 5), (std::vector<uint8_t>{'i', 'c', 'c', 0, 0}));
  EXPECT_EQ(inflate(std::vector<uint8_t>(chunk.begin() + 5, chunk.end()), 400), profile);
}

namespace {

PngRaster one_pixel(PngColorType ct) {
  // Initialisers in braces run from left to right, so ct.kind is read before ct is moved from.
  // Swapping the first two members would read a moved-from object. The single pixel is all zero,
  // one byte per channel.
  return PngRaster{std::vector<uint8_t>(channels(ct.kind)), std::move(ct), 1, 1, 0, BitDepth::Eight};
}

std::vector<std::string> chunk_types(const std::vector<uint8_t>& png) {
  std::vector<std::string> types;
  for (const auto& c : brimvale_test::list_chunks(png)) types.push_back(c.type);
  return types;
}

// Returns the first match, or null when there is none. The pointer refers into the caller's
// vector, which must outlive it, so callers keep the list in a named variable.
const brimvale_test::Chunk* find_chunk(const std::vector<brimvale_test::Chunk>& chunks, const std::string& type) {
  for (const auto& c : chunks)
    if (c.type == type) return &c;
  return nullptr;
}

}  // namespace

TEST(Writer, MinimalFileLayout) {
  // The bytes 1, 2, 3 are no valid zlib stream. The writer frames image data as it is given, so
  // layout can be tested without compressing.
  auto png = write_png(one_pixel(PngColorType::rgba()), {1, 2, 3}, {});
  EXPECT_EQ(std::vector<uint8_t>(png.begin(), png.begin() + 8),
            (std::vector<uint8_t>{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}));
  EXPECT_EQ(chunk_types(png), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  for (const auto& c : brimvale_test::list_chunks(png)) EXPECT_TRUE(c.crc_ok) << c.type;
  // IEND has no data and a CRC covers just type and data, so these 12 bytes are the same in every
  // PNG file.
  EXPECT_EQ(std::vector<uint8_t>(png.end() - 12, png.end()),
            (std::vector<uint8_t>{0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82}));
  auto ihdr = brimvale_test::list_chunks(png)[0].data;
  // Width and height are four bytes each, high byte first. Then come depth 8, colour type 6 for
  // RGBA, and zeros for compression, filter and interlace method.
  EXPECT_EQ(ihdr, (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0}));
}

TEST(Writer, TransparencyChunks) {
  struct Case {
    PngColorType ct;
    std::vector<uint8_t> trns;  // empty: no tRNS chunk
  };
  // For a palette, tRNS runs up to the last entry that is not opaque: alphas 255, 0, 255, 255 give
  // {255, 0}, while an entry of 9 in third place needs all three. Grey and RGB keys take two bytes
  // per sample, high byte first, even at depth 8.
  const Case cases[] = {
      {PngColorType::indexed({{1, 1, 1, 255}, {2, 2, 2, 0}, {3, 3, 3, 255}, {4, 4, 4, 255}}), {255, 0}},
      {PngColorType::indexed({{1, 1, 1, 255}, {2, 2, 2, 255}}), {}},
      {PngColorType::indexed({{1, 1, 1, 255}, {2, 2, 2, 255}, {3, 3, 3, 9}}), {255, 255, 9}},
      {PngColorType::grayscale(7), {0, 7}},
      {PngColorType::rgb(std::array<uint16_t, 3>{1, 2, 3}), {0, 1, 0, 2, 0, 3}},
      {PngColorType::rgb(), {}},
      {PngColorType::grayscale_alpha(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(color_type_description(c.ct));
    auto chunks = brimvale_test::list_chunks(write_png(one_pixel(c.ct), {1}, {}));
    const auto* trns = find_chunk(chunks, "tRNS");
    if (c.trns.empty()) {
      EXPECT_EQ(trns, nullptr);
    } else {
      ASSERT_NE(trns, nullptr);
      EXPECT_EQ(trns->data, c.trns);
    }
    if (c.ct.kind == PngColorType::Kind::Indexed) {
      ASSERT_NE(find_chunk(chunks, "PLTE"), nullptr);
      // PLTE stores three bytes per entry; the alphas travel in tRNS.
      EXPECT_EQ(find_chunk(chunks, "PLTE")->data.size(), 3 * c.ct.palette.size());
      EXPECT_EQ(chunks[0].data[9], 3);  // colour code
      EXPECT_EQ(chunks[0].data[8], 8);  // depth
      EXPECT_EQ(chunks[0].data[12], 0);  // progressive
    }
  }
}

TEST(Writer, ExtraChunksAroundTheImageData) {
  // The first empty IDAT entry marks where the real image data goes and is not written itself.
  // Entries after it follow the data, and the second marker adds nothing.
  std::vector<ExtraChunk> extra{{chunk_name("bKGD"), {1}}, {chunk_name("pHYs"), {2}}, {chunk_name("IDAT"), {}},
                                {chunk_name("tEXt"), {3}}, {chunk_name("IDAT"), {}}};
  // The single palette entry is transparent, which forces a tRNS chunk. bKGD must then move behind
  // PLTE, although it was listed before pHYs.
  auto png = write_png(one_pixel(PngColorType::indexed({{0, 0, 0, 0}})), {1}, extra);
  EXPECT_EQ(chunk_types(png), (std::vector<std::string>{"IHDR", "pHYs", "PLTE", "tRNS", "bKGD", "IDAT", "tEXt", "IEND"}));
  // Strip modes.
  std::vector<ExtraChunk> chunks{{chunk_name("sRGB"), {}}, {chunk_name("tEXt"), {}}, {chunk_name("pHYs"), {}}};
  EXPECT_EQ(filter_extra_chunks(chunks, {ChunkStripMode::Kind::KeepSafe, {}}).size(), 2u);
  EXPECT_EQ(filter_extra_chunks(chunks, {ChunkStripMode::Kind::StripAll, {}}).size(), 0u);
  EXPECT_EQ(filter_extra_chunks(chunks, {ChunkStripMode::Kind::StripOnly, {chunk_name("tEXt")}}).size(), 2u);
  EXPECT_EQ(filter_extra_chunks(chunks, {ChunkStripMode::Kind::KeepOnly, {chunk_name("tEXt")}}).size(), 1u);
}

TEST(ExtraChunks, RulesBeforeAndAfterTheOptimizer) {
  // An opaque RGBA image would become RGB; an animation control chunk keeps it as it is.
  std::vector<uint8_t> pixels;
  // Red, green and blue differ in every pixel, so the image cannot turn grey. Pixel 3 is (12, 3,
  // 9, 255).
  for (int i = 0; i < 64; ++i) pixels.insert(pixels.end(), {uint8_t(i * 4), uint8_t(i), 9, 255});
  auto raw = new_raw_png_image(8, 8, PngColorType::rgba(), pixels).value();
  raw.extra_chunks = {{chunk_name("acTL"), {0, 0, 0, 1, 0, 0, 0, 0}}, {chunk_name("tEXt"), {'a', 0, 'b'}}};
  auto options = optimizer_options_for_level(1);
  auto png = optimize_to_png(raw, options).value();
  auto chunks = brimvale_test::list_chunks(png);
  EXPECT_EQ(chunks[0].data[9], 6);  // still RGBA
  EXPECT_EQ(chunk_types(png), (std::vector<std::string>{"IHDR", "acTL", "tEXt", "IDAT", "IEND"}));

  // Without it the image becomes RGB, and a background chunk of the old colour type goes.
  raw.extra_chunks = {{chunk_name("bKGD"), {0, 1, 0, 2, 0, 3}}, {chunk_name("pHYs"), std::vector<uint8_t>(9)}};
  png = optimize_to_png(raw, options).value();
  EXPECT_EQ(brimvale_test::list_chunks(png)[0].data[9], 2);
  EXPECT_EQ(chunk_types(png), (std::vector<std::string>{"IHDR", "pHYs", "IDAT", "IEND"}));
  options.strip_mode.kind = ChunkStripMode::Kind::StripAll;
  EXPECT_EQ(chunk_types(optimize_to_png(raw, options).value()), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
}

TEST(ExtraChunks, IccProfilesAreRecompressedOrKeptWhenMalformed) {
  // Half-compressible, as profiles are: the optimizer inflates at most ten times the stream.
  std::vector<uint8_t> profile;
  uint32_t seed = 1;
  // Keeping the top 4 bits leaves 16 possible values a byte, so the stream is roughly half of the
  // 3000 bytes.
  for (int i = 0; i < 3000; ++i) profile.push_back(uint8_t((seed = seed * 1103515245 + 12345) >> 28));
  std::vector<uint8_t> valid{'s', 'R', 'G', 'B', 0, 0};
  auto stream = make_iccp_chunk(profile, DeflateMethod::libdeflate(1), 1 << 20).value();
  // Skips the five-byte prefix of the generated chunk and puts the bare zlib stream behind the
  // name sRGB, its NUL and the method byte.
  valid.insert(valid.end(), stream.begin() + 5, stream.end());

  // A profile that inflates is recompressed under the optimizer's own name, and the
  // image keeps its colours (no switch to grey under a colour profile).
  std::vector<ExtraChunk> chunks{{chunk_name("iCCP"), valid}};
  PngOptimizeOptions options;
  apply_chunk_rules_before(chunks, options);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(chunks[0].data.begin(), chunks[0].data.begin() + 5),
            (std::vector<uint8_t>{'i', 'c', 'c', 0, 0}));
  EXPECT_EQ(inflate(std::vector<uint8_t>(chunks[0].data.begin() + 5, chunks[0].data.end()), profile.size()), profile);
  EXPECT_FALSE(options.reduce_to_grayscale);

  // Anything that does not inflate stays as it was, the chunk that ends right after
  // its name's NUL and the method byte included.
  const std::vector<uint8_t> malformed[] = {
      {'p', 0, 0},              // no stream at all
      {'p', 0},                 // not even a method byte
      {'p', 'q'},               // no end to the name
      {'p', 0, 0, 0x78},        // a stream cut short
      {0, 0},                   // an empty name and no stream
  };
  for (const auto& data : malformed) {
    SCOPED_TRACE(testing::PrintToString(data));
    std::vector<ExtraChunk> kept{{chunk_name("iCCP"), data}};
    // Fresh options for each case, since the call may switch reductions off and would otherwise
    // affect the next one.
    PngOptimizeOptions untouched;
    apply_chunk_rules_before(kept, untouched);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].data, data);
    // A chunk that cannot be read must not block the switch to grey, unlike the valid profile
    // above.
    EXPECT_TRUE(untouched.reduce_to_grayscale);
  }
}
