// The web engine's process-wide set-up: the renderer chosen for this machine, and
// the web context every window shares (storage, cache, the extension for large
// replies, the schemes, automation for tests).
#include "gref.h"
#include "internal.h"

namespace lumenfold::framework {

namespace {

// WebKit composites with the GPU through a DRM render node. Without one, its
// DMA-BUF renderer falls back to a software GL compositor that redraws and copies the
// whole window on every frame while anything on the page animates: about one
// processor core for the status bar's spinner, taken from the image work the spinner
// waits for. Its other renderer updates only what changed. (The hardware
// acceleration policy "never" does that too.) WebDriver's screenshots wait for a
// frame, which these renderers draw only when something changes, so runs for tests
// keep the composited one; the page benchmark asks for the other itself.
bool has_gpu_render_node() {
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (!dir) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(dir)) {
    if (g_str_has_prefix(name, "renderD")) found = true;
  }
  g_dir_close(dir);
  return found;
}

// Persistent storage under the configuration directory; none without one.
GRef<WebKitWebsiteDataManager> website_data_manager(const std::string& config_dir) {
  if (config_dir.empty()) return GRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new_ephemeral());
  const std::string data_dir = config_dir + "/webview";
  return GRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", (data_dir + "/cache").c_str(), nullptr));
}

}  // namespace

// A value the user set is kept.
void choose_renderer(bool automation) {
  if (!automation && !has_gpu_render_node()) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
}

void create_web_context(AppImpl& impl) {
  impl.web_context =
      webkit_web_context_new_with_website_data_manager(website_data_manager(impl.ctx.config_dir).get());
  // The browser model keeps decoded pictures in memory: the main window switches
  // between previews it has shown before, and the document-viewer model drops their
  // decoded pixels at once, so every switch decoded the whole picture again.
  webkit_web_context_set_cache_model(impl.web_context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
  const std::string extension_dir = install_web_extension(impl.ctx.identifier.empty() ? "lumenfold" : impl.ctx.identifier);
  if (!extension_dir.empty()) {
    webkit_web_context_set_web_extensions_directory(impl.web_context, extension_dir.c_str());
    impl.shared_replies = true;
  }
  register_schemes(impl);
  if (impl.ctx.automation) allow_automation(impl);
}

}  // namespace lumenfold::framework
