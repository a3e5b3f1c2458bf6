// The page side's reading of an image on the clipboard. WebKitGTK gives a page's
// paste event no file for image data on the clipboard (its clipboardData is empty),
// so the bridge asks for the image here and delivers the paste itself (see
// bridge.js). Only pages of the application's origin may ask.
#include <memory>

#include "internal.h"

namespace lumenfold::framework {
namespace {

struct PendingImage {
  std::shared_ptr<Responder> responder;
};

// The clipboard's image as PNG bytes, or null when it holds none.
void on_image(GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
  std::unique_ptr<PendingImage> pending(static_cast<PendingImage*>(data));
  if (!pixbuf) return pending->responder->resolve(nullptr);
  gchar* buffer = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", &error, nullptr)) {
    std::string text = std::string("Couldn't read the clipboard's image: ") + (error ? error->message : "unknown error");
    g_clear_error(&error);
    return pending->responder->reject(text);
  }
  std::unique_ptr<gchar, decltype(&g_free)> png(buffer, g_free);
  Bytes bytes(reinterpret_cast<std::uint8_t*>(png.get()), reinterpret_cast<std::uint8_t*>(png.get()) + length);
  png.reset();
  pending->responder->resolve_bytes(std::move(bytes));
}

}  // namespace

bool handle_clipboard_command(AppImpl&, Invoke& call) {
  if (call.command != "internal:clipboard_image") return false;
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // Asynchronous: the owner of the clipboard answers through the main loop.
  // An image that can't be read lets its responder go, which answers in words.
  gtk_clipboard_request_image(clipboard, &FromC<on_image>::call, new PendingImage{call.responder});
  return true;
}

}  // namespace lumenfold::framework
