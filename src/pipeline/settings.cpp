// The rendering options: their names in JSON and in cache keys, and reading them
// from the pages' `settings` argument.
#include "pipeline/settings.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/record.h"

namespace lumenfold {

// The enumerator's ordinal is the index, here and in the functions below, so each table must
// follow the order of its enum. A new enumerator without a name would read past the end.
const char* json_name(Method method) {
  static constexpr const char* names[] = {"quantize", "posterize", "blurize", "lossy", "original"};
  return names[size_t(method)];
}
const char* json_name(Compression compression) {
  static constexpr const char* names[] = {"fast", "better", "best"};
  return names[size_t(compression)];
}
const char* json_name(Format format) {
  static constexpr const char* names[] = {"png", "webp", "avif"};
  return names[size_t(format)];
}
// These names become part of render keys, so two values of one enum must not share a name.
const char* debug_name(Method method) {
  static constexpr const char* names[] = {"Quantize", "Posterize", "Blurize", "Lossy", "Original"};
  return names[size_t(method)];
}
const char* debug_name(Compression compression) {
  static constexpr const char* names[] = {"Fast", "Better", "Best"};
  return names[size_t(compression)];
}
const char* debug_name(Format format) {
  static constexpr const char* names[] = {"Png", "Webp", "Avif"};
  return names[size_t(format)];
}

// ---- Reading Settings from JSON ---------------------------------------------------------

namespace {

// Whole numbers are accepted too, so a page may send 1 for 1.0. The unsigned test comes first
// because the library also counts unsigned values as integers, and one above the int64_t range
// would come out negative from the second branch.
Result<float> read_f32(const Json& value) {
  if (value.is_number_unsigned()) return float(value.get<uint64_t>());
  if (value.is_number_integer()) return float(value.get<int64_t>());
  if (value.is_number_float()) return float(value.get<double>());
  return invalid_type(value, "f32");
}

// Reads a variant by its JSON name, given as a plain string or as the only key of an object. The
// error for an unknown name lists the accepted ones in array order: `png`, `webp`, `avif`.
template <typename E, size_t N>
Result<E> read_enum(const Json& value, const std::array<E, N>& variants) {
  auto by_name = [&](const std::string& name) -> Result<E> {
    if (auto variant = value_named(variants, name)) return *variant;
    std::string expected;
    for (size_t i = 0; i < N; ++i) expected += fmt::format("{}`{}`", i ? ", " : "", json_name(variants[i]));
    return fail(fmt::format("unknown variant `{}`, expected one of {}", name, expected));
  };
  if (value.is_string()) return by_name(value.get<std::string>());
  if (value.is_object()) {
    // The general form of a unit variant: {"quantize": null}.
    if (value.size() != 1) return invalid_value(value, "map with a single key");
    auto entry = value.begin();
    // The name is judged before the value beside it, so {"gif": 1} is reported as an unknown
    // variant and {"png": 1} as a wrong type.
    auto variant = by_name(entry.key());
    if (!variant.ok()) return variant;
    if (!entry.value().is_null()) return invalid_type(entry.value(), "unit variant");
    return variant;
  }
  return invalid_type(value, "string or map");
}

// Null means no resizing and is a success, not an error. Zero sides pass here; target_side in
// transform.cpp raises them to 1 and caps large ones.
Result<std::optional<std::pair<uint32_t, uint32_t>>> read_resize(const Json& value) {
  using Resize = std::optional<std::pair<uint32_t, uint32_t>>;
  if (value.is_null()) return Resize{};
  if (!value.is_array()) return invalid_type(value, "an array of length 2");
  uint32_t sides[2] = {0, 0};
  // Elements are read before the length is judged, so ["a"] fails on its type and [800] on its
  // length. A third element is never read: [800, 600, "x"] is reported as too long.
  for (size_t i = 0; i < std::min<size_t>(value.size(), 2); ++i) {
    auto side = read_integer<uint32_t>(value[i], "u32");
    if (!side.ok()) return fail(side.error());
    sides[i] = side.value();
  }
  if (value.size() < 2) return invalid_length(value.size(), "an array of length 2");
  if (value.size() > 2) return invalid_length(value.size(), "fewer elements in array");
  return Resize{std::pair{sides[0], sides[1]}};
}

// The sixteen fields in the order of the array form.
constexpr std::array<const char*, 16> kFieldNames{
    "method", "colors", "dither",    "ditherLevel", "speed",   "compression", "minQuality", "posterizeBits",
    "keepDpi", "levels", "tolerance", "format",      "lossy",   "quality",     "trim",       "resize"};
// The first six names, "method" to "compression", must be present; from "minQuality" on a field
// may be missing.
constexpr size_t kRequiredFields = 6;

// For fields where null is a valid value meaning "not set": it clears the target instead of
// failing as a wrong type.
template <typename T>
Result<void> store_optional(const Json& value, std::optional<T>& target, std::string_view type_name) {
  if (value.is_null()) {
    target.reset();
    return {};
  }
  return store_field(target, read_integer<T>(value, type_name));
}

// `index` is a position in kFieldNames, so the cases must stay in step with that array: a name
// moved there alone would send its value to another field. Values out of range but of the right
// type pass, such as a `minQuality` of 200, which method_part later caps at 100.
Result<void> read_field(Settings& s, size_t index, const Json& value) {
  switch (index) {
    case 0: return store_field(s.method, read_enum(value, kMethods));
    case 1: return store_field(s.colors, read_integer<uint32_t>(value, "u32"));
    case 2: return store_field(s.dither, read_bool(value));
    case 3: return store_field(s.dither_level, read_f32(value));
    case 4: return store_field(s.speed, read_integer<int32_t>(value, "i32"));
    case 5: return store_field(s.compression, read_enum(value, kCompressions));
    case 6: return store_field(s.min_quality, read_integer<uint8_t>(value, "u8"));
    case 7: return store_field(s.posterize_bits, read_integer<uint8_t>(value, "u8"));
    case 8: return store_field(s.keep_dpi, read_bool(value));
    case 9: return store_optional(value, s.levels, "u32");
    case 10: return store_optional(value, s.tolerance, "u8");
    case 11: return store_field(s.format, read_enum(value, kFormats));
    case 12: return store_field(s.lossy, read_bool(value));
    case 13: return store_field(s.quality, read_integer<uint8_t>(value, "u8"));
    case 14: return store_field(s.trim, read_bool(value));
    // Index 15, "resize"; as the default it also gives every path a return value.
    default: return store_field(s.resize, read_resize(value));
  }
}

}  // namespace

// The template above is local to this file; these three give other code one reader per enum, with
// the same accepted forms and errors as inside a settings record.
Result<Method> read_method(const Json& value) { return read_enum(value, kMethods); }
Result<Compression> read_compression(const Json& value) { return read_enum(value, kCompressions); }
Result<Format> read_format(const Json& value) { return read_enum(value, kFormats); }

// Fields are written into a local record as they are read. A failure at any of them drops that
// record and returns only the error, so a caller never sees half-read settings.
Result<Settings> read_settings(const Json& value) {
  Settings settings;  // absent optional fields keep the factory settings
  const RecordShape shape{"Settings", kFieldNames, kRequiredFields, /*refuse_repeated_fields=*/true};
  auto read = read_record(value, shape, [&](size_t field, const Json& member) {
    return read_field(settings, field, member);
  });
  if (!read.ok()) return fail(read.error());
  return settings;
}

}  // namespace lumenfold
