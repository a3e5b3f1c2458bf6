// The helper programs the shipped program carries (lumenfold_helpers, which this
// executable links as the shipped program does) hold no test actions: with every
// seam set, they still do their work, and the files are those made without one.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pipeline/encoders.h"
#include "pipeline/zopfli_apart.h"

namespace lumenfold {
namespace {

std::vector<uint8_t> picture(uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgba;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      rgba.insert(rgba.end(), {uint8_t(x * 13), uint8_t(y * 7), uint8_t((x ^ y) * 5), uint8_t(x < 3 ? 0 : 255)});
  return rgba;
}

TEST(ShippedHelpers, TheAvifEncoderIgnoresEveryAction) {
  const std::vector<uint8_t> rgba = picture(16, 16);
  const auto plain = encode_avif(std::span<const uint8_t>(rgba), 16, 16, 80, Compression::Fast);
  ASSERT_TRUE(plain.ok()) << plain.error();
  // Stop last: were it done, the encode would wait for good.
  for (const AvifEncoderAction action : {AvifEncoderAction::Abort, AvifEncoderAction::Crash, AvifEncoderAction::Kill,
                                         AvifEncoderAction::UnknownOption, AvifEncoderAction::Stop}) {
    SCOPED_TRACE(int(action));
    set_avif_encode_seams({.action = action});
    const auto out = encode_avif(std::span<const uint8_t>(rgba), 16, 16, 80, Compression::Fast);
    set_avif_encode_seams({});
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out.value(), plain.value());
  }
}

TEST(ShippedHelpers, TheZopfliCompressorIgnoresACrash) {
  const std::vector<uint8_t> rgba = picture(24, 16);
  const auto plain = encode_png(24, 16, std::span<const uint8_t>(rgba), Compression::Best);
  ASSERT_TRUE(plain.ok());
  set_zopfli_compressor_action(ZopfliCompressorAction::Crash);
  const auto out = encode_png(24, 16, std::span<const uint8_t>(rgba), Compression::Best);
  set_zopfli_compressor_action(ZopfliCompressorAction::Compress);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out.value(), plain.value());
}

}  // namespace
}  // namespace lumenfold
