// The tools image_info and compress_image: their definitions, their arguments and
// their road through the image pipeline.
#include "mcp/tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/files.h"
#include "common/job_failure.h"
#include "common/utf8.h"
#include "pipeline/colors.h"
#include "pipeline/dpi.h"
#include "pipeline/formats.h"
#include "pipeline/memory_account.h"
#include "pipeline/page_errors.h"
#include "pipeline/quant.h"
#include "pipeline/settings.h"
#include "pipeline/transform.h"

namespace lumenfold {
namespace fs = std::filesystem;

// ---- The arguments' names, ranges and choices ----

namespace {

// A numeric argument, brought into `low`..`high` by the tool and published with
// that range in its schema.
struct NumberArgument {
  const char* key;
  int64_t low, high;
};
constexpr NumberArgument kColorsArgument{"colors", 2, 256};
constexpr NumberArgument kDitherLevelArgument{"dither_level", 0, 1};
constexpr NumberArgument kQualityArgument{"quality", 0, 100};
constexpr NumberArgument kMinQualityArgument{"min_quality", 0, 100};
constexpr NumberArgument kSpeedArgument{"speed", 1, 10};
constexpr NumberArgument kPosterizeBitsArgument{"posterize_bits", 0, 4};

// A text argument naming a value of a settings enumeration by its JSON name. The
// schema lists `values`; the tool takes those and `alias`, and refuses other texts.
template <typename E, size_t N>
struct ChoiceArgument {
  const char* key;
  std::array<E, N> values;
  const char* alias;  // nullptr: none
  E alias_value;
};
constexpr ChoiceArgument<Format, kFormats.size()> kFormatArgument{"format", kFormats, nullptr, Format::Png};
// Every method but "original"; "blurizer", the word of the tool's description, is blurize.
constexpr ChoiceArgument<Method, 4> kMethodArgument{
    "method", {Method::Quantize, Method::Posterize, Method::Blurize, Method::Lossy}, "blurizer", Method::Blurize};
constexpr ChoiceArgument<Compression, kCompressions.size()> kCompressionArgument{"compression", kCompressions,
                                                                                 nullptr, Compression::Fast};

template <typename E, size_t N>
std::vector<const char*> json_names(const std::array<E, N>& values) {
  std::vector<const char*> names;
  for (E value : values) names.push_back(json_name(value));
  return names;
}

// "png, webp or avif".
template <typename E, size_t N>
std::string alternatives_text(const std::array<E, N>& values) {
  std::string text;
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) text += i + 1 == N ? " or " : ", ";
    text += json_name(values[i]);
  }
  return text;
}

// The schemas write every number as a JSON integer where it has no fraction.
Json schema_number(double value) {
  return value == std::floor(value) ? Json(int64_t(value)) : Json(value);
}

}  // namespace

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
  const Settings defaults;  // the tool's defaults are the factory settings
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
          {kFormatArgument.key, "string", json_names(kFormatArgument.values), none, none,
           json_name(defaults.format), nullptr},
          {kMethodArgument.key, "string", json_names(kMethodArgument.values), none, none,
           json_name(defaults.method),
           "quantize: palette of up to `colors`; posterize: fewer levels per channel; blurize: smooths "
           "flat areas; lossy: a lossy filter that keeps PNG."},
          {kColorsArgument.key, "integer", {}, kColorsArgument.low, kColorsArgument.high, defaults.colors,
           "Palette size (quantize), or how strong the other methods are (fewer = smaller)."},
          {"dither", "boolean", {}, none, none, defaults.dither, nullptr},
          {kDitherLevelArgument.key, "number", {}, kDitherLevelArgument.low, kDitherLevelArgument.high,
           schema_number(defaults.dither_level), nullptr},
          {"webp_lossy", "boolean", {}, none, none, defaults.lossy,
           "WebP only: encode lossily with `quality` instead of losslessly from the method's pixels."},
          {kQualityArgument.key, "integer", {}, kQualityArgument.low, kQualityArgument.high, defaults.quality,
           "WebP lossy and AVIF quality."},
          {kMinQualityArgument.key, "integer", {}, kMinQualityArgument.low, kMinQualityArgument.high,
           defaults.min_quality, "quantize: fail instead of going below this quality (0 = off)."},
          {kSpeedArgument.key, "integer", {}, kSpeedArgument.low, kSpeedArgument.high, defaults.speed,
           "quantize speed: 1 slowest and best, 10 fastest."},
          {kCompressionArgument.key, "string", json_names(kCompressionArgument.values), none, none,
           json_name(defaults.compression), "PNG compression effort (best = Zopfli, slow)."},
          {kPosterizeBitsArgument.key, "integer", {}, kPosterizeBitsArgument.low, kPosterizeBitsArgument.high,
           defaults.posterize_bits,
           "quantize: round off this many low bits per channel first (posterize floor), for displays "
           "with fewer bits per channel."},
          {"keep_dpi", "boolean", {}, none, none, defaults.keep_dpi, "PNG: keep the source's DPI."},
          {"trim", "boolean", {}, none, none, defaults.trim, "Crop away fully transparent edges first."},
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
  if (width && height) {
    const auto clamp_side = [](uint64_t side) { return uint32_t(std::clamp<uint64_t>(side, 1, 32768)); };
    return {clamp_side(*width), clamp_side(*height)};
  }
  // One side given: the other follows the base's shape. Where either would pass the
  // largest side a resize makes, both shrink together, so that the shape holds.
  const bool by_width = width.has_value();
  const double base_same = by_width ? base_width : base_height, base_other = by_width ? base_height : base_width;
  const double most = kMaxResizeSide;
  double same = double(by_width ? *width : *height), other = base_other * same / base_same;
  if (same > most) {
    same = most;
    other = base_other * most / base_same;
  }
  if (other > most) {
    other = most;
    same = base_same * most / base_other;
  }
  const auto side = [most](double value) -> uint32_t {
    value = std::round(value);
    if (!(value >= 1)) return 1;  // 0, NaN (an empty base) and negatives
    return uint32_t(std::min(value, most));
  };
  return by_width ? std::pair{side(same), side(other)} : std::pair{side(other), side(same)};
}

double saved_percent(uint64_t original_bytes, uint64_t output_bytes) {
  if (original_bytes == 0) return 0.0;
  double percent = 100.0 - double(output_bytes) * 100.0 / double(original_bytes);
  return std::round(percent * 10.0) / 10.0;
}

namespace {

Json dpi_axis(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// The server's ledger of its jobs' memory, which measures the room each job has as
// it comes: the requests come one at a time.
MemoryAccount& server_account() {
  static MemoryAccount account;
  return account;
}

// Frees the file's bytes, of which only the number is needed from here on.
uint64_t release_file_bytes(DecodedImage& image) {
  const uint64_t size = image.original_bytes.size();
  std::vector<uint8_t>().swap(image.original_bytes);
  return size;
}

}  // namespace

namespace {

Result<Json> image_info_body(const Json& args) {
  auto path = read_path_argument(args, "path");
  if (!path.ok()) return fail(path.error());
  if (!path.value()) return fail("`path` is required.");
  // The file and its pixels, then the pixels and the colour count's buffer: within
  // the job's bound.
  const JobLimits limits = server_account().limits();
  auto decoded = load_image_file(*path.value(), LoadBound{JobKind::Info, kColorCountSetAsideBytes, limits});
  if (!decoded.ok()) return fail(decoded.error());
  DecodedImage& image = decoded.value();
  const uint64_t file_bytes = release_file_bytes(image);

  Json result = Json::object();
  result["path"] = *path.value();
  result["format"] = image.format;
  result["width"] = image.width;
  result["height"] = image.height;
  result["bytes"] = file_bytes;
  result["hasAlpha"] = image.has_alpha;
  if (image.dpi) {
    Json dpi = Json::object();
    dpi["x"] = dpi_axis(image.dpi->x);
    dpi["y"] = dpi_axis(image.dpi->y);
    result["dpi"] = std::move(dpi);
  } else {
    result["dpi"] = nullptr;
  }
  const uint64_t bound = job_bound(JobKind::Info, limits), pixel_bytes = image.pixels.size();
  result["colors"] = count_distinct_colors(image.pixels.data(), pixel_bytes / 4,
                                           color_count_keys(pixel_bytes, bound > pixel_bytes ? bound - pixel_bytes : 0));
  return result;
}

}  // namespace

// What a tool's body lets out (memory or a thread that couldn't be had) is its
// call's error; the server goes on.
Result<Json> tool_image_info(const Json& args) {
  return guard_job(kReading, [&] { return image_info_body(args); });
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

// Each reader below leaves `target` as it is when the argument is absent or of
// another kind.
void read_flag(const Json& args, const char* key, bool& target) {
  if (auto value = bool_argument(args, key)) target = *value;
}

template <typename T>
void read_clamped(const Json& args, const NumberArgument& argument, T& target) {
  if (auto value = read_uint_argument(args, argument.key))
    target = T(std::clamp<uint64_t>(*value, uint64_t(argument.low), uint64_t(argument.high)));
}

template <typename E, size_t N>
Result<void> read_choice(const Json& args, const ChoiceArgument<E, N>& choice, E& target) {
  const auto text = string_argument(args, choice.key);
  if (!text) return {};
  if (auto value = value_named(choice.values, *text)) {
    target = *value;
  } else if (choice.alias && *text == choice.alias) {
    target = choice.alias_value;
  } else {
    return fail("Unknown " + std::string(choice.key) + ": " + *text + " (" + alternatives_text(choice.values) + ").");
  }
  return {};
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
      return std::string(page_errors::kSuperseded);
    case PipelineErrorKind::Message:
      break;
  }
  return error.message;
}

std::string save_error_text(const std::string& path, int error_number) {
  return "Couldn't save " + path + ": " + os_error_text(error_number);
}

namespace {

Result<std::string> read_source_path(const Json& args) {
  auto path = read_path_argument(args, "path");
  if (!path.ok()) return fail(path.error());
  if (!path.value()) return fail("`path` is required.");
  return *path.value();
}

// The output format, the method and the compression, in that order.
Result<void> read_choices(const Json& args, Settings& settings) {
  if (auto read = read_choice(args, kFormatArgument, settings.format); !read.ok()) return read;
  if (auto read = read_choice(args, kMethodArgument, settings.method); !read.ok()) return read;
  return read_choice(args, kCompressionArgument, settings.compression);
}

// The options that cannot fail, brought into range; absent ones keep the factory settings.
void read_options(const Json& args, Settings& settings) {
  read_clamped(args, kColorsArgument, settings.colors);
  read_flag(args, "dither", settings.dither);
  if (const Json* level = json_member(args, kDitherLevelArgument.key); level && level->is_number())
    settings.dither_level = float(std::clamp(level->get<double>(), double(kDitherLevelArgument.low),
                                             double(kDitherLevelArgument.high)));
  read_clamped(args, kSpeedArgument, settings.speed);
  read_clamped(args, kMinQualityArgument, settings.min_quality);
  read_clamped(args, kPosterizeBitsArgument, settings.posterize_bits);
  read_flag(args, "keep_dpi", settings.keep_dpi);
  read_flag(args, "webp_lossy", settings.lossy);
  read_clamped(args, kQualityArgument, settings.quality);
  read_flag(args, "trim", settings.trim);
  // `levels` and `tolerance` stay none: the methods take their amounts from `colors`.
}

// The box of the image a job keeps: what trimming leaves, else the whole image.
TrimRect kept_box(const DecodedImage& image, bool trim) {
  if (trim) return trim_bounds(image.pixels, image.width, image.height);
  return {0, 0, image.width, image.height};
}

// The size asked for by `width` and `height`, measured on the kept box; none when
// neither is given.
std::optional<std::pair<uint32_t, uint32_t>> requested_size(const Json& args, const TrimRect& kept) {
  const auto width = read_uint_argument(args, "width");
  const auto height = read_uint_argument(args, "height");
  if (!width && !height) return std::nullopt;
  return resize_pair(width, height, kept[2], kept[3]);
}

// `output`, else the default name beside the source; an existing file is refused
// unless `overwrite` is true.
Result<OutputTarget> output_target(const Json& args, const std::string& source, Format format) {
  auto output_argument = read_path_argument(args, "output");
  if (!output_argument.ok()) return fail(output_argument.error());
  OutputTarget target;
  target.path = output_argument.value() ? *output_argument.value() : default_output_path(source, json_name(format));
  target.overwrite = bool_argument(args, "overwrite").value_or(false);
  if (path_exists(target.path) && !target.overwrite) return fail(already_exists_text(target.path));
  return target;
}

// Trims, resizes, applies the method and encodes, with a counter of its own that
// nothing advances; a PNG gets the source's resolution when asked to keep it. The
// job works in the decoded pixels' own buffer and frees each buffer as soon as it
// has been used; a job that would pass its memory bound (measured on `kept`, the
// image's kept box) is refused first.
Result<EncodedImage> encode_output(DecodedImage& image, const Settings& settings, const TrimRect& kept,
                                   const JobLimits& limits) {
  JobShape shape{0, image.width, image.height, true, kept, false, std::nullopt};
  describe_pixels(shape, image.pixels, settings, limits);
  shape.pool_workers = job_pool_workers(shape, settings, limits);
  if (auto refusal = job_refusal(shape, settings, limits)) return fail(*refusal);
  MemoryAccount& account = server_account();
  const JobCharge charge = job_charge(shape, settings, limits);
  if (!account.reserve(charge, {}, {})) return fail(std::string("the job ended early"));
  const Reservation reserved(account, charge);
  const std::optional<Dpi> dpi = image.dpi;
  uint32_t width = image.width, height = image.height;
  std::optional<Result<EncodedImage, PipelineError>> encoded;
  run_in_pool(shape.pool_workers, [&] {
    std::vector<uint8_t> pixels = std::move(image.pixels);
    transform_in_place(pixels, width, height, kept, settings);
    auto counter = std::make_shared<std::atomic<uint64_t>>(0);
    encoded.emplace(quantize_and_encode(JobPixels::own(std::move(pixels)), width, height, settings, counter, 0,
                                        limits.render_bytes));
  });
  if (!encoded->ok()) return fail(pipeline_error_text(encoded->error(), settings.colors, settings.min_quality));
  EncodedImage output = std::move(encoded->value());
  if (settings.format == Format::Png && settings.keep_dpi && dpi) output.bytes = insert_phys(output.bytes, dpi->x, dpi->y);
  return output;
}

std::optional<std::string> missing_folder_refusal(const fs::path& output) {
  const fs::path folder = output.parent_path();
  if (folder.empty() || path_exists(folder.string())) return std::nullopt;
  return "The folder " + folder.string() + " doesn't exist.";
}

// Whether a new file can be made in `folder`: 0, or the errno of making one. The
// write's own first step, tried with a file that has no name and is gone once
// closed; a file system without such files leaves the answer to the write.
int new_file_error(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return 0;
  }
  const int error = errno;
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL ? 0 : error;
}

// What the write would refuse from the output's place alone, told before the work
// rather than after it, in the write's own words: a name with a NUL byte, a folder
// that doesn't exist, isn't a folder or takes no new file (no permission, a
// read-only file system), and, when replacing, a target that is a folder or not a
// regular file. The write looks again: the place may change during the work.
std::optional<std::string> place_refusal(const OutputTarget& target) {
  const fs::path output(target.path);
  if (has_nul_byte(output)) return save_error_text(target.path, kNulInFileName);
  if (auto missing = missing_folder_refusal(output)) return missing;
  struct stat seen {};
  if (target.overwrite && ::stat(output.c_str(), &seen) == 0) {
    if (S_ISDIR(seen.st_mode)) return save_error_text(target.path, EISDIR);
    if (!S_ISREG(seen.st_mode)) return save_error_text(target.path, kNotARegularFile);
  }
  const fs::path folder = output.parent_path().empty() ? fs::path(".") : output.parent_path();
  if (int error = new_file_error(folder)) return save_error_text(target.path, error);
  return std::nullopt;
}

// Into a folder that must exist, atomically; without `overwrite` a file that
// appeared since the check is not replaced either.
Result<Placed> write_output(const OutputTarget& target, const std::vector<uint8_t>& bytes,
                            const WriteOptions& writer) {
  const fs::path output_path(target.path);
  if (auto missing = missing_folder_refusal(output_path)) return fail(*missing);
  auto written = target.overwrite ? write_file_atomically(output_path, bytes, writer)
                                  : write_file_no_replace(output_path, bytes, writer);
  if (!written.ok() && !target.overwrite && written.error() == EEXIST) return fail(already_exists_text(target.path));
  if (!written.ok()) return fail(save_error_text(target.path, written.error()));
  return written.value();
}

Json compress_report(const std::string& output, Format format, uint64_t original_bytes, uint64_t output_bytes,
                     const RenderStats& stats) {
  const bool larger = output_bytes >= original_bytes;
  Json result = Json::object();
  result["output"] = output;
  result["format"] = json_name(format);
  result["width"] = stats.width;
  result["height"] = stats.height;
  result["originalBytes"] = original_bytes;
  result["outputBytes"] = output_bytes;
  result["savedPercent"] = saved_percent(original_bytes, output_bytes);
  result["colors"] = stats.colors ? Json(*stats.colors) : Json(nullptr);
  result["quality"] = stats.quality ? Json(*stats.quality) : Json(nullptr);
  result["millis"] = stats.millis;
  result["larger"] = larger;
  if (larger)
    result["warning"] = "The result is no smaller than the source (" + std::to_string(output_bytes) + " vs " +
                        std::to_string(original_bytes) +
                        " bytes). It was saved anyway; try fewer colors or another method, or keep the original.";
  else
    result["warning"] = nullptr;
  return result;
}

Result<CompressedOutput> compress_image_body(const Json& args) {
  auto source = read_source_path(args);
  if (!source.ok()) return fail(source.error());
  Settings settings;  // an argument left out keeps the factory setting
  if (auto chosen = read_choices(args, settings); !chosen.ok()) return fail(chosen.error());

  const JobLimits limits = server_account().limits();
  const LoadBound bound{JobKind::Render, 0, limits};
  auto file = read_image_file(source.value(), bound);
  if (!file.ok()) return fail(file.error());
  // Whatever the output's place refuses is told before the decode and the encode,
  // which can take minutes and gigabytes for a large photograph.
  auto target = output_target(args, source.value(), settings.format);
  if (!target.ok()) return fail(target.error());
  if (auto refusal = place_refusal(target.value())) return fail(*refusal);

  auto decoded = load_image_bytes(std::move(file.value()), bound);
  if (!decoded.ok()) return fail(decoded.error());
  DecodedImage& image = decoded.value();
  const uint64_t original_bytes = release_file_bytes(image);
  read_options(args, settings);
  const TrimRect kept = kept_box(image, settings.trim);
  settings.resize = requested_size(args, kept);

  auto encoded = encode_output(image, settings, kept, limits);
  if (!encoded.ok()) return fail(encoded.error());
  Json report = compress_report(target.value().path, settings.format, original_bytes, encoded.value().bytes.size(),
                                encoded.value().stats);
  return CompressedOutput{std::move(target.value()), std::move(encoded.value().bytes), std::move(report)};
}

}  // namespace

Result<CompressedOutput> compress_image_unwritten(const Json& args) {
  return guard_job(kCompressing, [&] { return compress_image_body(args); });
}

Result<Placed> write_compressed(const CompressedOutput& output, const WriteOptions& writer) {
  return guard_job(kCompressing, [&] { return write_output(output.target, output.bytes, writer); });
}

void add_unsynced_warning(Json& report, const std::string& path, int error_number) {
  Json& warning = report["warning"];
  std::string text = unsynced_text(path, error_number);
  if (warning.is_string()) text = warning.get<std::string>() + " " + text;
  warning = std::move(text);
}

Result<Json> tool_compress_image(const Json& args, const WriteOptions& writer) {
  auto output = compress_image_unwritten(args);
  if (!output.ok()) return fail(output.error());
  auto written = write_compressed(output.value(), writer);
  if (!written.ok()) return fail(written.error());
  Json& report = output.value().report;
  if (written.value().unsynced)
    return guard_job(kCompressing, [&]() -> Result<Json> {
      add_unsynced_warning(report, output.value().target.path, written.value().unsynced);
      return std::move(report);
    });
  return std::move(report);
}

}  // namespace lumenfold
