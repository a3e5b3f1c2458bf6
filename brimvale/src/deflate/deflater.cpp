#include "deflate/deflater.h"

#include <libdeflate.h>
#include <zopfli/deflate.h>
#include <zopfli/zopfli.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace brimvale {
namespace {

PngOptimizeError too_long(uint64_t limit) {
  PngOptimizeError e;
  e.kind = PngOptimizeError::Kind::DeflatedDataTooLong;
  e.size = limit;
  return e;
}

void append_be32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v >> 24));
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

Result<std::vector<uint8_t>> deflate_libdeflate(uint8_t level, const uint8_t* data, size_t size,
                                                std::optional<uint64_t> limit) {
  if (level > 12) std::abort();
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> c(libdeflate_alloc_compressor(level));
  if (!c) {
    std::fputs("libdeflate_alloc_compressor returned NULL: out of memory\n", stderr);
    std::abort();
  }
  const size_t bound = libdeflate_zlib_compress_bound(c.get(), size);
  // libdeflate before 1.19 refuses some results that would fit a buffer of exactly
  // the limit, so it gets a few spare bytes and the limit is checked here; the
  // outcome then does not depend on how close the limit is.
  size_t room = bound;
  if (limit) room = static_cast<size_t>(std::min<uint64_t>(*limit + 16, bound));
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[std::max<size_t>(room, 1)]);
  size_t len = libdeflate_zlib_compress(c.get(), data, size, buffer.get(), room);
  if (len == 0 || (limit && len > *limit)) return too_long(limit ? *limit : room);
  return std::vector<uint8_t>(buffer.get(), buffer.get() + len);
}

Result<std::vector<uint8_t>> deflate_zopfli(const DeflateMethod& method, const uint8_t* data, size_t size,
                                            std::optional<uint64_t> limit) {
  // Zopfli 1.0.3 has no stall limit; it always runs all iterations, which is what
  // the unlimited stall limit asks for.
  ZopfliOptions options;
  ZopfliInitOptions(&options);
  options.numiterations = static_cast<int>(std::clamp<uint64_t>(method.iterations, 1, INT_MAX));
  options.blocksplittingmax = method.max_block_splits;

  std::vector<uint8_t> out;
  out.reserve(std::max<size_t>(size, 2));
  out.push_back(0x78);
  out.push_back(0xDA);
  unsigned char bp = 0;
  unsigned char* deflated = nullptr;
  size_t deflated_size = 0;
  ZopfliDeflate(&options, 2, 1, data, size, &bp, &deflated, &deflated_size);
  if (!deflated && size > 0) return PngOptimizeError::other("Failed to compress in zopfli");
  out.insert(out.end(), deflated, deflated + deflated_size);
  std::free(deflated);
  append_be32(out, libdeflate_adler32(1, data, size));
  out.shrink_to_fit();
  if (limit && out.size() > *limit) return too_long(*limit);
  return out;
}

}  // namespace

Result<std::vector<uint8_t>> deflate_with(const DeflateMethod& method, const uint8_t* data, size_t size,
                                          std::optional<uint64_t> limit) {
  if (method.kind == DeflateMethod::Kind::Libdeflate) return deflate_libdeflate(method.level, data, size, limit);
  return deflate_zopfli(method, data, size, limit);
}

Result<std::vector<uint8_t>> deflate_smallest(const DeflateMethod& method, const uint8_t* data, size_t size,
                                              std::optional<uint64_t> limit) {
  if (method.kind != DeflateMethod::Kind::Zopfli) return deflate_with(method, data, size, limit);
  auto fallback = deflate_libdeflate(12, data, size, limit);
  auto zopfli = deflate_zopfli(method, data, size, limit);
  if (!zopfli.ok()) return fallback;
  if (fallback.ok() && fallback.value().size() < zopfli.value().size()) return fallback;
  return zopfli;
}

Result<std::vector<uint8_t>> make_iccp_chunk(const std::vector<uint8_t>& profile, const DeflateMethod& method,
                                             uint64_t limit) {
  auto compressed = deflate_with(method, profile.data(), profile.size(), limit);
  if (!compressed.ok()) return compressed.error();
  std::vector<uint8_t> out{'i', 'c', 'c', 0, 0};
  out.insert(out.end(), compressed.value().begin(), compressed.value().end());
  return out;
}

}  // namespace brimvale
