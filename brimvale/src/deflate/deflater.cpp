// The DEFLATE back ends (libdeflate and Zopfli) writing zlib streams, with the
// per-thread compressors and libdeflate's huge-page allocator.
#include "deflate/deflater.h"

#include <libdeflate.h>
#include <pthread.h>
#include <sys/mman.h>
#include <zopfli/deflate.h>
#include <zopfli/util.h>
#include <zopfli/zopfli.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <tbb/parallel_for.h>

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

// libdeflate's memory: blocks of 2 MiB or more (the strong levels' match-finder
// tables, about 7 MiB) are mapped on huge pages, so that a thread's first strong
// compression does not fault them in 4 KiB at a time. Every block starts with its
// mapped length (0 for a heap block), so that freeing knows which it was.
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kBlockHeader = 32;  // keeps the caller's data 16-byte aligned

void* deflate_malloc(size_t size) {
  if (size > SIZE_MAX - kBlockHeader - 2 * kHugePage) return nullptr;
  const size_t wanted = size + kBlockHeader;
  if (wanted < kHugePage) {
    auto* block = static_cast<uint8_t*>(std::malloc(wanted));
    if (!block) return nullptr;
    *reinterpret_cast<size_t*>(block) = 0;
    return block + kBlockHeader;
  }
  const size_t length = (wanted + kHugePage - 1) / kHugePage * kHugePage;
  void* mapped = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) munmap(mapped, aligned - start);
  if (const size_t tail = start + kHugePage - aligned; tail > 0) munmap(reinterpret_cast<void*>(aligned + length), tail);
  madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);  // a hint only
  auto* block = reinterpret_cast<uint8_t*>(aligned);
  *reinterpret_cast<size_t*>(block) = length;
  return block + kBlockHeader;
}

void deflate_free(void* memory) {
  if (!memory) return;
  uint8_t* block = static_cast<uint8_t*>(memory) - kBlockHeader;
  const size_t length = *reinterpret_cast<size_t*>(block);
  if (length == 0) std::free(block);
  else munmap(block, length);
}

// Installed before main, when no compressor or decompressor can exist yet.
const bool allocator_installed = [] {
  libdeflate_set_memory_allocator(deflate_malloc, deflate_free);
  return true;
}();

std::atomic<uint64_t> strong_kept{0};

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// A thread's strong compressor, counted while it is kept.
struct StrongDeleter {
  void operator()(libdeflate_compressor* c) const {
    libdeflate_free_compressor(c);
    strong_kept.fetch_sub(1);
  }
};

// What one thread keeps between compressions: its compressors and an output
// buffer. The strong levels' compressors hold about 7 MiB of match-finder tables
// each, and fresh memory is paid for in page faults on every compression; a
// compressor's output depends only on its input and level, so reusing one changes
// no byte. One strong compressor is kept (a run uses one strong level), and the
// buffer only up to a size that a preview needs.
struct ThreadDeflater {
  static constexpr uint8_t kFirstStrongLevel = 10;
  static constexpr size_t kKeptBuffer = size_t{16} << 20;

  std::array<std::unique_ptr<libdeflate_compressor, CompressorDeleter>, kFirstStrongLevel> light;
  std::unique_ptr<libdeflate_compressor, StrongDeleter> strong;
  uint8_t strong_level = 0;
  std::unique_ptr<uint8_t[]> buffer;
  size_t buffer_size = 0;

  libdeflate_compressor* compressor(uint8_t level) {
    if (level < kFirstStrongLevel) return made(light[level], level);
    if (strong_level != level) {
      strong.reset();
      strong_level = level;
    }
    if (!strong) {
      made(strong, level);
      strong_kept.fetch_add(1);
    }
    return strong.get();
  }
  template <class Kept>
  static libdeflate_compressor* made(Kept& kept, uint8_t level) {
    if (!kept) kept.reset(libdeflate_alloc_compressor(level));
    if (!kept) throw std::bad_alloc();
    return kept.get();
  }
  uint8_t* output(size_t size) {
    if (size > buffer_size) {
      buffer.reset(new uint8_t[size]);
      buffer_size = size;
    }
    return buffer.get();
  }
  // Called once the stream has been used: a very large buffer is not kept.
  void release_large_buffer() {
    if (buffer_size > kKeptBuffer) {
      buffer.reset();
      buffer_size = 0;
    }
  }
  void release_all() {
    for (auto& c : light) c.reset();
    strong.reset();
    strong_level = 0;
    buffer.reset();
    buffer_size = 0;
  }
  // Held while the thread compresses and uses the stream; release_kept_deflaters
  // frees only what no thread holds.
  std::mutex in_use;
};

// Every thread's deflater, for release_kept_deflaters; never destroyed, as threads
// may end after the program's statics. Made in storage of its own, so that its first
// use allocates nothing: release_kept_deflaters can't fail, even in a process that
// never compressed.
struct DeflaterRegistry {
  std::mutex mutex;
  std::vector<ThreadDeflater*> all;
};
DeflaterRegistry& registry() {
  alignas(DeflaterRegistry) static unsigned char storage[sizeof(DeflaterRegistry)];
  static DeflaterRegistry* made = new (storage) DeflaterRegistry;
  return *made;
}
std::mutex& deflaters_mutex() { return registry().mutex; }
std::vector<ThreadDeflater*>& deflaters() { return registry().all; }

// Each thread's deflater lives under a key, deleted as the thread ends. Not a
// thread_local object: glibc registers such an object's destructor at its first use
// with an allocation, and ends the process when that allocation fails.
pthread_key_t deflater_key;
const bool deflater_key_made = pthread_key_create(&deflater_key, [](void* kept) {
  auto* deflater = static_cast<ThreadDeflater*>(kept);
  {
    std::lock_guard lock(deflaters_mutex());
    auto& all = deflaters();
    all.erase(std::find(all.begin(), all.end(), deflater));
  }
  delete deflater;
}) == 0;

// The calling thread's deflater, made at its first use, held while the caller uses
// it; std::bad_alloc without memory for it.
struct DeflaterUse {
  ThreadDeflater& deflater;
  std::lock_guard<std::mutex> held{deflater.in_use};
};

ThreadDeflater& thread_deflater() {
  if (!deflater_key_made) throw std::bad_alloc();
  if (auto* kept = static_cast<ThreadDeflater*>(pthread_getspecific(deflater_key))) return *kept;
  auto made = std::make_unique<ThreadDeflater>();
  {
    std::lock_guard lock(deflaters_mutex());
    deflaters().push_back(made.get());
  }
  if (pthread_setspecific(deflater_key, made.get()) != 0) {
    std::lock_guard lock(deflaters_mutex());
    deflaters().pop_back();
    throw std::bad_alloc();
  }
  return *made.release();
}

// Compresses into the thread's output buffer; the stream stays there until the
// caller has used it and called release_large_buffer.
Result<std::pair<const uint8_t*, size_t>> deflate_libdeflate_in_place(ThreadDeflater& deflater, uint8_t level,
                                                                       const uint8_t* data, size_t size,
                                                                       std::optional<uint64_t> limit) {
  if (level > 12) std::abort();
  libdeflate_compressor* c = deflater.compressor(level);
  const size_t bound = libdeflate_zlib_compress_bound(c, size);
  // libdeflate before 1.19 refuses some results that would fit a buffer of exactly
  // the limit, so it gets a few spare bytes and the limit is checked here; the
  // outcome then does not depend on how close the limit is.
  size_t room = bound;
  if (limit) room = static_cast<size_t>(std::min<uint64_t>(*limit + 16, bound));
  uint8_t* buffer = deflater.output(std::max<size_t>(room, 1));
  size_t len = libdeflate_zlib_compress(c, data, size, buffer, room);
  if (len == 0 || (limit && len > *limit)) return too_long(limit ? *limit : room);
  return std::pair<const uint8_t*, size_t>(buffer, len);
}

Result<std::vector<uint8_t>> deflate_libdeflate(uint8_t level, const uint8_t* data, size_t size,
                                                std::optional<uint64_t> limit) {
  DeflaterUse use{thread_deflater()};
  auto stream = deflate_libdeflate_in_place(use.deflater, level, data, size, limit);
  std::vector<uint8_t> out;
  if (stream.ok()) out.assign(stream.value().first, stream.value().first + stream.value().second);
  use.deflater.release_large_buffer();
  if (!stream.ok()) return stream.error();
  return out;
}

// Appends DEFLATE bit streams one after another, bits least significant first.
class BitAppender {
 public:
  explicit BitAppender(std::vector<uint8_t>& out) : out_(out) {}
  // `bp` is the bit position in the stream's last byte as Zopfli leaves it (0: full).
  void append(const uint8_t* bytes, size_t size, unsigned bp) {
    const uint64_t bits = uint64_t(size) * 8 - (bp ? 8 - bp : 0);
    for (uint64_t done = 0; done < bits; done += 8) {
      unsigned count = static_cast<unsigned>(std::min<uint64_t>(8, bits - done));
      put(bytes[done / 8], count);
    }
  }

 private:
  void put(uint8_t value, unsigned count) {
    value = static_cast<uint8_t>(value & ((1u << count) - 1));
    if (used_ == 0) {
      out_.push_back(value);
    } else {
      out_.back() = static_cast<uint8_t>(out_.back() | (value << used_));
      const unsigned free = 8 - used_;
      if (count > free) out_.push_back(static_cast<uint8_t>(value >> free));
    }
    used_ = (used_ + count) % 8;
  }

  std::vector<uint8_t>& out_;
  unsigned used_ = 0;  // bits used in the last byte; 0 when it is full or there is none
};

// Zopfli's cost grows with the input and it runs on one thread, so the data is
// cut into fixed slices compressed side by side, each still matching against the
// bytes before it; the slices' streams are joined into one. The slice size is
// fixed, so the result does not depend on the number of threads.
constexpr size_t kZopfliSlice = 128 * 1024;

Result<std::vector<uint8_t>> deflate_zopfli(const DeflateMethod& method, const uint8_t* data, size_t size,
                                            std::optional<uint64_t> limit) {
  // Zopfli 1.0.3 has no stall limit; it always runs all iterations, which is what
  // the unlimited stall limit asks for.
  const int iterations = static_cast<int>(std::clamp<uint64_t>(method.iterations, 1, INT_MAX));
  const ZopfliSliceCompressor compress = method.slices ? method.slices : compress_zopfli_slice;
  const size_t slices = size == 0 ? 1 : (size + kZopfliSlice - 1) / kZopfliSlice;
  std::vector<std::optional<ZopfliSliceStream>> parts(slices);
  tbb::parallel_for(size_t{0}, slices, [&](size_t i) {
    const size_t begin = i * kZopfliSlice, end = std::min(size, begin + kZopfliSlice);
    const size_t window = std::min<size_t>(begin, ZOPFLI_WINDOW_SIZE);
    const ZopfliSlice slice{data + begin - window, window,          end - begin,
                            i + 1 == slices,      iterations,      int(method.max_block_splits),
                            method.slices_context};
    auto stream = compress(slice);
    if (!stream.ok()) throw SliceFailure{stream.error()};
    parts[i] = std::move(stream.value());
  });

  // A loop cancelled with its run (the trial lost, the run failed) leaves slices
  // uncompressed.
  for (const auto& part : parts)
    if (!part) return PngOptimizeError::other("Failed to compress in zopfli");
  std::vector<uint8_t> out;
  out.reserve(std::max<size_t>(size, 2));
  out.push_back(0x78);
  out.push_back(0xDA);
  {
    BitAppender appender(out);
    for (auto& part : parts) {
      appender.append(part->bytes.data(), part->bytes.size(), part->last_bits);
      part.reset();
    }
  }
  append_be32(out, libdeflate_adler32(1, data, size));
  out.shrink_to_fit();
  if (limit && out.size() > *limit) return too_long(*limit);
  return out;
}

}  // namespace

uint64_t strong_compressors_kept() { return strong_kept.load(); }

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

Result<std::vector<uint8_t>> deflate_smallest(const DeflateMethod& method, std::vector<uint8_t>&& data,
                                              std::optional<uint64_t> limit) {
  if (method.kind == DeflateMethod::Kind::Zopfli) {
    auto stream = deflate_smallest(method, data.data(), data.size(), limit);
    std::vector<uint8_t>().swap(data);
    return stream;
  }
  DeflaterUse use{thread_deflater()};
  auto stream = deflate_libdeflate_in_place(use.deflater, method.level, data.data(), data.size(), limit);
  std::vector<uint8_t>().swap(data);
  std::vector<uint8_t> out;
  if (stream.ok()) out.assign(stream.value().first, stream.value().first + stream.value().second);
  use.deflater.release_large_buffer();
  if (!stream.ok()) return stream.error();
  return out;
}

Result<uint64_t> deflate_smallest_length(const DeflateMethod& method, const uint8_t* data, size_t size,
                                         std::optional<uint64_t> limit) {
  if (method.kind == DeflateMethod::Kind::Libdeflate) {
    DeflaterUse use{thread_deflater()};
    auto stream = deflate_libdeflate_in_place(use.deflater, method.level, data, size, limit);
    use.deflater.release_large_buffer();
    if (!stream.ok()) return stream.error();
    return uint64_t(stream.value().second);
  }
  auto stream = deflate_smallest(method, data, size, limit);
  if (!stream.ok()) return stream.error();
  return uint64_t(stream.value().size());
}

Result<std::vector<uint8_t>> make_iccp_chunk(const std::vector<uint8_t>& profile, const DeflateMethod& method,
                                             uint64_t limit) {
  auto compressed = deflate_with(method, profile.data(), profile.size(), limit);
  if (!compressed.ok()) return compressed.error();
  std::vector<uint8_t> out{'i', 'c', 'c', 0, 0};
  out.insert(out.end(), compressed.value().begin(), compressed.value().end());
  return out;
}

void release_kept_deflaters() noexcept {
  std::lock_guard lock(deflaters_mutex());
  for (ThreadDeflater* deflater : deflaters()) {
    std::unique_lock use(deflater->in_use, std::try_to_lock);
    if (use.owns_lock()) deflater->release_all();
  }
}

}  // namespace brimvale
