// The install identifier in "install-id" and the UUID texts it is read and made as.
#include "config/install_id.h"

#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "common/files.h"
#include "common/utf8.h"
#include "config/config.h"

namespace lumenfold {
namespace fs = std::filesystem;

namespace {

// An empty text passes, so callers fix the length first. The cast to unsigned char matters because
// isxdigit is undefined for negative values other than EOF.
bool all_hex(std::string_view text) {
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool is_hyphenated_uuid(std::string_view text) {
  // The length check comes first because it keeps the indexes and substr offsets below in range.
  if (text.size() != 36) return false;
  for (size_t i : {8u, 13u, 18u, 23u})
    if (text[i] != '-') return false;
  return all_hex(text.substr(0, 8)) && all_hex(text.substr(9, 4)) && all_hex(text.substr(14, 4)) &&
         all_hex(text.substr(19, 4)) && all_hex(text.substr(24, 12));
}

// The prefix must be given in lower case, as only the text is folded.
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

bool is_uuid_text(const std::string& text) {
  std::string_view view = text;
  // What follows the nine-character prefix must be hyphenated; bare hex or braces are refused
  // there.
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
    ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n > 0) filled += size_t(n);
    else if (errno != EINTR) std::abort();
  }
  // Puts the version, 4, in the high half of byte 6: 0xAB becomes 0x4B.
  bytes[6] = (bytes[6] & 0x0F) | 0x40;
  // Sets the top two bits of byte 8 to 10, the standard variant: 0xFF becomes 0xBF.
  bytes[8] = (bytes[8] & 0x3F) | 0x80;
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    // The hyphens fall before bytes 4, 6, 8 and 10; with 32 digits they give the 36 characters
    // is_hyphenated_uuid expects.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0x0F];
  }
  return text;
}

// With no configuration folder the identifier stays empty. If a new one can't be stored, the next
// call makes another, so it is not stable then.
AppInfo app_info() {
  AppInfo info{kVersion, system_text(), ""};
  auto dir = app_config_dir();
  if (!dir) return info;
  fs::path id_path = *dir / "install-id";
  // A missing, unreadable or malformed file leads to a new identifier that replaces it.
  if (auto text = read_file(id_path); text && is_valid_utf8(*text)) {
    std::string trimmed = trim_white_space(*text);
    if (is_uuid_text(trimmed)) {
      info.install_id = trimmed;
      return info;
    }
  }
  info.install_id = random_uuid_v4();
  std::error_code ec;
  fs::create_directories(*dir, ec);
  // A failed write is ignored: the identifier is answered anyway.
  (void)write_file_atomically(
      id_path, std::span(reinterpret_cast<const uint8_t*>(info.install_id.data()), info.install_id.size()));
  return info;
}

nlohmann::ordered_json to_json(const AppInfo& info) {
  return {{"version", info.version}, {"os", info.os}, {"installId", info.install_id}};
}

}  // namespace lumenfold
