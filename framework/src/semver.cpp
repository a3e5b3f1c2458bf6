// Semantic version numbers: reading them strictly and ranking them.
#include "framework/semver.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace lumenfold::framework {

namespace {

// Parsing peels a version from the right: build metadata after the first '+', then the pre-release
// after the first '-', and what is left must be exactly three numbers. Ranking goes the other way,
// from the major number down to the pre-release identifiers, and leaves build metadata out.
// Ranking relies on the parser having refused leading zeros, since numeric identifiers are
// compared as text.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}
// The empty check matters because all_of is true for an empty range.
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// A numeric part: digits only, no leading zero, within 64 bits.
bool read_number(std::string_view part, std::uint64_t& out) {
  if (!all_digits(part) || (part.size() > 1 && part[0] == '0')) return false;
  std::uint64_t value = 0;
  for (char c : part) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 read so far, a
    // next digit 5 gives exactly the 64-bit maximum and passes; a 6 lowers the limit to ...160 and
    // is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

// Keeps empty parts: "1..2" gives three, and empty text gives one empty part, which the callers
// then refuse. The parts are views into `text`.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Dot-separated identifiers, none empty; numeric pre-release identifiers have no
// leading zero.
bool read_identifiers(std::string_view text, bool pre_release, std::vector<std::string>& out) {
  for (std::string_view id : split(text, '.')) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return false;
    if (pre_release && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
    out.emplace_back(id);
  }
  return true;
}

int compare_identifier(const std::string& a, const std::string& b) {
  const bool a_number = all_digits(a), b_number = all_digits(b);
  if (a_number && b_number) {
    // Length decides first, so "9" ranks below "10" and numbers beyond 64 bits still compare
    // correctly.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;  // no leading zeros
    return a.compare(b);
  }
  if (a_number != b_number) return a_number ? -1 : 1;  // numbers rank below words
  return a.compare(b);
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  auto refuse = [&] { return fail(fmt::format("\"{}\" is not a valid version number (major.minor.patch)", text)); };
  std::string_view rest = text;
  if (!rest.empty() && rest[0] == 'v') rest.remove_prefix(1);

  SemVer version;
  std::string_view build;
  // Build metadata goes first because it may hold dashes: in "1.0.0+a-b" the dash must not start a
  // pre-release.
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    std::vector<std::string> ignored;
    if (!read_identifiers(build, false, ignored)) return refuse();
    version.build = std::string(build);
  }
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    if (!read_identifiers(rest.substr(dash + 1), true, version.pre)) return refuse();
    rest = rest.substr(0, dash);
  }
  auto core = split(rest, '.');
  if (core.size() != 3 || !read_number(core[0], version.major) || !read_number(core[1], version.minor) ||
      !read_number(core[2], version.patch)) {
    return refuse();
  }
  return version;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release ranks below its release.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    // The text comparison may return any signed value; it is reduced to -1 or 1 here.
    if (int order = compare_identifier(a.pre[i], b.pre[i]); order != 0) return order < 0 ? -1 : 1;
  }
  if (a.pre.size() == b.pre.size()) return 0;
  // With all shared identifiers equal, the shorter list ranks lower: "1.0.0-alpha" comes before
  // "1.0.0-alpha.1".
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

// Rebuilds the parsed text, without a leading 'v'.
std::string semver_text(const SemVer& version) {
  std::string text = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
  for (std::size_t i = 0; i < version.pre.size(); ++i) text += (i == 0 ? "-" : ".") + version.pre[i];
  if (!version.build.empty()) text += "+" + version.build;
  return text;
}

}  // namespace lumenfold::framework
