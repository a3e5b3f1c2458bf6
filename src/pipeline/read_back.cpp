// The read-back of PNG and WebP files before they are handed on.
#include "pipeline/read_back.h"

#include <libdeflate.h>
#include <webp/decode.h>

#include <cstring>

#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "common/job_failure.h"

// The symbol named here, with its _end partner, gives webp_reader_program() the start and end of
// the program it hands to HelperProgram.
LUMENFOLD_CARRIED_FILE(lumenfold_webp_reader_program)

namespace lumenfold {

namespace {

// PNG stores its numbers with the highest byte first. Each byte is widened before its shift, so
// that a first byte of 0x80 or more doesn't reach the sign bit of an int.
uint32_t be32(const uint8_t* bytes) {
  return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

// What a PNG's header says of its image data.
struct PngHeader {
  uint32_t width = 0, height = 0;
  unsigned bits_per_pixel = 0;
  bool interlaced = false;
};

// Accepts only a header of exactly 13 bytes and answers nothing for a field it can't use, so later
// steps can rely on nonzero sizes and a nonzero bits_per_pixel.
std::optional<PngHeader> png_header(const uint8_t* data, uint32_t length) {
  if (length != 13) return std::nullopt;
  PngHeader header{be32(data), be32(data + 4), 0, data[12] == 1};
  const unsigned depth = data[8];
  // A zero marks a number that is no colour type. Type 6 has four channels, so at depth 8 a pixel
  // takes 32 bits; type 3 has one, the palette index.
  static constexpr unsigned kChannels[] = {1, 0, 3, 1, 2, 0, 4};  // by colour type
  const unsigned type = data[9];
  if (type >= std::size(kChannels) || kChannels[type] == 0 || data[12] > 1) return std::nullopt;
  if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) return std::nullopt;
  header.bits_per_pixel = depth * kChannels[type];
  if (header.width == 0 || header.height == 0) return std::nullopt;
  return header;
}

// The rows of a pass of `width` x `height` pixels, each with its filter byte.
uint64_t pass_bytes(uint64_t width, uint64_t height, unsigned bits_per_pixel) {
  // An empty pass has no rows at all, so it has no filter bytes either; without this test a pass
  // of no columns would still count one byte for each row. Otherwise a row is rounded up to whole
  // bytes: 10 pixels of 1 bit take 2 bytes, 3 with the filter byte.
  if (width == 0 || height == 0) return 0;
  return height * (1 + (width * bits_per_pixel + 7) / 8);
}

// Adam7's seven passes: starting column and row, then their steps.
constexpr uint8_t kAdam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                  {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

// How many columns or rows of the picture a pass touches. For a size of 5, start 4 and step 8 give
// (5 - 4 + 7) / 8 = 1; for a size of 4 the pass is empty, and the comparison keeps the subtraction
// from wrapping.
uint64_t adam7_extent(uint32_t size, uint8_t start, uint8_t step) {
  return size > start ? (uint64_t(size) - start + step - 1) / step : 0;
}

// The exact length that the image data must inflate to. A picture of 8 x 8 with 8 bits a pixel
// takes 8 rows of 9 bytes, 72 in all; interlaced, its 64 pixels lie in 15 rows over seven passes,
// which makes 79.
uint64_t filtered_bytes(const PngHeader& header) {
  if (!header.interlaced) return pass_bytes(header.width, header.height, header.bits_per_pixel);
  uint64_t total = 0;
  for (const auto& pass : kAdam7)
    total += pass_bytes(adam7_extent(header.width, pass[0], pass[2]), adam7_extent(header.height, pass[1], pass[3]),
                        header.bits_per_pixel);
  return total;
}

// Each row of each pass begins with a filter type of 0 to 4.
bool filter_types_valid(const uint8_t* rows, const PngHeader& header) {
  // Steps through one pass by its row length and leaves the captured rows pointer at the start of
  // the next pass. The passes must therefore be visited in the same order as they are stored, and
  // empty ones must not move the pointer.
  auto pass_valid = [&](uint64_t width, uint64_t height) {
    if (width == 0 || height == 0) return true;
    const uint64_t row = 1 + (width * header.bits_per_pixel + 7) / 8;
    for (uint64_t y = 0; y < height; ++y, rows += row)
      if (*rows > 4) return false;
    return true;
  };
  if (!header.interlaced) return pass_valid(header.width, header.height);
  for (const auto& pass : kAdam7)
    if (!pass_valid(adam7_extent(header.width, pass[0], pass[2]), adam7_extent(header.height, pass[1], pass[3])))
      return false;
  return true;
}

const char* inflate_result_text(libdeflate_result result) {
  switch (result) {
    case LIBDEFLATE_BAD_DATA: return "its image data doesn't inflate";
    case LIBDEFLATE_SHORT_OUTPUT: return "its image data inflates to fewer bytes than its rows";
    case LIBDEFLATE_INSUFFICIENT_SPACE: return "its image data inflates to more bytes than its rows";
    default: return "its image data doesn't inflate";
  }
}

// Frees the decompressor on every return of inflate_rows. The allocation can fail, so the pointer
// is tested before use.
struct FreedDecompressor {
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  ~FreedDecompressor() { libdeflate_free_decompressor(decompressor); }
};

// The image data, inflated and checked. The chunks' data lies in the file: one IDAT
// is inflated in place, several are joined first.
std::optional<std::string> inflate_rows(const std::vector<std::span<const uint8_t>>& idats, const PngHeader& header) {
  std::vector<uint8_t> joined;
  // Needs at least one chunk; read_back_png turns away a file without image data before calling.
  std::span<const uint8_t> stream = idats.front();
  if (idats.size() > 1) {
    size_t size = 0;
    for (const auto& idat : idats) size += idat.size();
    joined.reserve(size);
    for (const auto& idat : idats) joined.insert(joined.end(), idat.begin(), idat.end());
    stream = joined;
  }
  const uint64_t expected = filtered_bytes(header);
  if (expected > SIZE_MAX / 2) return unread_text("its header describes more rows than memory holds");
  // Without exceptions here, a failed allocation is reported in the words for missing memory
  // below.
  std::unique_ptr<uint8_t[]> rows(new (std::nothrow) uint8_t[size_t(expected)]);
  FreedDecompressor freed;
  if (!rows || !freed.decompressor) return out_of_memory_text(kCompressing);
  size_t consumed = 0, produced = 0;
  // The buffer is exactly as long as the rows should be, so data that inflates to more fails with
  // LIBDEFLATE_INSUFFICIENT_SPACE instead of being cut off.
  const libdeflate_result result = libdeflate_zlib_decompress_ex(freed.decompressor, stream.data(), stream.size(),
                                                                 rows.get(), size_t(expected), &consumed, &produced);
  if (result != LIBDEFLATE_SUCCESS) return unread_text(inflate_result_text(result));
  // libdeflate reports success for a shorter output when it is asked for the produced size, so the
  // shortfall has to be found here.
  if (produced != expected) return unread_text(inflate_result_text(LIBDEFLATE_SHORT_OUTPUT));
  // The stream ends by its own marks, so bytes left over in the IDAT chunks don't make the
  // inflating fail and need their own test.
  if (consumed != stream.size()) return unread_text("its image data runs on past its stream's end");
  if (!filter_types_valid(rows.get(), header)) return unread_text("a row of its image data has no filter type");
  return std::nullopt;
}

// Takes a plain integer because the status comes out of another process's reply and may be a value
// outside libwebp's enum; those get the default text.
const char* webp_status_text(int32_t status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "libwebp's decoder: VP8_STATUS_OUT_OF_MEMORY";
    case VP8_STATUS_INVALID_PARAM: return "libwebp's decoder: VP8_STATUS_INVALID_PARAM";
    case VP8_STATUS_BITSTREAM_ERROR: return "libwebp's decoder: VP8_STATUS_BITSTREAM_ERROR";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "libwebp's decoder: VP8_STATUS_UNSUPPORTED_FEATURE";
    case VP8_STATUS_SUSPENDED: return "libwebp's decoder: VP8_STATUS_SUSPENDED";
    case VP8_STATUS_USER_ABORT: return "libwebp's decoder: VP8_STATUS_USER_ABORT";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "libwebp's decoder: VP8_STATUS_NOT_ENOUGH_DATA";
    default: return "libwebp's decoder failed";
  }
}

// Made on the first call and shared by all later ones. The language makes that first construction
// happen once, even when several threads call together.
HelperProgram& webp_reader_program() {
  static HelperProgram program{{kWebpReaderProgram, lumenfold_webp_reader_program, lumenfold_webp_reader_program_end,
                                true}};
  return program;
}

// The words of a reader's process that failed.
std::string reader_failure_text(const ChildFailure& failure) {
  // The meaning of failure.code depends on the kind: an errno for NotStarted and the default case,
  // a signal number for Signalled. Missing memory gets the common text, since it says nothing
  // about the file.
  switch (failure.kind) {
    case ChildFailureKind::NotStarted:
      if (failure.code == ENOMEM) return out_of_memory_text(kCompressing);
      if (failure.code == EAGAIN || failure.code == EMFILE)
        return unread_text(fmt::format("its reader couldn't be started ({}): the system would start no more "
                                       "processes or open no more files",
                                       os_error_text(failure.code)));
      return unread_text(fmt::format("its reader couldn't be started ({})", os_error_text(failure.code)));
    case ChildFailureKind::Signalled:
      return unread_text(fmt::format("its reader stopped on it ({}){}", signal_text(failure.code),
                                     failure.out_of_memory ? ", most likely for want of memory" : ""));
    case ChildFailureKind::Unwanted: return couldnt_text(kCompressing, "it was no longer wanted");
    default: return unread_text(fmt::format("its reader's answer was lost ({})", os_error_text(failure.code)));
  }
}

}  // namespace

std::string unread_text(std::string_view why) {
  return couldnt_text(kCompressing, fmt::format("the encoded file didn't read back ({})", why));
}

// Walks the chunks from the signature to IEND, checking each one's length and CRC, and only then
// inflates the collected image data. Nothing is returned for a file that passes, otherwise the
// reason as text.
std::optional<std::string> read_back_png(std::span<const uint8_t> png) {
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (png.size() < 8 || !std::equal(kSignature, kSignature + 8, png.begin()))
    return unread_text("it doesn't start as a PNG");
  std::optional<PngHeader> header;
  std::vector<std::span<const uint8_t>> idats;
  size_t at = 8;
  for (bool ended = false; !ended;) {
    // Twelve bytes are the least a chunk takes: length, type and CRC, four each. The position
    // never passes the file's end, because each length is checked before the step forward, so this
    // subtraction can't wrap.
    if (png.size() - at < 12) return unread_text("it ends before its last chunk");
    const uint32_t length = be32(&png[at]);
    // Compared by subtracting on the side already known to be large enough; adding to a length
    // near the 32-bit limit could overflow where size_t is that narrow.
    if (length > png.size() - at - 12) return unread_text("a chunk runs past its end");
    const uint8_t* type = &png[at + 4];
    const uint8_t* data = type + 4;
    // The CRC covers the type and the data but not the length field.
    if (libdeflate_crc32(0, type, 4 + size_t(length)) != be32(data + length))
      return unread_text(fmt::format("the CRC of its {} chunk doesn't match", std::string_view(
                                                                                  reinterpret_cast<const char*>(type), 4)));
    const std::string_view name(reinterpret_cast<const char*>(type), 4);
    // Only the first chunk can start at 8, so IHDR is required there. That is also why the header
    // can be dereferenced after the loop.
    if (at == 8) {
      if (name != "IHDR" || !(header = png_header(data, length))) return unread_text("its image header is not one");
    } else if (name == "IDAT") {
      // Empty IDAT chunks are legal and add nothing. If all are empty, the list stays empty and
      // the file is refused below.
      if (length > 0) idats.emplace_back(data, length);
    } else if (name == "IEND") {
      ended = true;
    }
    // A header chunk of 13 data bytes moves the position by 25, from 8 to 33.
    at += 12 + size_t(length);
  }
  if (at != png.size()) return unread_text("bytes follow its end");
  if (idats.empty()) return unread_text("it holds no image data");
  return inflate_rows(idats, *header);
}

namespace {

// A start ahead of the encode waits for no room: the running helper whose end it
// would wait for may be the very encoder whose file it is to read.
Result<StartedChild, ChildFailure> started_reader(ReaderProcess& process, const ReadBackReader& reader,
                                                  bool waits_for_room) {
  return start_helper(reader.program, {.takes_named = false, .waits_for_room = waits_for_room}, process.shared);
}

}  // namespace

void start_reader(ReaderProcess& process, const ReadBackReader& reader) {
  auto started = started_reader(process, reader, false);
  // A failed start isn't reported: the child stays unset, and finish_reader tries again, this time
  // willing to wait for room.
  if (started.ok()) process.child.emplace(std::move(started).value());
}

// Hands the file to the reader through shared memory, waits for its process to end and returns its
// reply. Everything must be written before finish_child_program is called, and the reply may be
// read only after the process has ended with kReadBackWritten.
Result<ReadBackReply, std::string> finish_reader(ReaderProcess& process, const ReadBackReader& reader,
                                                 std::span<const uint8_t> file,
                                                 const std::function<bool()>& still_wanted) {
  if (!process.child) {
    auto started = started_reader(process, reader, true);
    if (!started.ok()) return fail(reader_failure_text(started.error()));
    process.child.emplace(std::move(started).value());
  }
  const ChildMemoryFile& shared = *process.shared;
  ReadBackRequest request{};
  std::memcpy(request.magic, reader.magic, sizeof request.magic);
  // The request lies at offset 0, the file at kReadBackPage and the reply at an offset worked out
  // from the file's end. The reader learns the last two from the request.
  request.file_offset = kReadBackPage;
  request.file_bytes = file.size();
  request.reply_offset = read_back_round_to_page(request.file_offset + request.file_bytes);
  // A failed write is reported as a reader that couldn't be started, since the reader has had no
  // chance to judge the file.
  if (const int error = shared.write(file.data(), file.size(), request.file_offset))
    return fail(reader_failure_text({ChildFailureKind::NotStarted, error}));
  if (const int error = shared.write(&request, sizeof request, 0))
    return fail(reader_failure_text({ChildFailureKind::NotStarted, error}));
  auto ended = finish_child_program(*process.child, still_wanted);
  if (!ended.ok()) return fail(reader_failure_text(ended.error()));
  if (ended.value() != kReadBackWritten)
    return fail(unread_text(fmt::format("its reader's process ended with status {}", ended.value())));
  auto reply = read_helper_reply(shared, request.reply_offset, sizeof(ReadBackReply), sizeof(ReadBackReply));
  // A nonzero error means that reading the reply failed; otherwise the reply was there but had the
  // wrong size, which the next test reports.
  if (!reply.ok() && reply.error().error)
    return fail(reader_failure_text({ChildFailureKind::Lost, reply.error().error}));
  if (!reply.ok()) return fail(unread_text(fmt::format("its reader's reply of {} bytes is not one", reply.error().size)));
  ReadBackReply told{};
  // Copied rather than cast, because the reply is a run of bytes with no promise of the
  // structure's alignment.
  std::memcpy(&told, reply.value().data(), sizeof told);
  return told;
}

ReadBackReader webp_reader() { return {webp_reader_program(), kWebpReadBackMagic}; }

std::optional<std::string> read_back_webp(ReaderProcess& process, std::span<const uint8_t> webp, uint32_t width,
                                          uint32_t height, const std::function<bool()>& still_wanted) {
  auto told = finish_reader(process, webp_reader(), webp, still_wanted);
  if (!told.ok()) return told.error();
  // Tested before the general case, so that a decoder short of memory isn't reported as a damaged
  // file.
  if (told.value().status == VP8_STATUS_OUT_OF_MEMORY) return out_of_memory_text(kCompressing);
  if (told.value().status != VP8_STATUS_OK) return unread_text(webp_status_text(told.value().status));
  // A file can decode without error and still be the wrong picture, so its size is held against
  // what the encoder was given.
  if (told.value().width != width || told.value().height != height)
    return unread_text(fmt::format("it is a picture of {} x {}, not {} x {}", told.value().width,
                                   told.value().height, width, height));
  return std::nullopt;
}

}  // namespace lumenfold
