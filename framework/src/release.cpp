// Releases: the manifest, the check against the running version, and the download
// with its signature and machine checks.
#include <elf.h>
#include <fmt/format.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "framework/updater.h"

namespace lumenfold::framework {

namespace {

constexpr std::uint64_t kProgressStep = 256 * 1024;  // bytes per "Progress" event at most once

#if defined(__x86_64__)
// Each branch sets a pair that must agree: kPlatform picks the build in the manifest's
// "platforms", and kMachine is what the downloaded file's ELF header must then say.
constexpr std::string_view kPlatform = "linux-x86_64";
constexpr std::uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::string_view kPlatform = "linux-aarch64";
constexpr std::uint16_t kMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr std::string_view kPlatform = "linux-i686";
constexpr std::uint16_t kMachine = EM_386;
#elif defined(__arm__)
constexpr std::string_view kPlatform = "linux-armv7";
constexpr std::uint16_t kMachine = EM_ARM;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view kPlatform = "linux-riscv64";
constexpr std::uint16_t kMachine = EM_RISCV;
#else
#error "the updater does not know this machine's platform name"
#endif

bool https_address(const std::string& url) { return url.starts_with("https://") && url.size() > 8; }

// A missing or null field gives empty text. Only a value of another type gives nullopt, and then
// `error` has been set.
std::optional<std::string> optional_text(const nlohmann::ordered_json& object, const char* key, std::string& error) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    error = fmt::format("the release manifest's \"{}\" is not text", key);
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Copies instead of casting the pointer, since the bytes need not be aligned for Word. Nothing is
// bounds-checked here: the caller makes sure that offset plus the word's size fits.
template <typename Word>
Word read_word(std::span<const std::uint8_t> bytes, std::size_t offset) {
  Word value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;  // this machine's byte order, checked before reading
}

}  // namespace

std::string_view platform_key() { return kPlatform; }

// Either every required field is present and well formed or the whole manifest is refused. The
// signature is only required to be non-empty text here; download_release verifies it once there
// are bytes to check.
Result<Release> read_release_manifest(std::string_view json, std::string_view platform) {
  // The last argument turns parse exceptions off, so bad JSON comes back as a discarded value.
  nlohmann::ordered_json manifest = nlohmann::ordered_json::parse(json, nullptr, false);
  if (manifest.is_discarded()) return fail("the release manifest is not JSON");
  if (!manifest.is_object()) return fail("the release manifest is not a JSON object");

  Release release;
  auto version = manifest.find("version");
  if (version == manifest.end() || !version->is_string()) return fail("the release manifest has no \"version\" text");
  auto parsed = parse_semver(version->get<std::string>());
  if (!parsed) return fail(fmt::format("the release manifest's version: {}", parsed.error()));
  // Keeps the text rebuilt from the parsed version, not the manifest's own spelling.
  release.version = semver_text(*parsed);

  std::string error;
  auto notes = optional_text(manifest, "notes", error);
  auto date = optional_text(manifest, "pub_date", error);
  // Both reads share `error`, so when both fail the message is the one about "pub_date".
  if (!notes || !date) return fail(error);
  release.notes = std::move(*notes);
  release.date = std::move(*date);

  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) {
    return fail("the release manifest has no \"platforms\" object");
  }
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object()) {
    return fail(fmt::format("the release manifest offers no build for {}", platform));
  }
  auto url = entry->find("url");
  if (url == entry->end() || !url->is_string() || !https_address(url->get<std::string>())) {
    return fail(fmt::format("the release manifest's \"url\" for {} is not an HTTPS address", platform));
  }
  auto signature = entry->find("signature");
  if (signature == entry->end() || !signature->is_string() || signature->get<std::string>().empty()) {
    return fail(fmt::format("the release manifest has no \"signature\" text for {}", platform));
  }
  release.url = url->get<std::string>();
  release.signature = signature->get<std::string>();
  return release;
}

// True only for a strictly higher version: an equal or older release gives false. A version that
// can't be parsed, on either side, is an error and not a "no".
Result<bool> is_newer_release(const Release& release, std::string_view current) {
  auto offered = parse_semver(release.version);
  if (!offered) return fail(fmt::format("the release manifest's version: {}", offered.error()));
  auto running = parse_semver(current);
  if (!running) return fail(fmt::format("the running version: {}", running.error()));
  return compare_semver(*offered, *running) > 0;
}

bool updates_configured(const UpdaterSettings& settings) {
  return !settings.endpoint.empty() && !settings.public_key.empty() && static_cast<bool>(settings.fetcher);
}

// Has three outcomes: an error, an empty optional when the release offered is not newer, or the
// release to download.
Result<std::optional<Release>> check_for_release(const UpdaterSettings& settings, std::string_view current) {
  if (!https_address(settings.endpoint)) return fail("the release manifest's address is not an HTTPS address");
  if (!settings.fetcher) return fail("this build has no HTTPS client for updates");

  std::string text;
  bool too_large = false;
  FetchSink sink;
  sink.on_start = [&](std::optional<std::uint64_t> length) {
    // A declared length over the limit stops the fetch before any body is read. A missing length
    // passes, and on_data does the counting.
    too_large = length && *length > kManifestLimitBytes;
    return !too_large;
  };
  sink.on_data = [&](const std::uint8_t* data, std::size_t size) {
    // Counted before appending, so `text` never grows past the limit even if the declared length
    // was absent or too small.
    too_large = text.size() + size > kManifestLimitBytes;
    if (!too_large) text.append(reinterpret_cast<const char*>(data), size);
    return !too_large;
  };
  sink.keep_going = [] { return true; };
  FetchRequest request{settings.endpoint, settings.user_agent, 30000, 30000};
  auto status = settings.fetcher(request, sink);
  // Tested before the status, so the size is given as the reason whatever the fetcher returns
  // after being stopped.
  if (too_large) return fail("the release manifest is larger than 1 MiB");
  if (!status) return fail(status.error());
  if (*status < 200 || *status > 299) {
    return fail(fmt::format("the release manifest request was answered with HTTP status {}", *status));
  }

  auto release = read_release_manifest(text, platform_key());
  if (!release) return fail(release.error());
  auto newer = is_newer_release(*release, current);
  if (!newer) return fail(newer.error());
  if (!*newer) return std::optional<Release>();
  return std::optional<Release>(std::move(*release));
}

// Ties the downloaded bytes to the version offered. The manifest's version is not itself covered
// by the signature check, so a validly signed older build listed under a newer number is refused
// here. Fields are separated by tabs: "a:1", a tab, then "version:1.2.0" names 1.2.0.
Result<void> check_signed_version(std::string_view trusted_comment, std::string_view version) {
  constexpr std::string_view kField = "version:";
  std::optional<std::string_view> named;
  for (std::size_t start = 0;;) {
    const std::size_t tab = trusted_comment.find('\t', start);
    const std::string_view field =
        trusted_comment.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    if (field.starts_with(kField)) {
      // Two version fields are refused even when they agree, so there is never a choice between
      // them.
      if (named) return fail("the update's signature names more than one version");
      named = field.substr(kField.size());
    }
    // No further tab means this was the last field. After a trailing tab, `start` equals the size,
    // which substr accepts as an empty field.
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (!named) return fail("the update's signature does not name its version, so it cannot prove which release it is");
  auto signed_version = parse_semver(*named);
  if (!signed_version) return fail("the update's signature does not name a valid version");
  auto offered = parse_semver(version);
  if (!offered) return fail(fmt::format("the release manifest's version: {}", offered.error()));
  if (semver_text(*signed_version) != semver_text(*offered)) {
    return fail(fmt::format("the update's signature is for version {}, not {}", semver_text(*signed_version),
                            semver_text(*offered)));
  }
  return {};
}

// The bytes are returned only after the signature, the signed version and the executable header
// have all passed, in that order. The whole file is held in memory, at most kDownloadLimitBytes.
Result<ReleaseBytes> download_release(const Release& release, const UpdaterSettings& settings,
                                      const DownloadEvents& events) {
  if (!https_address(release.url)) return fail("the update's address is not an HTTPS address");
  if (!settings.fetcher) return fail("this build has no HTTPS client for updates");
  auto key = read_public_key_setting(settings.public_key);
  if (!key) return fail(key.error());

  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  std::string stopped;  // why the download was stopped, when it was
  std::uint64_t unreported = 0;
  // Sends the bytes counted since the last event and starts again from zero. With nothing new it
  // sends no event, so the closing call can be made unconditionally.
  auto report = [&] {
    if (unreported > 0 && events.progress) events.progress(unreported);
    unreported = 0;
  };
  FetchSink sink;
  sink.on_start = [&](std::optional<std::uint64_t> length) {
    if (length && *length > kDownloadLimitBytes) {
      stopped = "the update is larger than 256 MiB";
      return false;
    }
    // Reserved only after the limit check, so an oversized declared length never turns into an
    // allocation.
    if (length) bytes->reserve(static_cast<std::size_t>(*length));
    if (events.started) events.started(length);
    return true;
  };
  sink.on_data = [&](const std::uint8_t* data, std::size_t size) {
    // Checked for every chunk, because the length may be missing or wrong.
    if (bytes->size() + size > kDownloadLimitBytes) {
      stopped = "the update is larger than 256 MiB";
      return false;
    }
    bytes->insert(bytes->end(), data, data + size);
    unreported += size;
    // With chunks of 100 KiB, the third brings the count to 300 KiB and is reported as one event
    // of that size; a fourth and last chunk waits for the report after the fetch.
    if (unreported >= kProgressStep) report();
    return true;
  };
  sink.keep_going = [&] {
    // Without a `wanted` callback the download always goes on.
    if (events.wanted && !events.wanted()) {
      stopped = "the download was cancelled: the page that asked for it is gone";
      return false;
    }
    return true;
  };
  FetchRequest request{release.url, settings.user_agent, 0, 60000};
  auto status = settings.fetcher(request, sink);
  // A reason set by the callbacks comes before the fetcher's own error, which could only say that
  // the transfer ended early.
  if (!stopped.empty()) return fail(stopped);
  if (!status) return fail(fmt::format("the update could not be downloaded: {}", status.error()));
  if (*status < 200 || *status > 299) {
    return fail(fmt::format("the update's download request was answered with HTTP status {}", *status));
  }
  // Reports the remainder below one step, so the progress amounts add up to the size downloaded.
  // `finished` follows, before the checks below: it means the transfer is complete, not that the
  // update was accepted.
  report();
  if (events.finished) events.finished();

  auto trusted_comment = verify_minisign(*bytes, release.signature, *key);
  if (!trusted_comment) return fail(trusted_comment.error());
  // The comment is read for its version only once verify_minisign has accepted it along with the
  // bytes.
  if (auto named = check_signed_version(*trusted_comment, release.version); !named) return fail(named.error());
  if (auto runnable = check_executable_for_this_machine(*bytes); !runnable) return fail(runnable.error());
  return ReleaseBytes(std::move(bytes));
}

// Looks at the ELF header only. The layout expected follows this program's own pointer size, so a
// 32-bit build accepts only 32-bit files, even on a 64-bit system.
Result<void> check_executable_for_this_machine(std::span<const std::uint8_t> bytes) {
  using Header = std::conditional_t<sizeof(void*) == 8, Elf64_Ehdr, Elf32_Ehdr>;
  constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  constexpr unsigned char kData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
  auto refuse = [](std::string_view why) {
    return fail(fmt::format("the update is not a program for this computer: {}", why));
  };
  // The size test comes first: it keeps the magic comparison and every header read below within
  // the bytes.
  if (bytes.size() < sizeof(Header) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
    return refuse("it is not an ELF file");
  }
  // These are single bytes, readable whatever the file's byte order. They must match before
  // read_word takes wider fields in this machine's order.
  if (bytes[EI_CLASS] != kClass || bytes[EI_DATA] != kData || bytes[EI_VERSION] != EV_CURRENT) {
    return refuse("it is built for another kind of processor");
  }
  const auto type = read_word<decltype(Header::e_type)>(bytes, offsetof(Header, e_type));
  const auto machine = read_word<decltype(Header::e_machine)>(bytes, offsetof(Header, e_machine));
  const auto entry = read_word<decltype(Header::e_entry)>(bytes, offsetof(Header, e_entry));
  // Class and byte order are not enough: x86-64 and little-endian AArch64 files are both 64-bit
  // and little-endian, and differ only here.
  if (machine != kMachine) return refuse("it is built for another kind of processor");
  // A shared library is also of the dynamic type, but has no entry point.
  if ((type != ET_EXEC && type != ET_DYN) || entry == 0) return refuse("it is not an executable");
  return {};
}

}  // namespace lumenfold::framework
