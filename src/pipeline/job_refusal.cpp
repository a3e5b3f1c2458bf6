// The refusals of jobs that would pass their bound, and the choices they name.
#include "pipeline/job_refusal.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "pipeline/colors.h"

namespace lumenfold {

namespace {

using namespace job_model;

std::string mib(uint64_t bytes) { return std::to_string((bytes + kMiB - 1) / kMiB); }

// "the process's data limit (RLIMIT_DATA) of 800 MiB"
std::string limit_name(const LimitRoom& room) {
  const uint64_t size = room.size / kMiB;
  switch (room.limit) {
    case ProcessLimit::AddressSpace: return fmt::format("the process's address-space limit (RLIMIT_AS) of {} MiB", size);
    case ProcessLimit::Data: return fmt::format("the process's data limit (RLIMIT_DATA) of {} MiB", size);
    default: return fmt::format("the process's cgroup memory limit of {} MiB", size);
  }
}

// Whether the picture resized to these sides would go through as asked otherwise.
bool resized_fits(const JobShape& shape, const Settings& settings, const JobLimits& limits, uint32_t width,
                  uint32_t height) {
  Settings smaller = settings;
  smaller.resize = std::pair{width, height};
  return job_fits(shape, smaller, limits);
}

// Whether the picture at half its sides would go through as asked otherwise: what
// "resize it" in a refusal by the bound stands for.
bool half_fits(const JobShape& shape, const Settings& settings, const JobLimits& limits) {
  const auto [width, height] = transformed_size(shape.width, shape.height, shape.trim_box, settings);
  return width >= 2 && height >= 2 && resized_fits(shape, settings, limits, width / 2, height / 2);
}

// Whether the picture at some size within `most_pixels` and `most_side` would go
// through as asked otherwise: the largest such size, or one of half its sides, a
// quarter, and so on (the decoded picture stays, so a smaller one may fit where the
// largest does not). What "resize it" in a refusal by an encoder's limit stands for.
bool size_within_fits(const JobShape& shape, const Settings& settings, const JobLimits& limits,
                      uint64_t most_pixels, uint32_t most_side) {
  const auto [width, height] = transformed_size(shape.width, shape.height, shape.trim_box, settings);
  const double scale = std::min({1.0, std::sqrt(double(most_pixels) / (double(width) * height)),
                                 double(most_side) / std::max(width, height)});
  auto w = std::max(uint32_t(1), uint32_t(width * scale)), h = std::max(uint32_t(1), uint32_t(height * scale));
  // A side held at one pixel leaves the other what the limit does.
  if (uint64_t(w) * h > most_pixels) {
    uint32_t& longer = w > h ? w : h;
    longer = uint32_t(std::min<uint64_t>(most_pixels / (w > h ? h : w), most_side));
  }
  for (; w >= 1 && h >= 1; w /= 2, h /= 2)
    if (resized_fits(shape, settings, limits, w, h)) return true;
  return false;
}

// "A", "A or B", "A, B or C".
std::string choice_list(const std::vector<std::string>& choices) {
  std::string text;
  for (size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) text += i + 1 == choices.size() ? " or " : ", ";
    text += choices[i];
  }
  return text;
}

// A choice a refusal may name instead of the settings asked for.
struct Choice {
  const char* name;
  Settings settings;
};

// The choices a refused job's message may name: another compression that costs
// differently (the first of them), another method, then the other formats, with the
// method asked for or, where that would not go through, another.
std::vector<std::vector<Choice>> choices_for(const Settings& settings) {
  std::vector<Choice> compressions;
  for (Compression compression : kCompressions) {
    Settings other = settings;
    other.compression = compression;
    if (encoder_of(other) != encoder_of(settings)) compressions.push_back({"another compression", other});
  }
  std::vector<std::vector<Choice>> choices{compressions};
  // The methods apply to PNG and lossless WebP; AVIF and lossy WebP take the pixels.
  const Encoder encoder = encoder_of(settings);
  if (encoder != Encoder::Avif && encoder != Encoder::WebpLossy && encoder != Encoder::WebpSlowLossy) {
    std::vector<Choice> methods;
    for (Method method : kMethods) {
      Settings other = settings;
      other.method = method;
      if (method != settings.method) methods.push_back({"another method", other});
    }
    choices.push_back(methods);
  }
  // Another format with the method asked for, else with another method.
  struct Other {
    Format format;
    const char* name;
    const char* with_another_method;
  };
  const Other others[] = {{Format::Png, "PNG", "PNG with another method"},
                          {Format::Webp, "WebP", "WebP with another method"},
                          {Format::Avif, "AVIF", nullptr}};
  for (const Other& format : others) {
    if (format.format == settings.format) continue;
    Settings other = settings;
    other.format = format.format;
    std::vector<Choice> group{{format.name, other}};
    if (format.with_another_method && !(format.format == Format::Webp && settings.lossy))
      for (Method method : kMethods) {
        if (method == settings.method) continue;
        Settings another = other;
        another.method = method;
        group.push_back({format.with_another_method, another});
      }
    choices.push_back(group);
  }
  return choices;
}

// The names of the choices whose job would keep within the limits: a group is
// named once, for the first of its settings that would.
std::vector<std::string> working_choices(const JobShape& shape, const Settings& settings, const JobLimits& limits) {
  std::vector<std::string> names;
  for (const auto& group : choices_for(settings)) {
    for (const Choice& choice : group) {
      if (!job_fits(shape, choice.settings, limits)) continue;
      names.push_back(choice.name);
      break;
    }
  }
  return names;
}

// " or choose A, B or C", or nothing without a choice.
std::string or_choose(const std::vector<std::string>& choices) {
  return choices.empty() ? "" : " or choose " + choice_list(choices);
}

// "; resize it or choose A or B.", "; resize it.", "; choose A.", or nothing; a job
// that resizes already is told to resize it smaller.
std::string what_would_go(bool resize, const Settings& settings, const std::vector<std::string>& choices) {
  if (resize) return (resize_target(settings) ? "; resize it smaller" : "; resize it") + or_choose(choices) + ".";
  return choices.empty() ? "" : "; choose " + choice_list(choices) + ".";
}

// A picture's megapixels past a limit: with a decimal, or as many more as it takes to
// tell them from the limit's (14.03 against 14), to the pixel at most.
std::string megapixels_past(uint64_t pixels, uint64_t limit) {
  int decimals = 1;
  auto text = [&](uint64_t count) { return fmt::format("{:.{}f}", double(count) / 1e6, decimals); };
  while (decimals < 6 && text(pixels) == text(limit)) ++decimals;
  return text(pixels);
}

// "Couldn't encode as {format}: {what} is limited to {n} megapixels (this image has
// {m}); resize it or choose {choices}."
std::optional<std::string> pixel_limit_refusal(const JobShape& shape, const Settings& settings,
                                               const JobLimits& limits, uint64_t pixels) {
  const Encoder encoder = encoder_of(settings);
  const uint64_t limit = pixel_limit(encoder, pixel_limits(shape, limits));
  if (!past_pixel_limit(pixels, limit)) return std::nullopt;
  const bool avif = encoder == Encoder::Avif;
  std::string what = avif ? "AVIF" : settings.lossy ? "lossy WebP" : "lossless WebP";
  if (encoder == Encoder::WebpBestLossless || encoder == Encoder::WebpSlowLossy)
    what += fmt::format(" at the {} compression", json_name(settings.compression));
  if (!shape.opaque && limit != pixel_limit(encoder, limits.opaque)) what += " with transparency";
  return fmt::format("Couldn't encode as {}: {} is limited to {} megapixels (this image has {}){}",
                     avif ? "AVIF" : "WebP", what, limit / 1'000'000, megapixels_past(pixels, limit),
                     what_would_go(size_within_fits(shape, settings, limits, limit, avif ? UINT32_MAX : kWebpMaxSide),
                                   settings, working_choices(shape, settings, limits)));
}

// "Couldn't encode as WebP: WebP is limited to 16383 pixels a side (this image is
// {w} x {h}); resize it or choose {choices}."
std::optional<std::string> webp_side_refusal(const JobShape& shape, const Settings& settings, const JobLimits& limits,
                                             uint32_t width, uint32_t height) {
  if (!too_wide_for_webp(settings, width, height)) return std::nullopt;
  return fmt::format("Couldn't encode as WebP: WebP is limited to {} pixels a side (this image is {} x {}){}",
                     kWebpMaxSide, width, height,
                     what_would_go(size_within_fits(shape, settings, limits, UINT64_MAX, kWebpMaxSide), settings,
                                   working_choices(shape, settings, limits)));
}

}  // namespace

std::string job_decode_detail(JobKind kind, const JobLimits& limits) {
  const uint64_t bound = kind == JobKind::Info ? limits.info_bytes : limits.render_bytes;
  if (bound < kMiB)
    if (const auto room = least_room(limits, {}))
      return limit_name(*room->limit) + " leaves no memory for a job beside what the process holds";
  return fmt::format("the file and its decoded pixels would need more than the {} MiB of memory one job may use",
                     bound / kMiB);
}

namespace {

// Whether the settings change the picture's size: a resize to its own size is none.
bool resizes(const JobShape& shape, const Settings& settings) {
  const auto target = resize_target(settings);
  Settings unresized = settings;
  unresized.resize.reset();
  return target && *target != transformed_size(shape.width, shape.height, shape.trim_box, unresized);
}

// "the job would need about {n} MiB of memory, more than the {bound} MiB one job may
// use", its AVIF encoder's "… more than the {bound} MiB its process may use", or the
// limit that leaves either no memory at all.
std::string shortfall_detail(const Shortfall& short_of) {
  if (short_of.bound.bytes < kMiB && short_of.bound.limit)
    return limit_name(*short_of.bound.limit) +
           (short_of.encoder ? " leaves no memory for the AVIF encoder beside what its process and its threads hold"
                             : " leaves no memory for this job beside what the process and the job's threads hold");
  return fmt::format("{} would need about {} MiB of memory, more than the {} MiB {} may use",
                     short_of.encoder ? "the AVIF encoder" : "the job", mib(short_of.need),
                     short_of.bound.bytes / kMiB, short_of.encoder ? "its process" : "one job");
}

}  // namespace

std::optional<std::string> job_refusal(const JobShape& asked, const Settings& settings, const JobLimits& limits) {
  const JobShape shape = with_pool_workers(asked, settings, limits);
  const auto [width, height] = transformed_size(shape.width, shape.height, shape.trim_box, settings);
  const std::optional<Shortfall> short_of = shortfall(shape, settings, limits);
  auto too_much = [&](const std::string& lead) {
    return fmt::format("{}: {}{}", lead, shortfall_detail(*short_of),
                       what_would_go(half_fits(shape, settings, limits), settings,
                                     working_choices(shape, settings, limits)));
  };
  // A resize that the job cannot afford is named first: it is what was asked for.
  if (resizes(shape, settings) && short_of) {
    const auto target = *resize_target(settings);
    return too_much(fmt::format("Couldn't resize to {} x {}", target.first, target.second));
  }
  if (auto refusal = webp_side_refusal(shape, settings, limits, width, height)) return refusal;
  if (auto refusal = pixel_limit_refusal(shape, settings, limits, uint64_t(width) * height)) return refusal;
  if (short_of) return too_much("Couldn't compress the image");
  return std::nullopt;
}

bool colors_would_tell(const JobShape& shape, const Settings& settings, const JobLimits& limits) {
  if (shape.colors || job_fits(shape, settings, limits)) return false;
  // Only a quantizer's histogram depends on the colors: a job whose fit a count can
  // change is one that doesn't fit with as many colors as pixels and fits with one.
  JobShape fewest = shape;
  fewest.colors = 1;
  auto count_decides = [&](const Settings& s) { return job_fits(fewest, s, limits) && !job_fits(shape, s, limits); };
  if (count_decides(settings)) return true;
  for (const auto& group : choices_for(settings))
    for (const Choice& choice : group)
      if (count_decides(choice.settings)) return true;
  return false;
}

void describe_pixels(JobShape& shape, std::span<const uint8_t> rgba, const Settings& settings,
                     const JobLimits& limits) {
  shape.opaque = all_opaque(rgba);
  shape.colors.reset();
  if (!colors_would_tell(shape, settings, limits)) return;
  // The count's keys take what the job leaves beside the pixels it holds.
  const uint64_t held = shape.held + (shape.owned ? rgba.size() : 0);
  const uint64_t room = limits.render_bytes > held ? limits.render_bytes - held : 0;
  shape.colors = count_distinct_colors(rgba.data(), rgba.size() / 4, color_count_keys(rgba.size(), room));
}

}  // namespace lumenfold
