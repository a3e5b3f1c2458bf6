/*
 * Finds the per-user configuration folder from the environment or the user database, and keeps two
 * files there: the preferences as JSON and an install identifier as a UUID. The path lookups build
 * on one another, from home_dir up to preferences_path, and an empty optional from one passes
 * through the rest. Loading preferences falls back to an empty object, while saving reports its
 * errors. Nothing is cached, so a later call looks at the environment and the files again.
 */
#include "config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/files.h"
#include "common/utf8.h"

namespace lumenfold {
namespace fs = std::filesystem;

namespace {

// Deeper documents are refused rather than risking the parser's stack.
constexpr int kMaxJsonDepth = 128;

// Counts open brackets outside strings before the parser sees the text. Mismatched brackets are
// left to the parser: a stray closer takes the count below zero, but the parse fails at that same
// character.
bool nesting_within_limit(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}


std::optional<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 even when the user has no entry, so found is checked too. The entry's
  // strings lie in buffer, and the returned path copies them.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

bool all_hex(std::string_view text) {
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool is_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i : {8u, 13u, 18u, 23u})
    if (text[i] != '-') return false;
  return all_hex(text.substr(0, 8)) && all_hex(text.substr(9, 4)) && all_hex(text.substr(14, 4)) &&
         all_hex(text.substr(19, 4)) && all_hex(text.substr(24, 12));
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

std::string trim_white_space(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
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

// A relative or empty XDG_CONFIG_HOME is passed over for .config under the home directory.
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

// Answers an empty object for a missing, unreadable or malformed file, so callers can't tell these
// apart. Valid JSON of another type, such as an array, is returned as it stands.
nlohmann::ordered_json load_preferences() {
  auto empty = nlohmann::ordered_json::object();
  auto path = preferences_path();
  if (!path) return empty;
  auto text = read_file(*path);
  if (!text || !is_valid_utf8(*text)) return empty;
  // A byte-order mark is not JSON white space.
  if (text->rfind("\xEF\xBB\xBF", 0) == 0) return empty;
  if (!nesting_within_limit(*text)) return empty;
  auto value = nlohmann::ordered_json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error shows up as a discarded value.
  if (value.is_discarded()) return empty;
  return value;
}

// Invalid UTF-8 in a string is replaced by U+FFFD, where the default handler would throw. Other
// non-ASCII text is written unescaped.
std::string preferences_text(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Writes the whole text to a sibling file and renames it over the old one, so that a reader
// opening preferences.json finds either the old document or the new one. A failure before the
// rename leaves the old file untouched.
Result<void> save_preferences(const nlohmann::ordered_json& value) {
  auto path = preferences_path();
  if (!path) return fail("No settings folder.");
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail(os_error_text(ec.value()));

  fs::path temporary = *path;
  // preferences.json becomes preferences.json.tmp, in the same folder because rename can't cross
  // file systems.
  temporary.replace_extension("json.tmp");
  std::string text = preferences_text(value);

  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error_text(errno));
  if (int error = write_all(fd, text)) {
    ::close(fd);
    return fail(os_error_text(error));
  }
  // close can report a write error that came late, so it is checked before the new file takes the
  // old one's place.
  if (::close(fd) != 0) return fail(os_error_text(errno));
  if (::rename(temporary.c_str(), path->c_str()) != 0) return fail(os_error_text(errno));
  return {};
}

bool is_uuid_text(const std::string& text) {
  std::string_view view = text;
  if (starts_with_ignoring_case(view, "urn:uuid:")) return is_hyphenated_uuid(view.substr(9));
  if (view.size() == 38 && view.front() == '{' && view.back() == '}')
    return is_hyphenated_uuid(view.substr(1, 36));
  if (view.size() == 32) return all_hex(view);
  return is_hyphenated_uuid(view);
}

std::string random_uuid_v4() {
  unsigned char bytes[16];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop fills
    // the rest.
    ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n > 0) filled += size_t(n);
    else if (errno != EINTR) std::abort();
  }
  bytes[6] = (bytes[6] & 0x0F) | 0x40;
  bytes[8] = (bytes[8] & 0x3F) | 0x80;
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0x0F];
  }
  return text;
}

AppInfo app_info() {
  AppInfo info{kVersion, system_text(), ""};
  auto dir = app_config_dir();
  if (!dir) return info;
  fs::path id_path = *dir / "install-id";
  if (auto text = read_file(id_path); text && is_valid_utf8(*text)) {
    std::string trimmed = trim_white_space(*text);
    if (is_uuid_text(trimmed)) {
      // The stored form is kept as it was written, not normalised to hyphenated lower case.
      info.install_id = trimmed;
      return info;
    }
  }
  info.install_id = random_uuid_v4();
  std::error_code ec;
  fs::create_directories(*dir, ec);
  std::ofstream out(id_path, std::ios::binary | std::ios::trunc);
  out << info.install_id;  // a failed write is ignored: the identifier is answered anyway
  return info;
}

nlohmann::ordered_json to_json(const AppInfo& info) {
  return {{"version", info.version}, {"os", info.os}, {"installId", info.install_id}};
}

}  // namespace lumenfold
