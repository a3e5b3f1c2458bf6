// Writes a small seed corpus per format family for the loader fuzzer:
//   loader_fuzz_seeds DIR   ->  DIR/png, DIR/jpeg, DIR/gif, DIR/webp, DIR/tiff, DIR/bmp
#include <tiffio.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "helpers/image_writers.h"

using namespace lumenfold::test_images;

namespace {

// Sample values wrap modulo 256: the last byte of gradient(9, 7, 3) is 128 + 48 + 100 = 276,
// stored as 20.
Bytes gradient(uint32_t w, uint32_t h, int channels) {
  Bytes out;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c) out.push_back(uint8_t(x * 16 + y * 8 + c * 50));
  return out;
}

void save(const std::filesystem::path& dir, const std::string& name, const Bytes& bytes) {
  // Opening a stream does not make directories, so the folder must exist first. The open
  // truncates, so a second run replaces the seeds.
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::filesystem::path root = argv[1];

  auto png = root / "png";
  save(png, "rgba.png", make_png({5, 3, 8, 6, gradient(5, 3, 4), {}, {}, {png_chunk("pHYs", phys_data(2835, 2835, 1))}}));
  // A 16-bit grey sample takes two bytes, which the gradient's two channels supply.
  save(png, "grey16.png", make_png({3, 2, 16, 0, gradient(3, 2, 2)}));
  // Four 2-bit indices fill one byte per row: 0x1B is 0, 1, 2, 3 and 0xE4 is 3, 2, 1, 0. The tRNS
  // bytes make colour 0 clear and colour 1 half opaque; colours 2 and 3 stay opaque.
  save(png, "palette.png", make_png({4, 2, 2, 3, {0x1B, 0xE4}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {0, 128}}));
  save(png, "grey_alpha.png", make_png({3, 3, 8, 4, gradient(3, 3, 2)}));

  auto jpeg = root / "jpeg";
  Bytes exif_tiff = make_tiff_structure(true, {{282, 5, 1, 38}, {283, 5, 1, 46}, {296, 3, 1, 2}},
                                        {44, 1, 0, 0, 1, 0, 0, 0, 44, 1, 0, 0, 1, 0, 0, 0}, 38);
  save(jpeg, "rgb.jpg", make_jpeg(9, 7, 3, gradient(9, 7, 3), true));
  save(jpeg, "grey_exif.jpg",
       make_jpeg(8, 8, 1, gradient(8, 8, 1), true, {jpeg_segment(0xE1, exif_payload(exif_tiff))}));
  save(jpeg, "cmyk.jpg", make_jpeg(4, 4, 4, gradient(4, 4, 4), false));

  auto gif = root / "gif";
  Bytes palette = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
  save(gif, "plain.gif", make_gif(4, 4, 0, 0, 4, 4, palette, gradient(4, 4, 1), -1));
  Bytes indices(6 * 9);
  for (size_t i = 0; i < indices.size(); ++i) indices[i] = uint8_t(i % 4);
  // Nine rows are enough to put rows in all four interlace passes.
  save(gif, "interlaced.gif", make_gif(8, 10, 1, 1, 6, 9, palette, indices, 2, true));

  auto webp = root / "webp";
  save(webp, "still.webp", make_webp(6, 5, gradient(6, 5, 4)));
  save(webp, "animated.webp", make_animated_webp(4, 4, gradient(4, 4, 4), Bytes(64, 200)));

  auto tiff = root / "tiff";
  save(tiff, "rgb.tif", make_tiff(5, 4, 3, PHOTOMETRIC_RGB, gradient(5, 4, 3), 0, 300));
  save(tiff, "rgba.tif", make_tiff(3, 3, 4, PHOTOMETRIC_RGB, gradient(3, 3, 4), 1));
  save(tiff, "grey.tif", make_tiff(4, 4, 1, PHOTOMETRIC_MINISWHITE, gradient(4, 4, 1)));
  save(tiff, "cmyk.tif", make_tiff(4, 4, 4, PHOTOMETRIC_SEPARATED, gradient(4, 4, 4)));

  auto bmp = root / "bmp";
  // Two 24-bit pixels take 6 bytes, and BMP rows are padded to a multiple of 4, hence the two
  // zeros.
  save(bmp, "rgb24.bmp", make_bmp({2, 2, 24, 0, 40, {}, {}, {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0}, 2835, 2835}));
  // RLE8: 3, 1 is a run of three pixels of colour 1; 0, 0 ends the row; 0, 3 announces the literal
  // indices 0, 1, 1 and a pad byte; 0, 1 ends the bitmap.
  save(bmp, "pal8_rle.bmp", make_bmp({4, 2, 8, 1, 40, {}, {0, 0, 255, 0, 0, 255, 0, 0}, {3, 1, 0, 0, 0, 3, 0, 1, 1, 0, 0, 1}}));
  save(bmp, "pal4_rle.bmp", make_bmp({4, 1, 4, 2, 40, {}, {0, 0, 255, 0, 0, 255, 0, 0}, {4, 0x10, 0, 1}}));
  // The negative height means the top row comes first.
  save(bmp, "argb32.bmp", make_bmp({1, -2, 32, 3, 124, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, {}, {1, 2, 3, 4, 5, 6, 7, 8}}));
  save(bmp, "rgb16.bmp", make_bmp({2, 1, 16, 0, 40, {}, {}, {0xFF, 0x7F, 0x1F, 0x00}}));
  // Nine 1-bit pixels spill into a second byte, and the row is padded to four.
  save(bmp, "mono.bmp", make_bmp({9, 1, 1, 0, 40, {}, {0, 0, 0, 0, 255, 255, 255, 0}, {0xAA, 0x80, 0, 0}}));
  return 0;
}
