// The updater plugin's page commands: check, download, install and
// download_and_install, with download progress sent through the page's channel.
#include <fmt/format.h>

#include <chrono>

#include "framework/updater.h"
#include "internal.h"
#include "plugins_internal.h"

namespace lumenfold::framework {

namespace {

// An update the feed offered: the page's handle (`rid`).
struct OfferedUpdate {
  Release release;
};

// A verified download of one offered update, waiting for installation.
struct DownloadedUpdate {
  std::shared_ptr<OfferedUpdate> update;
  ReleaseBytes bytes;
};

// Progress messages to the channel of the page that asked; it notices when that
// page is gone (window closed, another page loaded, its web process ended).
class PageChannel : public std::enable_shared_from_this<PageChannel> {
 public:
  PageChannel(AppImpl& impl, std::string label, std::optional<std::uint64_t> channel, std::uint64_t page)
      : impl_(impl), label_(std::move(label)), channel_(channel), page_(page) {}

  // Any thread.
  void send(const Json& message) {
    if (gone_) return;
    std::string script;
    if (channel_) {
      script = fmt::format("window.__LUMENFOLD_INTERNALS__&&window.__LUMENFOLD_INTERNALS__.channel({},{})", *channel_,
                           json_for_script(message));
    }
    post(std::move(script));
  }

  // Any thread: false once the page is known to be gone. Looks again now and then.
  bool page_alive() {
    auto now = std::chrono::steady_clock::now();
    if (now - last_look_ > std::chrono::milliseconds(200)) {
      last_look_ = now;
      post({});
    }
    return !gone_;
  }

 private:
  void post(std::string script) {
    impl_.app->run_on_ui_thread([self = shared_from_this(), script = std::move(script)] {
      WindowRecord* record = self->impl_.find(self->label_);
      if (!record || record->page != self->page_) {
        self->gone_ = true;
        return;
      }
      if (!script.empty()) self->impl_.deliver(*record, script);
    });
  }

  AppImpl& impl_;
  std::string label_;
  std::optional<std::uint64_t> channel_;
  std::uint64_t page_;
  std::atomic<bool> gone_{false};
  std::chrono::steady_clock::time_point last_look_{};
};

std::shared_ptr<PageChannel> open_channel(AppImpl& impl, const Invoke& call, std::optional<std::uint64_t> channel) {
  WindowRecord* record = impl.find(call.label);
  return std::make_shared<PageChannel>(impl, call.label, channel, record ? record->page : 0);
}

DownloadEvents channel_events(const std::shared_ptr<PageChannel>& channel) {
  DownloadEvents events;
  events.started = [channel](std::optional<std::uint64_t> length) {
    Json data = Json::object();
    if (length) data["contentLength"] = *length;
    channel->send(Json{{"event", "Started"}, {"data", data}});
  };
  events.progress = [channel](std::uint64_t chunk) {
    channel->send(Json{{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
  };
  events.finished = [channel] { channel->send(Json{{"event", "Finished"}}); };
  events.wanted = [channel] { return channel->page_alive(); };
  return events;
}

Result<Installation> install_bytes(AppImpl& impl, const ReleaseBytes& bytes) {
  std::lock_guard lock(impl.install_mutex);
  if (impl.installs_closed) return fail("cannot install the update: the application is quitting");
  if (impl.executable.empty()) return fail("cannot install the update: the program's file is unknown");
  return replace_executable(impl.executable, *bytes);
}

// What the page is answered once the program is in place: null, or the caveat of an
// installation whose folder could not be synced, as its text. Either way the new
// version is there, and the page goes on to restart into it.
Json installation_answer(const Installation& installed) {
  return installed.caveat.empty() ? Json(nullptr) : Json(installed.caveat);
}

void check(AppImpl& impl, Invoke& call) {
  App* app = impl.app;
  const UpdaterSettings settings = impl.ctx.updater;
  const std::string current = impl.ctx.version;
  auto responder = call.responder;
  auto job = [app, settings, current, responder] {
    auto found = check_for_release(settings, current);
    if (!found) return responder->reject(found.error());
    if (!*found) return responder->resolve(nullptr);
    const Release& release = **found;
    auto update = std::make_shared<OfferedUpdate>(OfferedUpdate{release});
    std::uint32_t rid = app->add_resource(update);
    responder->resolve(Json{{"rid", rid}, {"version", release.version}, {"date", release.date}, {"body", release.notes}});
  };
  if (!app->spawn_blocking(std::move(job))) responder->reject(kNoThreadText);
}

// download and download_and_install: the download, then (with `install`) the
// installation; answers the downloaded bytes' id, or null after installing.
void download(AppImpl& impl, Invoke& call, const std::string& command, bool install) {
  auto rid = arg_u64(call.args, command, "rid");
  if (!rid) return call.responder->reject(rid.error());
  auto channel_id = arg_optional_u64(call.args, command, "onEvent");
  if (!channel_id) return call.responder->reject(channel_id.error());
  auto update = impl.app->resource<OfferedUpdate>(static_cast<std::uint32_t>(*rid));
  if (!update) return call.responder->reject("the update's handle is not valid (check for updates again)");

  AppImpl* shared_impl = &impl;
  auto channel = open_channel(impl, call, *channel_id);
  const UpdaterSettings settings = impl.ctx.updater;
  auto responder = call.responder;
  auto job = [shared_impl, settings, update, channel, responder, install] {
    auto bytes = download_release(update->release, settings, channel_events(channel));
    if (!bytes) return responder->reject(bytes.error());
    if (install) {
      auto installed = install_bytes(*shared_impl, *bytes);
      if (!installed) return responder->reject(installed.error());
      return responder->resolve(installation_answer(*installed));
    }
    auto downloaded = std::make_shared<DownloadedUpdate>(DownloadedUpdate{update, *bytes});
    responder->resolve(shared_impl->app->add_resource(downloaded));
  };
  if (!impl.app->spawn_blocking(std::move(job))) responder->reject(kNoThreadText);
}

void install(AppImpl& impl, Invoke& call, const std::string& command) {
  auto rid = arg_u64(call.args, command, "rid");
  if (!rid) return call.responder->reject(rid.error());
  auto bytes_rid = arg_u64(call.args, command, "bytesRid");
  if (!bytes_rid) return call.responder->reject(bytes_rid.error());
  auto update = impl.app->resource<OfferedUpdate>(static_cast<std::uint32_t>(*rid));
  auto downloaded = impl.app->resource<DownloadedUpdate>(static_cast<std::uint32_t>(*bytes_rid));
  if (!update || !downloaded || downloaded->update != update) {
    return call.responder->reject("the downloaded update's handle is not valid (download it again)");
  }
  AppImpl* shared_impl = &impl;
  auto responder = call.responder;
  const auto kept = static_cast<std::uint32_t>(*bytes_rid);
  auto job = [shared_impl, downloaded, responder, kept] {
    auto installed = install_bytes(*shared_impl, downloaded->bytes);
    if (!installed) return responder->reject(installed.error());
    // Installed: the bytes are used up. After a failure they stay for another try.
    shared_impl->app->close_resource(kept);
    responder->resolve(installation_answer(*installed));
  };
  if (!impl.app->spawn_blocking(std::move(job))) responder->reject(kNoThreadText);
}

}  // namespace

void updater_plugin(AppImpl& impl, Invoke& call, const std::string& command) {
  if (!updates_configured(impl.ctx.updater)) {
    return call.responder->reject(fmt::format("Updates are not available in this build of {}.", impl.ctx.product_name));
  }
  if (command == "check") return check(impl, call);
  if (command == "download") return download(impl, call, command, false);
  if (command == "download_and_install") return download(impl, call, command, true);
  if (command == "install") return install(impl, call, command);
  call.responder->reject(fmt::format("updater.{} is not available on this system", command));
}

}  // namespace lumenfold::framework
