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

// Applies the settings' method and encodes in its format. Gives up as Superseded at
// its checks once the counter no longer equals the ticket.
Result<EncodedImage, PipelineError> quantize_and_encode(std::span<const uint8_t> rgba, uint32_t width,
                                                        uint32_t height, const Settings& settings,
                                                        const RenderCounter& counter, uint64_t ticket);

}  // namespace lumenfold
