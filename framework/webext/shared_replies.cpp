// Loaded by WebKit into every web process of the application: hands large command
// replies to the page through shared memory.
//
// The web view's custom-scheme channel carries a response body in 8 KiB pieces, one
// inter-process message each, which holds a 6 MB preview back for a fifth of a
// second. For a large reply the UI process instead sends this extension a message
// holding a sealed memory file; its bytes are copied into a new ArrayBuffer and given
// to the bridge (`__LUMENFOLD_INTERNALS__.sharedReply(token, buffer)`), and the
// message's reply says whether the page took it. Only then does the UI process
// answer the command's request with the token, so the page always finds the buffer
// waiting; when anything here fails, the UI process sends the bytes the usual way.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>

#include "gref.h"

namespace {

using lumenfold::framework::GRef;

constexpr const char* kMessageName = "lumenfold:shared-reply";

struct Mapping {
  void* data = MAP_FAILED;
  size_t size = 0;
  Mapping(int fd, size_t n) : size(n) { data = mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, 0); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (data != MAP_FAILED) munmap(data, size);
  }
};

// Copies the memory file into a new ArrayBuffer of the page's own world and hands
// it to the bridge; true when the bridge kept it.
bool deliver(WebKitWebPage* page, const char* token, int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || info.st_size <= 0) return false;
  Mapping bytes(fd, static_cast<size_t>(info.st_size));
  if (bytes.data == MAP_FAILED) return false;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
#pragma GCC diagnostic pop
  if (!frame) return false;
  auto context = GRef<JSCContext>::adopt(webkit_frame_get_js_context(frame));
  auto internals = GRef<JSCValue>::adopt(jsc_context_get_value(context.get(), "__LUMENFOLD_INTERNALS__"));
  if (!jsc_value_is_object(internals.get()) || !jsc_value_object_has_property(internals.get(), "sharedReply")) {
    return false;
  }

  auto constructor = GRef<JSCValue>::adopt(jsc_context_get_value(context.get(), "ArrayBuffer"));
  auto buffer = GRef<JSCValue>::adopt(
      jsc_value_constructor_call(constructor.get(), G_TYPE_DOUBLE, static_cast<double>(bytes.size), G_TYPE_NONE));
  gsize room = 0;
  void* target =
      jsc_value_is_array_buffer(buffer.get()) ? jsc_value_array_buffer_get_data(buffer.get(), &room) : nullptr;
  if (!target || room != bytes.size) {
    jsc_context_clear_exception(context.get());
    return false;
  }
  std::memcpy(target, bytes.data, bytes.size);

  auto kept = GRef<JSCValue>::adopt(jsc_value_object_invoke_method(internals.get(), "sharedReply", G_TYPE_STRING,
                                                                   token, JSC_TYPE_VALUE, buffer.get(), G_TYPE_NONE));
  const bool accepted = !jsc_context_get_exception(context.get()) && jsc_value_is_boolean(kept.get()) &&
                        jsc_value_to_boolean(kept.get());
  jsc_context_clear_exception(context.get());
  return accepted;
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kMessageName) != 0) return FALSE;
  bool accepted = false;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)")) && fds &&
      g_unix_fd_list_get_length(fds) == 1) {
    const char* token = nullptr;
    g_variant_get(parameters, "(&s)", &token);
    const int fd = g_unix_fd_list_get(fds, 0, nullptr);  // a duplicate of our own
    if (fd >= 0) {
      accepted = deliver(page, token, fd);
      close(fd);
    }
  }
  webkit_user_message_send_reply(message, webkit_user_message_new(kMessageName, g_variant_new("(b)", accepted)));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
