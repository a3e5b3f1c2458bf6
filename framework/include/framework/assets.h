// The embedded page assets: a table of Brotli-compressed files compiled into the
// executable, the script hashes of the page policy and the lookups the asset
// scheme needs. Headless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumenfold::framework {

struct EmbeddedFile {
  std::string_view path;       // URL path, begins with "/"
  const unsigned char* data;   // Brotli stream
  std::size_t size;
};

struct PageHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

struct AssetSet {
  std::span<const EmbeddedFile> files;
  std::span<const std::string_view> script_hashes;  // "'sha256-…'", sorted
  std::span<const PageHashes> page_hashes;
};

// The decompressed bytes of the file at exactly `path`; none when there is no
// such file or its stream is corrupt.
std::optional<std::vector<std::uint8_t>> asset_bytes(const AssetSet& set, std::string_view path);
std::vector<std::string> asset_paths(const AssetSet& set);
// The script hash list followed by the page's own list.
std::vector<std::string> page_script_hashes(const AssetSet& set, std::string_view path);
// Adds each hash as one more source of the policy's "script-src" directive.
std::string page_policy(std::string_view base_policy, const std::vector<std::string>& hashes);
// Media type by the path's extension; "application/octet-stream" when unknown.
std::string_view mime_type_for(std::string_view path);
bool is_page_path(std::string_view path);

// Brotli-decodes a whole stream; none when it is corrupt or truncated.
std::optional<std::vector<std::uint8_t>> brotli_decode(const unsigned char* data, std::size_t size);

}  // namespace lumenfold::framework
