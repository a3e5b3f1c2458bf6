// Quantize and encode: from trimmed and resized RGBA pixels to the bytes of a PNG,
// WebP or AVIF file with its statistics, giving way to newer renders.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "pipeline/job_memory.h"
#include "pipeline/settings.h"

namespace lumenfold {

struct RenderStats {
  uint64_t bytes = 0;
  std::optional<uint32_t> colors;
  std::optional<uint8_t> quality;
  uint64_t millis = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// {"bytes":..,"colors":..,"quality":..,"millis":..,"width":..,"height":..}, compact.
std::string render_stats_json(const RenderStats& stats);

enum class PipelineErrorKind : uint8_t { Superseded, QualityTooLow, Message };

struct PipelineError {
  PipelineErrorKind kind = PipelineErrorKind::Message;
  std::string message;  // only for Message

  static PipelineError superseded() { return {PipelineErrorKind::Superseded, {}}; }
  static PipelineError quality_too_low() { return {PipelineErrorKind::QualityTooLow, {}}; }
  static PipelineError text(std::string message) { return {PipelineErrorKind::Message, std::move(message)}; }
};

// What the commands answer: one of the page_errors texts (pipeline/page_errors.h)
// or the message itself.
std::string pipeline_error_text(const PipelineError& error);

// The render counter shared between the state that advances it and the jobs that watch it.
using RenderCounter = std::shared_ptr<std::atomic<uint64_t>>;

// A progress callback that ignores the progress value and answers whether the
// counter still equals the ticket.
std::function<bool(float)> job_is_current(RenderCounter counter, uint64_t ticket);

struct EncodedImage {
  std::vector<uint8_t> bytes;
  RenderStats stats;
};

// The pixels a job encodes: its own buffer, which the steps change in place and
// free as soon as they are done with it, or a view of pixels that someone else
// keeps (the open document's), which a step copies before it changes them.
class JobPixels {
 public:
  static JobPixels own(std::vector<uint8_t> rgba);
  static JobPixels view_of(std::span<const uint8_t> rgba);

  std::span<const uint8_t> view() const { return view_; }
  // The pixels to change: the own buffer, handed over, or a copy of the viewed ones.
  std::vector<uint8_t> take();
  // Frees the own buffer (a view is only forgotten).
  void release();

 private:
  std::vector<uint8_t> own_;
  std::span<const uint8_t> view_;
  bool owned_ = false;
};

// Applies the settings' method and encodes in its format. Gives up as Superseded at
// its checks once the counter no longer equals the ticket. `memory_room` is what the
// job leaves its steps (its bound less what it keeps all along); the PNG optimizer
// keeps within it.
Result<EncodedImage, PipelineError> quantize_and_encode(JobPixels pixels, uint32_t width, uint32_t height,
                                                        const Settings& settings, const RenderCounter& counter,
                                                        uint64_t ticket,
                                                        uint64_t memory_room = job_bound(JobKind::Render));
// The same on a view of the caller's pixels.
Result<EncodedImage, PipelineError> quantize_and_encode(std::span<const uint8_t> rgba, uint32_t width,
                                                        uint32_t height, const Settings& settings,
                                                        const RenderCounter& counter, uint64_t ticket);

}  // namespace lumenfold
