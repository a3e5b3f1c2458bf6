// The rendering options the pages send: method, amount, dithering, output format
// and effort, trimming and resizing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace lumenfold {

enum class Method : uint8_t { Quantize, Posterize, Blurize, Lossy, Original };
enum class Compression : uint8_t { Fast, Better, Best };
enum class Format : uint8_t { Png, Webp, Avif };

// Every value of each enumeration, in ordinal order.
inline constexpr std::array kMethods{Method::Quantize, Method::Posterize, Method::Blurize, Method::Lossy,
                                     Method::Original};
inline constexpr std::array kCompressions{Compression::Fast, Compression::Better, Compression::Best};
inline constexpr std::array kFormats{Format::Png, Format::Webp, Format::Avif};

// The JSON values the pages send ("quantize", "fast", "png", ...).
const char* json_name(Method method);
const char* json_name(Compression compression);
const char* json_name(Format format);
// The names the render cache key writes ("Quantize", "Fast", "Png", ...).
const char* debug_name(Method method);
const char* debug_name(Compression compression);
const char* debug_name(Format format);

// The value among `values` whose JSON name is exactly `name`, or none.
template <typename E, size_t N>
std::optional<E> value_named(const std::array<E, N>& values, std::string_view name) {
  for (E value : values)
    if (name == json_name(value)) return value;
  return std::nullopt;
}

// The initial values are the factory settings, the one native record of them: the
// reader gives them to absent optional fields, the MCP tool to absent arguments, and
// the pages' factory defaults must hold the same values (a test compares the two).
struct Settings {
  Method method = Method::Quantize;
  uint32_t colors = 256;
  bool dither = true;
  float dither_level = 1.0f;
  int32_t speed = 4;
  Compression compression = Compression::Fast;
  uint8_t min_quality = 0;
  uint8_t posterize_bits = 0;
  bool keep_dpi = true;
  std::optional<uint32_t> levels;
  std::optional<uint8_t> tolerance;
  Format format = Format::Png;
  bool lossy = false;
  uint8_t quality = 80;
  bool trim = false;
  std::optional<std::pair<uint32_t, uint32_t>> resize;  // (width, height)
};

// Reads the pages' `settings` argument: an object (keys in any order, unknown keys
// skipped, a repeated key refused) or an array of the fields in their fixed order.
// Only types are checked; ranges are imposed where the fields are used.
Result<Settings> read_settings(const nlohmann::ordered_json& value);
Result<Method> read_method(const nlohmann::ordered_json& value);
Result<Compression> read_compression(const nlohmann::ordered_json& value);
Result<Format> read_format(const nlohmann::ordered_json& value);

}  // namespace lumenfold
