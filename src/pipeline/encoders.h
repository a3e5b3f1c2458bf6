// The encoders of the pipeline's three output formats: lossless PNG through the
// optimizer, WebP and AVIF.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <brimvale/brimvale.h>

#include "common/child_process.h"
#include "pipeline/avif_request.h"
#include "pipeline/helper_action.h"
#include "common/result.h"
#include "config/test_overrides.h"
#include "pipeline/settings.h"

namespace lumenfold {

// The optimizer's preset for the effort ("fast" 1, "better" 3, "best" 5 with Zopfli),
// keeping only the safe extra chunks and letting it clean fully transparent pixels.
brimvale::PngOptimizeOptions png_options(Compression compression);

// Lossless PNG through the optimizer; fully transparent pixels are zeroed first.
// The pixels given by value are zeroed in place and handed to the optimizer; the
// span is copied first.
// `memory_limit` bounds what the optimizer holds at once (see PngOptimizeOptions).
// At the best compression, each Zopfli slice's compressor asks `still_wanted`
// (empty: always) before it starts and now and then while it runs; once it says
// no, the compressor is killed at once and the encode fails.
Result<std::vector<uint8_t>> encode_png(uint32_t width, uint32_t height, std::vector<uint8_t> rgba,
                                        Compression compression, std::optional<uint64_t> memory_limit = std::nullopt,
                                        const std::function<bool()>& still_wanted = {});
Result<std::vector<uint8_t>> encode_png(uint32_t width, uint32_t height, std::span<const uint8_t> rgba,
                                        Compression compression, std::optional<uint64_t> memory_limit = std::nullopt,
                                        const std::function<bool()>& still_wanted = {});

// An indexed PNG of one palette index per pixel through the optimizer.
Result<std::vector<uint8_t>> encode_indexed_png(uint32_t width, uint32_t height,
                                                std::span<const std::array<uint8_t, 4>> palette,
                                                std::vector<uint8_t> indices, Compression compression,
                                                std::optional<uint64_t> memory_limit = std::nullopt,
                                                const std::function<bool()>& still_wanted = {});

// WebP through libwebp, lossless or lossy at `quality`; fully transparent pixels are
// zeroed first, in place, and the pixels are freed once libwebp has its own copy.
Result<std::vector<uint8_t>> encode_webp(std::vector<uint8_t> rgba, uint32_t width, uint32_t height,
                                         bool lossless, uint8_t quality, Compression compression);
Result<std::vector<uint8_t>> encode_webp(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                         bool lossless, uint8_t quality, Compression compression);

// AVIF through libavif and aom, without taking the encoder lock (the caller holds it).
// The pixels are zeroed where transparent, in place, converted to YUV planes in a
// memory file, strips side by side on the data-parallel pool, and freed. aom encodes in a process of its own, the encoder program
// (src/avif_encoder/) this one carries, unpacked into a sealed memory file at the
// first encode: it starts fresh, before the conversion so that its start overlaps
// it, and is handed only the planes and the settings. Its abort past the largest
// frame it can code (about 256 MiB), a crash or an out-of-memory kill ends only it
// and comes back as a refusal ("Couldn't compress the image: the AVIF encoder …");
// where the system starts no more processes, or this one may open no more files, its
// start waits for a running helper's end (pipeline/helper_process.h); where it can't
// be started the picture is refused. Once encoded, the file is
// parsed by libavif in a fresh process of the encoder program before it is
// believed (pipeline/read_back.h). While the picture is converted and the encoder runs, `still_wanted`
// (empty: always) is asked now and then; once it says no, the conversion stops, the
// encoder is killed at once and the encode fails.
Result<std::vector<uint8_t>> encode_avif(std::vector<uint8_t> rgba, uint32_t width, uint32_t height,
                                         uint8_t quality, Compression compression,
                                         const std::function<bool()>& still_wanted = {});
Result<std::vector<uint8_t>> encode_avif(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                         uint8_t quality, Compression compression,
                                         const std::function<bool()>& still_wanted = {});

// The encoder program's name: its memory file's and its own (argv[0]).
inline constexpr const char* kAvifEncoderProgram = "lumenfold-avif-encoder";

// Tests: the encoder program that encode_avif starts from a path in place of the
// one carried; empty: the carried one again. Set it while no encode runs.
void set_avif_encoder_program(std::string path);

// Test seams of the AVIF encode, never set in the shipped program (the test program
// sets `action` under LUMENFOLD_TEST_AVIF_ENCODER): the encoder process does
// `action` right before aom's encode (only the test builds' encoder can; the shipped
// one ignores it), and `on_started` is told its process number once it runs. Set
// them while no encode runs.
struct AvifEncodeSeams {
  AvifEncoderAction action = AvifEncoderAction::Encode;
  void (*on_started)(pid_t encoder) = nullptr;
};
void set_avif_encode_seams(AvifEncodeSeams seams);

// The words of libavif's `result` with the encoder's `details` (its diagnostics):
// "avif: Invalid codec-specific option (...)"; want of memory and a worker aom
// couldn't start in the words every job's such failures have.
std::string avif_error_text(avifResult result, std::string_view details);

// The test program's way for its encoders to end (LUMENFOLD_TEST_AVIF_ENCODER) as
// the seams' action, set up once by the program for its desktop and server alike.
void set_avif_encode_seams_for(TestOverrides::AvifEncoderEnd end);

// The text of an encode whose encoder process failed; `ChildFailureKind::NotStarted`
// is a refusal of the picture.
std::string avif_child_failure_text(const ChildFailure& failure);

// The process-wide lock that lets one AVIF encode run at a time. The desktop's jobs
// wait for their turn in the memory account (pipeline/memory_account.h), never here.
std::mutex& avif_encoder_lock();

}  // namespace lumenfold
