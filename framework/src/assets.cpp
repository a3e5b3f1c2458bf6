// The embedded assets: Brotli decoding, lookup by path, the pages' script hashes and
// content-security policy, and media types by file name.
#include "framework/assets.h"

#include <algorithm>

#include <brotli/decode.h>

namespace lumenfold::framework {

// Gives the decoded bytes only when the Brotli stream ends exactly where the input does; truncated
// or corrupt data, empty input and bytes left over give nullopt, not a partial result.
std::optional<std::vector<std::uint8_t>> brotli_decode(const unsigned char* data, std::size_t size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint8_t buffer[65536];
  std::size_t available_in = size;
  const std::uint8_t* next_in = data;
  BrotliDecoderResult result;
  // The output size isn't known beforehand, so each pass reuses the 64 KiB buffer while next_in
  // and available_in carry on from the last one; 150000 decoded bytes take at least three passes.
  do {
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out,
                                           nullptr);
    out.insert(out.end(), buffer, next_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // All the input was offered at once, so a decoder asking for more means the stream is cut short;
  // that ends the loop and fails here.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

// Decodes afresh on each call. nullopt stands for both an unlisted path and data that doesn't
// decode.
std::optional<std::vector<std::uint8_t>> asset_bytes(const AssetSet& set, std::string_view path) {
  for (const auto& file : set.files) {
    if (file.path == path) return brotli_decode(file.data, file.size);
  }
  return std::nullopt;
}

std::vector<std::string> asset_paths(const AssetSet& set) {
  std::vector<std::string> paths;
  for (const auto& file : set.files) paths.emplace_back(file.path);
  return paths;
}

// The set's shared hashes come first, then the page's own; a path with no entry still gets the
// shared ones.
std::vector<std::string> page_script_hashes(const AssetSet& set, std::string_view path) {
  std::vector<std::string> hashes(set.script_hashes.begin(), set.script_hashes.end());
  for (const auto& page : set.page_hashes) {
    if (page.path == path) hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
  }
  return hashes;
}

// Rebuilds the policy directive by directive, dropping empty ones: with one hash H, "img-src a;;
// script-src b ;" becomes "img-src a; script-src b H".
std::string page_policy(std::string_view base_policy, const std::vector<std::string>& hashes) {
  std::string out;
  std::string_view rest = base_policy;
  bool added = false;
  while (!rest.empty()) {
    std::size_t end = rest.find(';');
    std::string_view directive = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    std::size_t start = directive.find_first_not_of(' ');
    if (start == std::string_view::npos) continue;
    directive = directive.substr(start);
    while (!directive.empty() && directive.back() == ' ') directive.remove_suffix(1);
    if (!out.empty()) out += "; ";
    out += directive;
    // The space at the end of the prefix keeps longer names such as script-src-elem from matching.
    if (directive.substr(0, 11) == "script-src " || directive == "script-src") {
      for (const auto& hash : hashes) out += " " + hash;
      added = true;
    }
  }
  // Without hashes no directive is added, since a script-src with no sources would block every
  // script.
  if (!added && !hashes.empty()) {
    if (!out.empty()) out += "; ";
    out += "script-src";
    for (const auto& hash : hashes) out += " " + hash;
  }
  return out;
}

std::string_view mime_type_for(std::string_view path) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html"},      {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},        {".png", "image/png"},       {".webp", "image/webp"},
      {".svg", "image/svg+xml"},   {".json", "application/json"}, {".md", "text/markdown"},
      {".ico", "image/x-icon"},    {".jpg", "image/jpeg"},      {".woff2", "font/woff2"},
  };
  // The directory is cut off first, so a dot in a folder's name isn't taken for an extension:
  // a.js/readme gives application/octet-stream, while Logo.PNG gives image/png.
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& entry : kTypes) {
      if (entry.ext == ext) return entry.type;
    }
  }
  return "application/octet-stream";
}

bool is_page_path(std::string_view path) { return mime_type_for(path) == "text/html"; }

}  // namespace lumenfold::framework
