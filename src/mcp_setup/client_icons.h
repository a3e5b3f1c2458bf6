// The AI clients' icons for the page: each client's desktop entry leads to an icon
// file, answered as a data URL. The desktop shell runs mcp_icons on a blocking-job
// thread after mcp_info has found the desktop entries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumenfold {

std::optional<std::string> desktop_entry_icon(const std::filesystem::path& entry);
std::optional<std::filesystem::path> find_icon_file(const std::string& icon,
                                                    const std::vector<std::filesystem::path>& data_dirs);
std::optional<std::string> icon_data_url(const std::filesystem::path& icon_file);
// The pixel count an image's header announces (PNG, GIF, BMP, WebP, JPEG, TIFF), so
// that an oversized icon is refused before it is decoded; none when unknown.
std::optional<uint64_t> icon_pixel_count(std::string_view bytes);
// Icons larger than this are not decoded.
inline constexpr uint64_t kIconPixelLimit = 4096ull * 4096ull;
std::map<std::string, std::string> mcp_icons_job();

// An object from client id to the icon's data URL. Never fails.
nlohmann::ordered_json mcp_icons();

}  // namespace lumenfold
