// PNG through libpng's classic interface: palette, tRNS and grey expanded, 16-bit
// samples scaled, no gamma or ICC. Every allocation libpng makes draws on the
// decode budget, so its row buffers and chunk data count with the pixels.
#include "pipeline/decode/decode.h"

#include <png.h>

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/job_failure.h"

namespace lumenfold::decode {

namespace {

// The widest (or tallest) image within the limit is one pixel high at 4 bytes.
constexpr uint64_t kLargestSide = kDecodeLimitBytes / 4;
// One ancillary chunk (an ICC profile, a text, EXIF) held whole, and how many of
// them libpng keeps: together no more than the limit.
constexpr uint64_t kLargestChunk = kDecodeLimitBytes / 64;
constexpr uint32_t kMostCachedChunks = uint32_t(kDecodeLimitBytes / kLargestChunk);

struct PngSource {
  const uint8_t* data;
  size_t size;
  size_t pos;
  char message[200];
  DecodeBudget* budget;
  bool starved = false;  // an allocation failed: the message is libpng's word for that
};

void png_read_from_memory(png_structp png, png_bytep out, size_t length) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (length > src->size - src->pos) png_error(png, "unexpected end of file");
  std::memcpy(out, src->data + src->pos, length);
  src->pos += length;
}

void png_record_error(png_structp png, png_const_charp message) {
  auto* src = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(src->message, sizeof src->message, "%s", message);
  png_longjmp(png, 1);
}

void png_ignore_warning(png_structp, png_const_charp) {}

// libpng's allocations, each led by its size so that freeing gives it back.
constexpr size_t kSizeLead = alignof(std::max_align_t);

png_voidp png_budget_malloc(png_structp png, png_alloc_size_t size) {
  auto* src = static_cast<PngSource*>(png_get_mem_ptr(png));
  DecodeBudget* budget = src->budget;
  if (size > SIZE_MAX - kSizeLead || !budget->try_take(size + kSizeLead)) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size + kSizeLead));
  if (!block) {
    budget->give_back(size + kSizeLead);
    src->starved = true;
    return nullptr;
  }
  std::memcpy(block, &size, sizeof size);
  return block + kSizeLead;
}

void png_budget_free(png_structp png, png_voidp memory) {
  if (!memory) return;
  unsigned char* block = static_cast<unsigned char*>(memory) - kSizeLead;
  png_alloc_size_t size;
  std::memcpy(&size, block, sizeof size);
  static_cast<PngSource*>(png_get_mem_ptr(png))->budget->give_back(size + kSizeLead);
  std::free(block);
}

// Bytes per pixel in the file's own layout (palette counted as the RGB it expands to).
uint32_t png_native_bytes_per_pixel(int bit_depth, int color_type, bool trns) {
  bool grey = (color_type & PNG_COLOR_MASK_COLOR) == 0;
  bool alpha = (color_type & PNG_COLOR_MASK_ALPHA) != 0 || trns;
  return ((grey ? 1 : 3) + (alpha ? 1 : 0)) * (bit_depth == 16 ? 2 : 1);
}

// Whether the IHDR, which a PNG must hold first, states a size beyond the limit:
// read from the bytes before libpng starts, so that no such file reaches it.
bool png_ihdr_exceeds_limit(std::span<const uint8_t> file) {
  if (file.size() < 26 || std::memcmp(file.data() + 12, "IHDR", 4) != 0) return false;
  auto be32 = [&](size_t at) {
    return uint32_t(file[at]) << 24 | uint32_t(file[at + 1]) << 16 | uint32_t(file[at + 2]) << 8 | file[at + 3];
  };
  return exceeds_limit(be32(16), be32(20), png_native_bytes_per_pixel(file[24], file[25], false));
}

struct PngHeader {
  uint32_t width;
  uint32_t height;
  bool has_alpha;
  uint32_t native_bytes_per_pixel;
  int passes;
  size_t row_bytes;
};

// The libpng calls live in functions without C++ locals, so a longjmp skips no destructor.
bool png_read_header(png_structp png, png_infop info, PngHeader* header) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  header->width = png_get_image_width(png, info);
  header->height = png_get_image_height(png, info);
  int color_type = png_get_color_type(png, info);
  bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  header->has_alpha = (color_type & PNG_COLOR_MASK_ALPHA) != 0 || trns;
  header->native_bytes_per_pixel = png_native_bytes_per_pixel(png_get_bit_depth(png, info), color_type, trns);
  return true;
}

// Sets up the conversion to 8-bit RGBA; libpng allocates its row buffers here.
bool png_start_rows(png_structp png, png_infop info, PngHeader* header) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  header->passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  header->row_bytes = png_get_rowbytes(png, info);
  return true;
}

// Row by row (each pass of an interlaced image over every row), as png_read_image
// does, without its table of row pointers.
bool png_read_rows(png_structp png, const PngHeader* header, uint8_t* pixels) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (int pass = 0; pass < header->passes; ++pass)
    for (uint32_t y = 0; y < header->height; ++y) png_read_row(png, pixels + size_t(y) * header->row_bytes, nullptr);
  return true;
}

}  // namespace

Decoded decode_png(std::span<const uint8_t> file, DecodeBudget& budget) {
  if (png_ihdr_exceeds_limit(file)) return fail(kLimitDetail);

  PngSource src{file.data(), file.size(), 0, "broken PNG", &budget};
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &src, png_record_error, png_ignore_warning,
                                             &src, png_budget_malloc, png_budget_free);
  if (!png) return fail(src.starved ? std::string(kRanOutOfMemory) : std::string("libpng couldn't start"));
  png_infop info = png_create_info_struct(png);
  struct Guard {
    png_structp* png;
    png_infop* info;
    ~Guard() { png_destroy_read_struct(png, info, nullptr); }
  } guard{&png, &info};
  if (!info) return fail(src.starved ? std::string(kRanOutOfMemory) : std::string("libpng couldn't start"));
  auto failure = [&] {
    if (budget.refused()) return fail(budget.limit_detail());
    return fail(src.starved ? std::string(kRanOutOfMemory) : std::string(src.message));
  };

  png_set_read_fn(png, &src, png_read_from_memory);
  png_set_user_limits(png, uint32_t(kLargestSide), uint32_t(kLargestSide));
  png_set_chunk_malloc_max(png, kLargestChunk);
  png_set_chunk_cache_max(png, kMostCachedChunks);

  PngHeader header{};
  if (!png_read_header(png, info, &header)) return failure();
  if (auto taken = budget.take_image(header.width, header.height, header.native_bytes_per_pixel); !taken.ok())
    return fail(taken.error());
  if (!png_start_rows(png, info, &header)) return failure();
  if (header.row_bytes != size_t(header.width) * 4) return fail("unexpected PNG row layout");

  Pixels out;
  out.width = header.width;
  out.height = header.height;
  out.has_alpha = header.has_alpha;
  out.rgba.resize(size_t(header.width) * header.height * 4);
  if (!png_read_rows(png, &header, out.rgba.data())) return failure();
  return out;
}

}  // namespace lumenfold::decode
