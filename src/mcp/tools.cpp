// The tools image_info and compress_image: their definitions, their arguments and
// their road through the image pipeline.
#include "mcp/tools.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/files.h"
#include "common/utf8.h"
#include "pipeline/colors.h"
#include "pipeline/dpi.h"
#include "pipeline/formats.h"
#include "pipeline/quant.h"
#include "pipeline/transform.h"

namespace lumenfold {
namespace fs = std::filesystem;

// ---- Definitions ----

namespace {

struct PropertyDefinition {
  const char* name;
  const char* type;
  std::vector<const char*> enumeration;
  std::optional<int64_t> minimum, maximum;
  Json default_value;  // null: no default
  const char* description;  // nullptr: none
};

Json property_schema(const PropertyDefinition& property) {
  Json schema = Json::object();
  schema["type"] = property.type;
  if (!property.enumeration.empty()) {
    Json values = Json::array();
    for (const char* value : property.enumeration) values.push_back(value);
    schema["enum"] = std::move(values);
  }
  if (property.minimum) schema["minimum"] = *property.minimum;
  if (property.maximum) schema["maximum"] = *property.maximum;
  if (!property.default_value.is_null()) schema["default"] = property.default_value;
  if (property.description) schema["description"] = property.description;
  return schema;
}

Json tool_definition(const char* name, const char* title, const char* description,
                     const std::vector<PropertyDefinition>& properties, Json annotations) {
  Json props = Json::object();
  for (const auto& property : properties) props[property.name] = property_schema(property);
  Json input = Json::object();
  input["type"] = "object";
  input["properties"] = std::move(props);
  input["required"] = Json::array({"path"});
  Json tool = Json::object();
  tool["name"] = name;
  tool["title"] = title;
  tool["description"] = description;
  tool["inputSchema"] = std::move(input);
  tool["annotations"] = std::move(annotations);
  return tool;
}

}  // namespace

Json mcp_tool_list() {
  const auto none = std::nullopt;
  Json info_hints = Json::object();
  info_hints["readOnlyHint"] = true;
  info_hints["openWorldHint"] = false;
  Json image_info = tool_definition(
      "image_info", "Image info",
      "Size, format, transparency, DPI and number of distinct colors of an image file (PNG, JPEG, GIF, "
      "WebP, BMP, TIFF; HEIC and AVIF where the system can decode them).",
      {{"path", "string", {}, none, none, nullptr, "Absolute path of the image."}}, std::move(info_hints));

  Json compress_hints = Json::object();
  compress_hints["readOnlyHint"] = false;
  compress_hints["destructiveHint"] = false;
  compress_hints["idempotentHint"] = true;
  compress_hints["openWorldHint"] = false;
  Json compress_image = tool_definition(
      "compress_image", "Compress image",
      "Make a smaller copy of an image, keeping its transparency: quantize to a palette (quantize), "
      "posterize, blur flat areas (blurizer) or apply a lossy filter, and save as PNG, WebP or AVIF. "
      "Writes beside the source as NAME-optimized.EXT unless `output` is given; never overwrites an "
      "existing file unless `overwrite` is true. Returns the sizes and the saving.",
      {
          {"path", "string", {}, none, none, nullptr, "Absolute path of the source image."},
          {"output", "string", {}, none, none, nullptr,
           "Absolute path to write. Default: beside the source, NAME-optimized.EXT."},
          {"overwrite", "boolean", {}, none, none, false,
           "Replace `output` if it exists (including the source itself)."},
          {"format", "string", {"png", "webp", "avif"}, none, none, "png", nullptr},
          {"method", "string", {"quantize", "posterize", "blurize", "lossy"}, none, none, "quantize",
           "quantize: palette of up to `colors`; posterize: fewer levels per channel; blurize: smooths "
           "flat areas; lossy: a lossy filter that keeps PNG."},
          {"colors", "integer", {}, 2, 256, 256,
           "Palette size (quantize), or how strong the other methods are (fewer = smaller)."},
          {"dither", "boolean", {}, none, none, true, nullptr},
          {"dither_level", "number", {}, 0, 1, 1, nullptr},
          {"webp_lossy", "boolean", {}, none, none, false,
           "WebP only: encode lossily with `quality` instead of losslessly from the method's pixels."},
          {"quality", "integer", {}, 0, 100, 80, "WebP lossy and AVIF quality."},
          {"min_quality", "integer", {}, 0, 100, 0,
           "quantize: fail instead of going below this quality (0 = off)."},
          {"speed", "integer", {}, 1, 10, 4, "quantize speed: 1 slowest and best, 10 fastest."},
          {"compression", "string", {"fast", "better", "best"}, none, none, "fast",
           "PNG compression effort (best = Zopfli, slow)."},
          {"posterize_bits", "integer", {}, 0, 4, 0,
           "quantize: round off this many low bits per channel first (posterize floor), for displays "
           "with fewer bits per channel."},
          {"keep_dpi", "boolean", {}, none, none, true, "PNG: keep the source's DPI."},
          {"trim", "boolean", {}, none, none, false, "Crop away fully transparent edges first."},
          {"width", "integer", {}, 1, none, nullptr,
           "Resize to this width (keeps the aspect ratio unless height is also given)."},
          {"height", "integer", {}, 1, none, nullptr, "Resize to this height."},
      },
      std::move(compress_hints));
  return Json::array({std::move(image_info), std::move(compress_image)});
}

// ---- Arguments and calls ----

Result<std::optional<std::string>> read_path_argument(const Json& args, const char* key) {
  const Json* value = json_member(args, key);
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty())
    return std::optional<std::string>();
  std::string text = value->get<std::string>();

  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  if (home && text.size() >= 2 && text.compare(0, 2, "~/") == 0) {
    std::string rest = text.substr(2);
    std::string base = home;
    std::string joined;
    if (!rest.empty() && rest[0] == '/') joined = rest;
    else if (base.empty() || base.back() == '/') joined = base + rest;
    else joined = base + "/" + rest;
    text = utf8_lossy(joined);
  }
  if (text.empty() || text[0] != '/')
    return fail("`" + std::string(key) + "` must be an absolute path: " + text);
  return std::optional<std::string>(std::move(text));
}

std::optional<uint64_t> read_uint_argument(const Json& args, const char* key) {
  const Json* value = json_member(args, key);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_integer() && value->get<int64_t>() >= 0) return uint64_t(value->get<int64_t>());
  return std::nullopt;
}

std::string default_output_path(const std::string& source, const std::string& format_name) {
  fs::path path(source);
  std::string name = path.filename().string();
  std::string stem;
  if (name.empty() || name == "." || name == "..") {
    stem = "image";
  } else {
    size_t dot = name.rfind('.');
    stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  }
  return (path.parent_path() / (stem + "-optimized." + format_name)).string();
}

std::pair<uint32_t, uint32_t> resize_pair(std::optional<uint64_t> width, std::optional<uint64_t> height,
                                          uint32_t base_width, uint32_t base_height) {
  const auto other_side = [](double base_other, double given, double base_same) -> uint64_t {
    double value = std::round(base_other * given / base_same);
    if (!(value >= 1)) return 1;  // 0, NaN (an empty base) and negatives
    if (value > 4294967295.0) return 4294967295u;
    return uint64_t(value);
  };
  uint64_t w = 0, h = 0;
  if (width && height) {
    w = *width;
    h = *height;
  } else if (width) {
    w = *width;
    h = other_side(base_height, double(*width), base_width);
  } else {
    h = *height;
    w = other_side(base_width, double(*height), base_height);
  }
  const auto clamp_side = [](uint64_t side) { return uint32_t(std::clamp<uint64_t>(side, 1, 32768)); };
  return {clamp_side(w), clamp_side(h)};
}

double saved_percent(uint64_t original_bytes, uint64_t output_bytes) {
  if (original_bytes == 0) return 0.0;
  double percent = 100.0 - double(output_bytes) * 100.0 / double(original_bytes);
  return std::round(percent * 10.0) / 10.0;
}

namespace {

Json dpi_axis(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

}  // namespace

Result<Json> tool_image_info(const Json& args) {
  auto path = read_path_argument(args, "path");
  if (!path.ok()) return fail(path.error());
  if (!path.value()) return fail("`path` is required.");
  auto decoded = load_image_file(*path.value());
  if (!decoded.ok()) return fail(decoded.error());
  const DecodedImage& image = decoded.value();

  Json result = Json::object();
  result["path"] = *path.value();
  result["format"] = image.format;
  result["width"] = image.width;
  result["height"] = image.height;
  result["bytes"] = uint64_t(image.original_bytes.size());
  result["hasAlpha"] = image.has_alpha;
  if (image.dpi) {
    Json dpi = Json::object();
    dpi["x"] = dpi_axis(image.dpi->x);
    dpi["y"] = dpi_axis(image.dpi->y);
    result["dpi"] = std::move(dpi);
  } else {
    result["dpi"] = nullptr;
  }
  result["colors"] = count_distinct_colors(image.pixels.data(), image.pixels.size() / 4);
  return result;
}

namespace {

std::optional<std::string> string_argument(const Json& args, const char* key) {
  const Json* value = json_member(args, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> bool_argument(const Json& args, const char* key) {
  const Json* value = json_member(args, key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

template <typename T>
T clamped(std::optional<uint64_t> value, T fallback, uint64_t low, uint64_t high) {
  return value ? T(std::clamp<uint64_t>(*value, low, high)) : fallback;
}

bool path_exists(const std::string& path) {
  if (has_nul_byte(path)) return false;
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;  // a failure to look counts as not existing
}

std::string already_exists_text(const std::string& path) {
  return path + " already exists. Pass overwrite: true to replace it, or another output path.";
}

}  // namespace

std::string pipeline_error_text(const PipelineError& error, uint32_t colors, uint8_t min_quality) {
  switch (error.kind) {
    case PipelineErrorKind::QualityTooLow:
      return "Couldn't reach min_quality " + std::to_string(min_quality) + " with " + std::to_string(colors) +
             " colors: allow more colors or a lower min_quality.";
    case PipelineErrorKind::Superseded:
      return "superseded";
    case PipelineErrorKind::Message:
      break;
  }
  return error.message;
}

std::string save_error_text(const std::string& path, int error_number) {
  return "Couldn't save " + path + ": " + os_error_text(error_number);
}

Result<Json> tool_compress_image(const Json& args) {
  // 1-4: the source path and the three named choices.
  auto path_argument = read_path_argument(args, "path");
  if (!path_argument.ok()) return fail(path_argument.error());
  if (!path_argument.value()) return fail("`path` is required.");
  const std::string source = *path_argument.value();

  Settings settings;
  if (auto text = string_argument(args, "format")) {
    if (*text == "png") settings.format = Format::Png;
    else if (*text == "webp") settings.format = Format::Webp;
    else if (*text == "avif") settings.format = Format::Avif;
    else return fail("Unknown format: " + *text + " (png, webp or avif).");
  }
  if (auto text = string_argument(args, "method")) {
    if (*text == "quantize") settings.method = Method::Quantize;
    else if (*text == "posterize") settings.method = Method::Posterize;
    else if (*text == "blurize" || *text == "blurizer") settings.method = Method::Blurize;
    else if (*text == "lossy") settings.method = Method::Lossy;
    else return fail("Unknown method: " + *text + " (quantize, posterize, blurize or lossy).");
  }
  if (auto text = string_argument(args, "compression")) {
    if (*text == "fast") settings.compression = Compression::Fast;
    else if (*text == "better") settings.compression = Compression::Better;
    else if (*text == "best") settings.compression = Compression::Best;
    else return fail("Unknown compression: " + *text + " (fast, better or best).");
  }

  // 5: decode. Only the size of the file's bytes is needed from here on.
  auto decoded = load_image_file(source);
  if (!decoded.ok()) return fail(decoded.error());
  DecodedImage& image = decoded.value();
  const uint64_t original_bytes = image.original_bytes.size();
  std::vector<uint8_t>().swap(image.original_bytes);

  // 6: the resize pair, measured on the trimmed box when trimming.
  const bool trim = bool_argument(args, "trim").value_or(false);
  const auto width = read_uint_argument(args, "width");
  const auto height = read_uint_argument(args, "height");
  if (width || height) {
    uint32_t base_width = image.width, base_height = image.height;
    if (trim) {
      TrimRect box = trim_bounds(image.pixels, image.width, image.height);
      base_width = box[2];
      base_height = box[3];
    }
    settings.resize = resize_pair(width, height, base_width, base_height);
  }

  // 7: the remaining options, brought into range.
  settings.colors = clamped<uint32_t>(read_uint_argument(args, "colors"), 256, 2, 256);
  settings.dither = bool_argument(args, "dither").value_or(true);
  if (const Json* level = json_member(args, "dither_level"); level && level->is_number())
    settings.dither_level = float(std::clamp(level->get<double>(), 0.0, 1.0));
  else
    settings.dither_level = 1.0f;
  settings.speed = clamped<int32_t>(read_uint_argument(args, "speed"), 4, 1, 10);
  settings.min_quality = clamped<uint8_t>(read_uint_argument(args, "min_quality"), 0, 0, 100);
  settings.posterize_bits = clamped<uint8_t>(read_uint_argument(args, "posterize_bits"), 0, 0, 4);
  settings.keep_dpi = bool_argument(args, "keep_dpi").value_or(true);
  settings.lossy = bool_argument(args, "webp_lossy").value_or(false);
  settings.quality = clamped<uint8_t>(read_uint_argument(args, "quality"), 80, 0, 100);
  settings.trim = trim;
  settings.levels = std::nullopt;
  settings.tolerance = std::nullopt;

  // 8-9: where to write, and never over an existing file unless asked to.
  const std::string format_name = json_name(settings.format);
  auto output_argument = read_path_argument(args, "output");
  if (!output_argument.ok()) return fail(output_argument.error());
  const std::string output =
      output_argument.value() ? *output_argument.value() : default_output_path(source, format_name);
  const bool overwrite = bool_argument(args, "overwrite").value_or(false);
  if (path_exists(output) && !overwrite) return fail(already_exists_text(output));

  // 10-12: trim, resize, apply the method, encode, add the resolution.
  if (auto refusal = output_size_refusal(settings)) return fail(*refusal);
  const std::optional<Dpi> dpi = image.dpi;
  const uint32_t decoded_width = image.width, decoded_height = image.height;
  auto pixels = std::make_shared<const std::vector<uint8_t>>(std::move(image.pixels));
  TransformedImage transformed = transform_image(pixels, decoded_width, decoded_height, settings);
  pixels.reset();
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  auto encoded = quantize_and_encode(*transformed.pixels, transformed.width, transformed.height, settings, counter, 0);
  transformed.pixels.reset();
  if (!encoded.ok()) return fail(pipeline_error_text(encoded.error(), settings.colors, settings.min_quality));
  std::vector<uint8_t> bytes = std::move(encoded.value().bytes);
  const RenderStats stats = encoded.value().stats;
  if (settings.format == Format::Png && settings.keep_dpi && dpi) bytes = insert_phys(bytes, dpi->x, dpi->y);

  // 13-14: the folder must be there; the write is atomic.
  const fs::path output_path(output);
  if (!output_path.parent_path().empty() && !path_exists(output_path.parent_path().string()))
    return fail("The folder " + output_path.parent_path().string() + " doesn't exist.");
  if (overwrite) {
    auto written = write_file_atomically(output_path, bytes);
    if (!written.ok()) return fail(save_error_text(output, written.error()));
  } else {
    auto written = write_file_no_replace(output_path, bytes);
    if (!written.ok() && written.error() == EEXIST) return fail(already_exists_text(output));
    if (!written.ok()) return fail(save_error_text(output, written.error()));
  }

  // 15: the report.
  const uint64_t output_bytes = bytes.size();
  const bool larger = output_bytes >= original_bytes;
  Json result = Json::object();
  result["output"] = output;
  result["format"] = format_name;
  result["width"] = stats.width;
  result["height"] = stats.height;
  result["originalBytes"] = original_bytes;
  result["outputBytes"] = output_bytes;
  result["savedPercent"] = saved_percent(original_bytes, output_bytes);
  result["colors"] = stats.colors ? Json(*stats.colors) : Json(nullptr);
  result["quality"] = stats.quality ? Json(*stats.quality) : Json(nullptr);
  result["millis"] = stats.millis;
  result["larger"] = larger;
  result["warning"] = larger ? Json("The result is no smaller than the source (" + std::to_string(output_bytes) +
                                    " vs " + std::to_string(original_bytes) +
                                    " bytes). It was saved anyway; try fewer colors or another method, or keep the "
                                    "original.")
                             : Json(nullptr);
  return result;
}

}  // namespace lumenfold
