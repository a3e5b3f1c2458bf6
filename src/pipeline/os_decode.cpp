// HEIC and AVIF through libheif loaded at run time: the binding, the decode and the
// probe of which codecs really work.
#include "pipeline/os_decode.h"

#include <dlfcn.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "common/utf8.h"
#include "pipeline/decode/decode.h"
#include "pipeline/formats.h"

namespace lumenfold {
namespace {

#include "os_decode_samples.inc"

// The slice of libheif's C interface the decoder uses. Its structs are opaque
// here; its enums are passed as int; its error record is returned by value.
struct heif_context;
struct heif_image_handle;
struct heif_image;

// Returned by value across the library boundary, so the fields and their order have to match
// libheif's own record. Code 0 is success. The message belongs to the library and is copied into a
// string before the context that produced it is freed.
struct HeifError {
  int code;
  int subcode;
  const char* message;
};

constexpr int kColorspaceRgb = 1;
constexpr int kChromaInterleavedRgba = 11;
constexpr int kChannelInterleaved = 10;

using ContextAllocFn = heif_context* (*)();
using ContextFreeFn = void (*)(heif_context*);
using ReadFromMemoryFn = HeifError (*)(heif_context*, const void*, size_t, const void* options);
using PrimaryHandleFn = HeifError (*)(heif_context*, heif_image_handle**);
using HandleSizeFn = int (*)(const heif_image_handle*);
using DecodeImageFn = HeifError (*)(const heif_image_handle*, heif_image**, int colorspace, int chroma,
                                    const void* options);
using PlaneReadonlyFn = const uint8_t* (*)(const heif_image*, int channel, int* stride);
using ImageSizeFn = int (*)(const heif_image*, int channel);
using ImageReleaseFn = void (*)(const heif_image*);
using HandleReleaseFn = void (*)(const heif_image_handle*);

}  // namespace

// The functions found in one loaded library, with the handle they came from. A binding handed out
// by bind has every pointer set, so the decode calls them without checking; only the binding
// pointer itself can be null.
struct LibheifBinding {
  ContextAllocFn context_alloc;
  ContextFreeFn context_free;
  ReadFromMemoryFn read_from_memory_without_copy;
  PrimaryHandleFn get_primary_image_handle;
  HandleSizeFn handle_get_width;
  HandleSizeFn handle_get_height;
  DecodeImageFn decode_image;
  PlaneReadonlyFn get_plane_readonly;
  ImageSizeFn get_width;
  ImageSizeFn get_height;
  ImageReleaseFn image_release;
  HandleReleaseFn handle_release;
  void* library;
};

namespace {

// Fn is deduced from the slot, so the symbol is cast to whatever signature the field declares.
// Nothing checks that signature against the library: a wrong alias above would still compile and
// load.
template <typename Fn>
bool look_up(void* library, const char* name, Fn& slot) {
  slot = reinterpret_cast<Fn>(dlsym(library, name));
  return slot != nullptr;
}

// Takes over the caller's dlopen reference only on success. When a function is missing it returns
// null and leaves the reference with the caller, which closes it.
const LibheifBinding* bind(void* library) {
  LibheifBinding b{};
  b.library = library;
  bool complete = look_up(library, "heif_context_alloc", b.context_alloc) &&
                  look_up(library, "heif_context_free", b.context_free) &&
                  look_up(library, "heif_context_read_from_memory_without_copy", b.read_from_memory_without_copy) &&
                  look_up(library, "heif_context_get_primary_image_handle", b.get_primary_image_handle) &&
                  look_up(library, "heif_image_handle_get_width", b.handle_get_width) &&
                  look_up(library, "heif_image_handle_get_height", b.handle_get_height) &&
                  look_up(library, "heif_decode_image", b.decode_image) &&
                  look_up(library, "heif_image_get_plane_readonly", b.get_plane_readonly) &&
                  look_up(library, "heif_image_get_width", b.get_width) &&
                  look_up(library, "heif_image_get_height", b.get_height) &&
                  look_up(library, "heif_image_release", b.image_release) &&
                  look_up(library, "heif_image_handle_release", b.handle_release);
  if (!complete) return nullptr;

  // One binding per loaded library, kept for the life of the process like the library.
  static std::mutex mutex;
  // Allocated and never deleted, so bindings stay valid even for code that runs while statics are
  // destroyed at exit.
  static auto* bindings = new std::map<void*, std::unique_ptr<const LibheifBinding>>();
  std::lock_guard lock(mutex);
  // dlopen gives the same handle for a library that is already loaded, so opening it under two
  // names finds one entry and returns one binding.
  auto [it, inserted] = bindings->try_emplace(library);
  if (inserted) it->second = std::make_unique<const LibheifBinding>(b);
  else dlclose(library);  // already bound: drop the extra reference
  return it->second.get();
}

std::string heif_error_text(const HeifError& error) {
  return "libheif couldn't decode the image: " + utf8_lossy(error.message ? error.message : "");
}

// Releases what a decode acquired, in the order image, handle, context.
struct DecodeResources {
  const LibheifBinding* b;
  heif_context* context = nullptr;
  heif_image_handle* handle = nullptr;
  heif_image* image = nullptr;
  ~DecodeResources() {
    if (image) b->image_release(image);
    if (handle) b->handle_release(handle);
    if (context) b->context_free(context);
  }
};

// The refusal of a width x height image that does not fit the decode budget on this
// road: the decoded image is held twice, as libheif's RGBA and as the packed copy
// made here. (The planes libheif and its codec decode into come and go before; the
// binding has no way to count them.)
std::optional<std::string> heif_budget_refusal(int64_t width, int64_t height, const DecodeRoom& room) {
  // A new budget each time, so checking the declared size and later the decoded size doesn't count
  // the image twice over. For 4000 x 3000, each of the two takes asks for 12,000,000 pixels of 4
  // bytes, 48,000,000 bytes. Both sizes must be positive, since they are cast to unsigned.
  decode::DecodeBudget budget(room);
  auto taken = budget.take_image(uint64_t(width), uint64_t(height), 4);
  if (taken.ok()) taken = budget.take(uint64_t(width) * uint64_t(height), 4);
  if (taken.ok()) return std::nullopt;
  return "Couldn't decode image: " + taken.error();
}

// A null binding or any failed decode counts as false, so a probe never reports an error of its
// own.
bool decodes_8x8(const LibheifBinding* binding, std::span<const uint8_t> sample) {
  auto result = heif_decode(binding, sample);
  return result.ok() && result->width == 8 && result->height == 8;
}

}  // namespace

// Names are tried in order. A library that loads but lacks one of the functions is closed and the
// next name gets its turn; null means none was usable.
const LibheifBinding* open_libheif_binding(std::span<const char* const> names) {
  for (const char* name : names) {
    void* library = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
    if (!library) continue;
    if (const LibheifBinding* binding = bind(library)) return binding;
    dlclose(library);
  }
  return nullptr;
}

// Looked up once per process. A failed search is remembered too, so a library installed later is
// found only after a restart.
const LibheifBinding* libheif_binding() {
  static const LibheifBinding* const binding = [] {
    const char* const names[] = {"libheif.so.1", "libheif.so"};
    return open_libheif_binding(names);
  }();
  return binding;
}

Result<HeifImage> heif_decode(std::span<const uint8_t> file, const DecodeRoom& room) {
  return heif_decode(libheif_binding(), file, room);
}

Result<HeifImage> heif_decode(const LibheifBinding* b, std::span<const uint8_t> file, const DecodeRoom& room) {
  if (!b) return fail("libheif isn't installed.");
  // Declared before anything is acquired, so each return below releases just what was obtained so
  // far.
  DecodeResources r{b};
  r.context = b->context_alloc();
  if (!r.context) return fail("libheif couldn't start.");

  // The context reads straight from the caller's bytes, which therefore have to stay alive until
  // it is freed at the end of this function.
  HeifError error = b->read_from_memory_without_copy(r.context, file.data(), file.size(), nullptr);
  if (error.code != 0) return fail(heif_error_text(error));
  error = b->get_primary_image_handle(r.context, &r.handle);
  if (error.code != 0) return fail(heif_error_text(error));

  // Refuse oversized images from the header, before libheif allocates the planes.
  int64_t declared_w = b->handle_get_width(r.handle);
  int64_t declared_h = b->handle_get_height(r.handle);
  if (declared_w > 0 && declared_h > 0)
    if (auto refusal = heif_budget_refusal(declared_w, declared_h, room)) return fail(*refusal);

  error = b->decode_image(r.handle, &r.image, kColorspaceRgb, kChromaInterleavedRgba, nullptr);
  if (error.code != 0) return fail(heif_error_text(error));

  // The decoded picture is measured again because its size may differ from the declared one, and a
  // declared size that wasn't positive skipped the check above.
  int width = b->get_width(r.image, kChannelInterleaved);
  int height = b->get_height(r.image, kChannelInterleaved);
  int stride = 0;
  const uint8_t* plane = b->get_plane_readonly(r.image, kChannelInterleaved, &stride);
  if (width <= 0 || height <= 0 || !plane || int64_t(stride) < int64_t(width) * 4)
    return fail("libheif returned no pixels.");
  if (auto refusal = heif_budget_refusal(width, height, room)) return fail(*refusal);
  const uint64_t row_bytes = uint64_t(width) * 4;

  HeifImage out;
  out.width = uint32_t(width);
  out.height = uint32_t(height);
  out.pixels.resize(row_bytes * uint64_t(height));
  // Rows are copied one by one because the stride may include padding: at width 3 and stride 16,
  // 12 bytes are copied and 4 skipped.
  for (int y = 0; y < height; ++y)
    std::memcpy(out.pixels.data() + row_bytes * uint64_t(y), plane + int64_t(stride) * y, row_bytes);
  return out;
}

// Runs a real decode of each sample, because libheif can be present without a working codec for
// one of the formats.
HeifCapabilities probe_heif_decoders(const LibheifBinding* binding) {
  HeifCapabilities caps;
  caps.heic = decodes_8x8(binding, kHeicSample);
  caps.avif = decodes_8x8(binding, kAvifSample);
  return caps;
}

HeifCapabilities heif_capabilities() {
  static const HeifCapabilities caps = probe_heif_decoders(libheif_binding());
  return caps;
}

const HeifRoad& system_heif_road() {
  static const HeifRoad road{
      [] { return heif_capabilities(); },
      [](std::span<const uint8_t> file, const DecodeRoom& room) { return heif_decode(file, room); },
  };
  return road;
}

// The probe waits until capabilities are first asked for. The flag and the result are shared by
// every copy of the road, so copies used from several threads still probe once between them.
HeifRoad heif_road_for(const LibheifBinding* binding) {
  auto probed = std::make_shared<std::once_flag>();
  auto caps = std::make_shared<HeifCapabilities>();
  return HeifRoad{
      [binding, probed, caps] {
        std::call_once(*probed, [&] { *caps = probe_heif_decoders(binding); });
        return *caps;
      },
      [binding](std::span<const uint8_t> file, const DecodeRoom& room) { return heif_decode(binding, file, room); },
  };
}

}  // namespace lumenfold
