// GIF through giflib: the first frame on the logical screen, with its transparency.
#include "pipeline/decode/decode.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>

namespace lumenfold::decode {

namespace {

struct GifSource {
  std::span<const uint8_t> data;
  size_t pos = 0;
};

int gif_read_from_memory(GifFileType* gif, GifByteType* out, int length) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  size_t n = std::min<size_t>(size_t(std::max(length, 0)), src->data.size() - src->pos);
  std::memcpy(out, src->data.data() + src->pos, n);
  src->pos += n;
  return int(n);
}

std::string gif_error(int code) {
  const char* text = GifErrorString(code);
  return text ? text : "broken GIF";
}

// The transparent colour index a Graphic Control Extension names, or -1.
int gif_transparent_index(const GifByteType* block) {
  return block && block[0] >= 4 && (block[1] & 1) ? block[4] : -1;
}

// Reads past the remaining sub-blocks of an extension.
bool gif_skip_sub_blocks(GifFileType* gif, GifByteType* block) {
  while (block)
    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
  return true;
}

}  // namespace

Decoded decode_gif(std::span<const uint8_t> file, DecodeBudget& budget) {
  GifSource src{file};
  int error = 0;
  GifFileType* gif = DGifOpen(&src, gif_read_from_memory, &error);
  if (!gif) return fail(gif_error(error));
  struct Guard {
    GifFileType* gif;
    ~Guard() { DGifCloseFile(gif, nullptr); }
  } guard{gif};

  int transparent = -1;
  while (true) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return fail(gif_error(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) return fail("the GIF holds no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return fail(gif_error(gif->Error));
      if (code == GRAPHICS_EXT_FUNC_CODE) transparent = gif_transparent_index(block);
      if (!gif_skip_sub_blocks(gif, block)) return fail(gif_error(gif->Error));
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return fail(gif_error(gif->Error));
    break;
  }

  const GifImageDesc& frame = gif->Image;
  const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
  if (!map) return fail("the GIF has no colour table");
  uint32_t frame_w = uint32_t(std::max(frame.Width, 0));
  uint32_t frame_h = uint32_t(std::max(frame.Height, 0));
  uint32_t width = gif->SWidth > 0 ? uint32_t(gif->SWidth) : frame_w;
  uint32_t height = gif->SHeight > 0 ? uint32_t(gif->SHeight) : frame_h;
  int left = gif->SWidth > 0 ? frame.Left : 0;
  int top = gif->SHeight > 0 ? frame.Top : 0;
  if (width == 0 || height == 0) return fail("the GIF image is empty");
  // giflib allocates nothing from these sizes (its colour tables are at most 256
  // entries): the canvas and one row of frame indices are all. A frame far larger
  // than the canvas is refused like an image of its size, so that it cannot keep
  // the decoder busy for long with rows that are then cut away.
  if (exceeds_limit(frame_w, frame_h, 1)) return fail(kLimitDetail);
  if (auto taken = budget.take_image(width, height, 4); !taken.ok()) return fail(taken.error());
  if (auto taken = budget.take(frame_w); !taken.ok()) return fail(taken.error());

  Pixels out;
  out.width = width;
  out.height = height;
  out.has_alpha = true;  // GIF frames decode to RGBA: the canvas outside the frame is transparent
  out.rgba.assign(size_t(width) * height * 4, 0);

  std::vector<GifPixelType> line(frame_w);
  auto put_row = [&](uint32_t frame_row) {
    int64_t y = int64_t(top) + frame_row;
    if (y < 0 || y >= int64_t(height)) return;
    uint8_t* row = out.rgba.data() + size_t(y) * width * 4;
    for (uint32_t i = 0; i < frame_w; ++i) {
      int64_t x = int64_t(left) + i;
      if (x < 0 || x >= int64_t(width)) continue;
      uint8_t* px = row + size_t(x) * 4;
      int index = line[i];
      if (index == transparent) continue;
      if (index < map->ColorCount) {
        px[0] = map->Colors[index].Red;
        px[1] = map->Colors[index].Green;
        px[2] = map->Colors[index].Blue;
      } else {
        px[0] = px[1] = px[2] = 0;
      }
      px[3] = 255;
    }
  };
  auto read_row = [&](uint32_t frame_row) {
    if (DGifGetLine(gif, line.data(), int(frame_w)) == GIF_ERROR) return false;
    put_row(frame_row);
    return true;
  };

  if (frame.Interlace) {
    constexpr uint32_t kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (uint32_t r = kStart[pass]; r < frame_h; r += kStep[pass])
        if (!read_row(r)) return fail(gif_error(gif->Error));
  } else {
    for (uint32_t r = 0; r < frame_h; ++r)
      if (!read_row(r)) return fail(gif_error(gif->Error));
  }
  return out;
}

}  // namespace lumenfold::decode
