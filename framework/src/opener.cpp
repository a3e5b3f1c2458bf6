// Opening a URL or a folder with the desktop's launcher, and revealing a file in the
// file manager (FileManager1 over D-Bus).
#include "framework/opener.h"

#include <gio/gio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "gref.h"

namespace lumenfold::framework {

namespace {
// The system's description of an error number: "No such file or directory (os error 2)".
std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}
}  // namespace

Result<void> open_with_launcher(const std::string& url_or_path) {
  std::string uri = url_or_path;
  if (!url_or_path.empty() && url_or_path[0] == '/') {
    gchar* converted = g_filename_to_uri(url_or_path.c_str(), nullptr, nullptr);
    if (!converted) return fail("not a valid path");
    uri = converted;
    g_free(converted);
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return fail(take_error(error));
  return {};
}

Result<void> reveal_in_file_manager(const std::string& path) {
  // The system would end the name at the NUL byte and show another file.
  if (path.find('\0') != std::string::npos) return fail("file name contained an unexpected NUL byte");
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fail(os_error_text(errno));
  gchar* uri = g_filename_to_uri(resolved.get(), nullptr, nullptr);
  if (!uri) return fail("not a valid path");
  GError* error = nullptr;
  auto bus = GRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) {
    g_free(uri);
    return fail(take_error(error));
  }
  const gchar* uris[] = {uri, nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_free(uri);
  if (!reply) return fail(take_error(error));
  g_variant_unref(reply);
  return {};
}

}  // namespace lumenfold::framework
