// Settings and figures the job-bound tests share.
#pragma once

#include <cstdint>
#include <utility>

#include "pipeline/job_memory.h"
#include "pipeline/settings.h"

namespace lumenfold::job_settings {

// Builds Settings and JobShape values in which tests spell out only what matters to them; resized
// and at take a Settings by value and return the changed copy, so calls nest and a shared base
// stays untouched.
inline constexpr uint64_t kGiB = uint64_t(1) << 30;

inline Settings make(Format format, Method method = Method::Quantize) {
  Settings s;
  s.format = format;
  s.method = method;
  return s;
}

inline Settings resized(Settings s, uint32_t width, uint32_t height) {
  s.resize = std::pair{width, height};
  return s;
}

inline Settings at(Settings s, Compression compression) {
  s.compression = compression;
  return s;
}

// Method stays at make's default, Method::Quantize, alongside the lossy flag.
inline Settings lossy_webp(Compression compression = Compression::Fast) {
  Settings s = make(Format::Webp);
  s.lossy = true;
  s.compression = compression;
  return s;
}

// An opaque picture of the job's own.
inline JobShape photo(uint32_t width, uint32_t height) {
  // The inner braces run from 0, 0 over the full width and height.
  JobShape shape{0, width, height, true, {0, 0, width, height}};
  shape.opaque = true;
  return shape;
}

}  // namespace lumenfold::job_settings
