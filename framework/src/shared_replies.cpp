// The UI-process half of shared-memory replies: puts the web-process extension
// (webext/shared_replies.cpp, embedded in the program) where WebKit loads it, and
// offers a large reply's bytes to the page as a sealed memory file.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "framework/files.h"
#include "gref.h"
#include "internal.h"

namespace lumenfold::framework {

extern const unsigned char kWebExtensionModule[];
extern const std::size_t kWebExtensionModuleSize;

namespace {

constexpr const char* kMessageName = "lumenfold:shared-reply";

std::uint64_t fnv1a(const unsigned char* data, std::size_t size) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 0x100000001b3ull;
  return hash;
}

bool file_holds(const std::string& path, const unsigned char* data, std::size_t size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return content.size() == size && std::memcmp(content.data(), data, size) == 0;
}

struct Offer {
  GRef<WebKitWebView> view;
  SharedReplyDone done;
  std::string token;
};

// GLib calls this from C: the page's reply, handed on to `done`, which answers.
void on_offer_answered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Offer> offer(static_cast<Offer*>(data));
  auto reply = GRef<WebKitUserMessage>::adopt(
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr));
  gboolean accepted = FALSE;
  if (reply) {
    GVariant* parameters = webkit_user_message_get_parameters(reply.get());
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) g_variant_get(parameters, "(b)", &accepted);
  }
  reply.reset();
  offer->view.reset();
  offer->done(accepted ? std::optional<std::string>(std::move(offer->token)) : std::nullopt);
}

}  // namespace

std::string install_web_extension(const std::string& identifier) {
  char name[32];
  std::snprintf(name, sizeof name, "web-extension-%016llx",
                static_cast<unsigned long long>(fnv1a(kWebExtensionModule, kWebExtensionModuleSize)));
  const std::string dir = std::string(g_get_user_runtime_dir()) + "/" + identifier + "/" + name;
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return {};
  const std::string path = dir + "/libshared-replies.so";
  if (file_holds(path, kWebExtensionModule, kWebExtensionModuleSize)) return dir;
  // Replaced whole, so that a second instance starting at the same moment never
  // loads half a file.
  WriteOptions options;
  options.mode = 0600;
  auto written = write_file_atomically(path, std::span(kWebExtensionModule, kWebExtensionModuleSize), options);
  return written ? dir : std::string();
}

int shared_memory_holding(const std::uint8_t* data, std::size_t size) {
  int fd = memfd_create("lumenfold-reply", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  // Sealed, so the web process can trust the size it maps.
  if (write_all(fd, std::string_view(reinterpret_cast<const char*>(data), size)) != 0 ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool offer_shared_reply(WebKitWebView* view, int fd, SharedReplyDone done) noexcept {
  static std::uint64_t next_token = 0;
  std::unique_ptr<Offer> offer;
  try {
    if (view) offer = std::make_unique<Offer>(Offer{GRef<WebKitWebView>(), std::move(done), std::to_string(++next_token)});
  } catch (...) {
    offer.reset();
  }
  if (!offer) {
    close(fd);
    return false;
  }
  offer->view = GRef<WebKitWebView>::add_ref(view);
  auto fds = GRef<GUnixFDList>::adopt(g_unix_fd_list_new_from_array(&fd, 1));  // takes the descriptor
  WebKitUserMessage* message =
      webkit_user_message_new_with_fd_list(kMessageName, g_variant_new("(s)", offer->token.c_str()), fds.get());
  webkit_web_view_send_message_to_page(view, message, nullptr, on_offer_answered, offer.release());
  return true;
}

}  // namespace lumenfold::framework
