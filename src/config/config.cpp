// The identity, the configuration directory and the preferences document.
#include "config/config.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "common/files.h"
#include "common/utf8.h"

namespace lumenfold {
namespace fs = std::filesystem;

namespace {

// Deeper documents are refused rather than risking the stack of whoever copies them.
bool nesting_within_limit(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the character after a backslash, so an escaped quote does not end the string and
      // brackets after it stay uncounted.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With the limit at 128, the 128th open level passes and the 129th is refused.
      if (++depth > kMaxPreferencesDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

std::string too_large_text() {
  // A shift by 20 divides by 1048576, so the limit of 1024 * 1024 bytes reads as 1 MiB.
  return "larger than " + std::to_string(kMaxPreferencesBytes >> 20) + " MiB";
}

// An empty HOME counts as unset, and the user database is asked instead.
std::optional<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no fixed limit; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

}  // namespace

const char* architecture_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#else
  return "unknown";
#endif
}

std::string system_text() { return std::string("Linux (") + architecture_name() + ")"; }

std::optional<fs::path> config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return fs::path(xdg);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config";
}

std::optional<fs::path> app_config_dir() {
  auto base = config_dir();
  if (!base) return std::nullopt;
  return *base / kIdentifier;
}

std::optional<fs::path> preferences_path() {
  auto dir = app_config_dir();
  if (!dir) return std::nullopt;
  return *dir / "preferences.json";
}

// Each check bounds the ones after it: the size caps how much the others scan, and the depth is
// known before the parser builds nested values. Any JSON value passes, not only an object, so
// callers must check the type.
Result<nlohmann::ordered_json> parse_preferences_text(const std::string& text) {
  if (text.size() > kMaxPreferencesBytes) return fail(too_large_text());
  if (!is_valid_utf8(text)) return fail("not UTF-8");
  // A byte-order mark is not JSON white space.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) return fail("a byte-order mark before the JSON");
  if (!nesting_within_limit(text))
    return fail("nested deeper than " + std::to_string(kMaxPreferencesDepth) + " levels");
  auto value = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail("not JSON");
  return value;
}

Result<nlohmann::ordered_json> read_preferences() {
  auto path = preferences_path();
  if (!path) return fail("no configuration folder");
  // Read before every tool call: a file that states 0 bytes but streams (a link to
  // the kernel's log) must neither hold the call nor be drained by it.
  auto text = read_file(*path, kMaxPreferencesBytes, ReadExtent::StatedSize);
  // An oversized file gets the same wording as in parse_preferences_text; other codes are
  // described as operating system errors.
  if (!text) return fail(text.error() == kFileTooLarge ? too_large_text() : os_error_text(text.error()));
  return parse_preferences_text(*text);
}

nlohmann::ordered_json load_preferences() {
  auto value = read_preferences();
  if (!value) return nlohmann::ordered_json::object();
  return std::move(value).value();
}

std::string preferences_text(const nlohmann::ordered_json& value) {
  // The replace handler turns invalid UTF-8 into U+FFFD, so that what is saved passes the UTF-8
  // check when it is read.
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<void> save_preferences(const nlohmann::ordered_json& value) {
  auto path = preferences_path();
  if (!path) return fail("No settings folder.");
  // What the next start could not read back would be lost there: refuse it now.
  std::string text = preferences_text(value);
  // Runs the reader's own checks on the exact text to be written, before the folder is created. A
  // document nested 129 deep or printed to more than 1 MiB fails here, though it is a valid value
  // in memory.
  if (auto readable = parse_preferences_text(text); !readable)
    return fail("These preferences couldn't be read back (" + readable.error() + "), so they were not saved.");

  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail(os_error_text(ec.value()));

  // The span only points into text, which must stay alive and unchanged until the call returns.
  auto written = write_file_atomically(*path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!written) return fail(os_error_text(written.error()));
  return {};
}

}  // namespace lumenfold
