// The updater: one signed release manifest over HTTPS, the download of the release
// verified before anything is written, and the replacement of the running
// executable. The network comes from the application (`Fetcher`), so that every
// HTTPS request of the application shares one TLS set-up. Headless; the page
// commands "plugin:updater|…" are built on these functions.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/files.h"
#include "framework/minisign.h"
#include "framework/result.h"
#include "framework/semver.h"

namespace lumenfold::framework {

inline constexpr std::uint64_t kManifestLimitBytes = 1024 * 1024;
inline constexpr std::uint64_t kDownloadLimitBytes = 256ull * 1024 * 1024;

// ---- the network, as the application provides it -------------------------------

struct FetchRequest {
  std::string url;
  std::string user_agent;
  long timeout_ms = 0;       // the whole exchange; 0: no limit
  long idle_timeout_ms = 0;  // give up when nothing arrives for this long; 0: no limit
};

struct FetchSink {
  // The final response's success status arrived; the body's length when known.
  // Returning false stops the transfer.
  std::function<bool(std::optional<std::uint64_t> content_length)> on_start;
  // A piece of a success response's body. Returning false stops the transfer.
  std::function<bool(const std::uint8_t* data, std::size_t size)> on_data;
  // Polled while the transfer runs; false stops it.
  std::function<bool()> keep_going;
};

// One GET that speaks only HTTPS, redirects included, checks the peer, and sends
// the request's user-agent. Answers the final response's HTTP status (its body
// went to the sink only for a 2xx status), or the transfer's failure text (also
// when the sink stopped it).
using Fetcher = std::function<Result<long>(const FetchRequest&, const FetchSink&)>;

// What the application configures.
struct UpdaterSettings {
  std::string endpoint;    // the HTTPS address of the release manifest
  std::string public_key;  // Base64 of a minisign public-key file
  std::string user_agent;
  Fetcher fetcher;
};

// Whether the settings let the application update itself: a manifest address, the
// key that verifies releases and the network. A build made without a key takes no
// updates, and its updater commands refuse with one text.
bool updates_configured(const UpdaterSettings& settings);

// ---- releases -----------------------------------------------------------------

// The manifest's platform key of this build's machine, e.g. "linux-x86_64".
std::string_view platform_key();

struct Release {
  std::string version;  // canonical semantic version text
  std::string notes;    // empty when the manifest has none
  std::string date;     // the manifest's "pub_date" text; empty when none
  std::string url;      // HTTPS address of this platform's executable
  std::string signature;
};

// Reads {"version", "notes", "pub_date", "platforms": {"<platform>": {"url",
// "signature"}}}; refuses anything else with a text that says what is wrong.
Result<Release> read_release_manifest(std::string_view json, std::string_view platform);

// Whether the manifest's version ranks above `current`; a malformed version on
// either side is a failure, not an update.
Result<bool> is_newer_release(const Release& release, std::string_view current);

// The release offered by the settings' manifest when it is newer than `current`,
// else nothing. Blocks on the network.
Result<std::optional<Release>> check_for_release(const UpdaterSettings& settings, std::string_view current);

// A release names its version in its signature's trusted comment, which the global
// signature covers: one of the comment's tab-separated fields is "version:" and
// the version, e.g. "timestamp:1700000000\tfile:lumenfold\thashed\tversion:1.1.0"
// (scripts/sign-release writes it). Passes when that version is `version`; an
// older signed build offered under a newer version is refused, and so is a
// comment without the field, or with two, since it cannot prove which release it
// signs. Every refusal names the signature.
Result<void> check_signed_version(std::string_view trusted_comment, std::string_view version);

// ---- downloads ------------------------------------------------------------------

struct DownloadEvents {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> progress;
  std::function<void()> finished;
  // Polled during the download; false cancels it (the page went away).
  std::function<bool()> wanted;
};

using ReleaseBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// Downloads the release into memory (at most kDownloadLimitBytes), then checks
// its signature with the settings' public key, that the signature names the
// release's version, and that it is an executable for this machine. Nothing is
// written anywhere. Blocks on the network.
Result<ReleaseBytes> download_release(const Release& release, const UpdaterSettings& settings,
                                      const DownloadEvents& events);

// A 64-bit ELF executable (or position-independent executable) for this machine.
Result<void> check_executable_for_this_machine(std::span<const std::uint8_t> bytes);

// An installed update. Once the new program is in place the installation has
// happened, even when its folder could not be synced afterwards: `caveat` then says
// so ("the update was installed, but …"), else it is empty.
struct Installation {
  std::string caveat;
};

// Replaces the file at `path` with `bytes` through write_file_atomically (files.h),
// with the old file's permission bits less the set-id bits, then syncs the folder.
// A folder the program may not write to is refused; no temporary file is left
// behind, also when the program is killed during the install. `options` are the
// writer's (tests watch or fail the folder's sync there); the mode is set here.
Result<Installation> replace_executable(const std::string& path, std::span<const std::uint8_t> bytes,
                                        WriteOptions options = {});

// The running program's file, links resolved ("" when it cannot be told).
std::string running_executable_path();

}  // namespace lumenfold::framework
