// The desktop's colour scheme: the settings portal's "color-scheme", then GTK's
// theme, read once at start-up and followed while no window has a theme of its own.
#include <cstring>
#include <optional>

#include "gref.h"
#include "internal.h"

namespace lumenfold::framework {

namespace {

bool system_prefers_dark() {
  // The desktop's colour scheme through the settings portal; then GTK's own hints.
  if (auto bus = GRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr))) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
        "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 300, nullptr, nullptr);
    bus.reset();
    if (reply) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
      }
      bool dark = value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(value) == 1;
      if (value) g_variant_unref(value);
      g_variant_unref(reply);
      return dark;
    }
  }
  if (const char* theme = g_getenv("GTK_THEME"); theme && std::strstr(theme, ":dark")) return true;
  gchar* name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-theme-name", &name, nullptr);
  bool dark = name && g_str_has_suffix(name, "-dark");
  g_free(name);
  return dark;
}

std::optional<bool>& cached_system_dark() {
  static std::optional<bool> value;
  return value;
}

// Follows the desktop's colour scheme while no window has a theme of its own.
void on_portal_setting(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       gpointer data) {
  auto* impl = static_cast<AppImpl*>(data);
  const gchar* space = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
  if (std::strcmp(space, "org.freedesktop.appearance") == 0 && std::strcmp(key, "color-scheme") == 0) {
    cached_system_dark() = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(value) == 1;
    bool explicit_theme = false;
    for (const auto& [label, record] : impl->windows) explicit_theme = explicit_theme || record->theme.has_value();
    if (!explicit_theme) prefer_dark_pages(*cached_system_dark());
  }
  if (value) g_variant_unref(value);
}

}  // namespace

void follow_desktop_colour_scheme(AppImpl& impl) {
  cached_system_dark() = system_prefers_dark();
  if (*cached_system_dark()) prefer_dark_pages(true);
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_signal_subscribe(bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings",
                                       "SettingChanged", "/org/freedesktop/portal/desktop", nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_portal_setting, &impl, nullptr);
    // The subscription lives as long as the process; keep the connection with it.
  }
}

bool desktop_prefers_dark() {
  if (!cached_system_dark()) cached_system_dark() = system_prefers_dark();
  return *cached_system_dark();
}

void prefer_dark_pages(bool dark) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
}

}  // namespace lumenfold::framework
