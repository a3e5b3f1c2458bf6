// App: building the application (GTK, the web context, the default icon, the
// configured windows), its run loop with exit and restart, windows by label, events,
// the UI thread and the task pools, and the resource table.
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <optional>

#include "gref.h"
#include "internal.h"

namespace lumenfold::framework {

namespace {

// The pools and the main loop run the work they are handed from C: what it lets out is
// dropped with it (a command's responder, let go of, answers in words).
void run_pool_job(gpointer data, gpointer) {
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
  try {
    (*work)();
  } catch (...) {
  }
}

gboolean run_idle(gpointer data) {
  try {
    (*static_cast<std::function<void()>*>(data))();
  } catch (...) {
  }
  return G_SOURCE_REMOVE;
}

void free_function(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// The pages' application icon at 32 x 32, for a context without pixels of its own;
// empty when it cannot be read.
std::vector<std::uint8_t> icon_from_pages(const AssetSet& assets) {
  std::vector<std::uint8_t> rgba;
  auto png = asset_bytes(assets, "/icon.png");
  if (!png) return rgba;
  auto loader = GRef<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new());
  if (!gdk_pixbuf_loader_write(loader.get(), png->data(), png->size(), nullptr) ||
      !gdk_pixbuf_loader_close(loader.get(), nullptr)) {
    gdk_pixbuf_loader_close(loader.get(), nullptr);
    return rgba;
  }
  GdkPixbuf* full = gdk_pixbuf_loader_get_pixbuf(loader.get());
  auto small = GRef<GdkPixbuf>::adopt(full ? gdk_pixbuf_scale_simple(full, 32, 32, GDK_INTERP_HYPER) : nullptr);
  if (small && gdk_pixbuf_get_has_alpha(small.get()) && gdk_pixbuf_get_n_channels(small.get()) == 4) {
    const guint8* pixels = gdk_pixbuf_read_pixels(small.get());
    int stride = gdk_pixbuf_get_rowstride(small.get());
    for (int y = 0; y < 32; ++y) rgba.insert(rgba.end(), pixels + y * stride, pixels + y * stride + 32 * 4);
  }
  return rgba;
}

void set_default_icon(const std::vector<std::uint8_t>& rgba) {
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  auto icon = GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4));
  gtk_window_set_default_icon(icon.get());
  g_bytes_unref(bytes);
}

struct DelayedWork {
  AppImpl* impl;
  std::function<void()> work;
  guint id = 0;
};

}  // namespace

Result<void> restart_program(const std::string& executable, const std::string& fallback) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (args.empty()) return fail("couldn't restart: the program's arguments could not be read");
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string tried;
  for (const std::string& program : {executable, fallback}) {
    if (program.empty()) continue;
    execv(program.c_str(), argv.data());
    tried += fmt::format("{}{} ({})", tried.empty() ? "" : ", ", program, std::strerror(errno));
  }
  return fail("couldn't restart: " + (tried.empty() ? std::string("no program to run") : tried));
}

App::App(Context context) : impl_(std::make_unique<AppImpl>()) {
  impl_->app = this;
  impl_->ctx = std::move(context);
  impl_->origin = impl_->ctx.app_scheme + "://localhost";
  impl_->ui_thread = std::this_thread::get_id();
  impl_->executable =
      impl_->ctx.executable_path.empty() ? running_executable_path() : impl_->ctx.executable_path;
}

App::~App() {
  if (impl_->task_pool) g_thread_pool_free(impl_->task_pool, FALSE, TRUE);
  if (impl_->blocking_pool) g_thread_pool_free(impl_->blocking_pool, FALSE, TRUE);
  if (impl_->waiting_pool) g_thread_pool_free(impl_->waiting_pool, FALSE, TRUE);
  if (impl_->window_pool) g_thread_pool_free(impl_->window_pool, FALSE, TRUE);
}

const Context& App::context() const { return impl_->ctx; }
void App::set_invoke_handler(InvokeHandler handler) { impl_->invoke = std::move(handler); }
void App::set_setup(SetupHook hook) { impl_->setup = std::move(hook); }
void App::on_window_event(WindowEventHandler handler) { impl_->window_handler = std::move(handler); }
std::string App::config_dir() const { return impl_->ctx.config_dir; }
bool App::on_ui_thread() const { return std::this_thread::get_id() == impl_->ui_thread; }

Result<void> App::build() {
  impl_->ui_thread = std::this_thread::get_id();
  choose_renderer(impl_->ctx.automation);
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display");
  follow_desktop_colour_scheme(*impl_);
  impl_->task_pool = g_thread_pool_new(run_pool_job, nullptr, std::max(4u, g_get_num_processors()), FALSE, nullptr);
  impl_->blocking_pool = g_thread_pool_new(run_pool_job, nullptr, 16, FALSE, nullptr);
  // Capped: tasks beyond the cap wait in the pool's queue, holding no thread.
  impl_->waiting_pool = g_thread_pool_new(run_pool_job, nullptr, gint(waiting_threads(Lane::Long)), FALSE, nullptr);
  impl_->window_pool = g_thread_pool_new(run_pool_job, nullptr, gint(waiting_threads(Lane::Window)), FALSE, nullptr);
  create_web_context(*impl_);
  if (impl_->ctx.icon_rgba.empty() && impl_->ctx.assets) impl_->ctx.icon_rgba = icon_from_pages(*impl_->ctx.assets);
  if (impl_->ctx.icon_rgba.size() == 32 * 32 * 4) set_default_icon(impl_->ctx.icon_rgba);
  for (const auto& options : impl_->ctx.windows) {
    auto window = create_window(options);
    if (!window) return fail(window.error());
  }
  return {};
}

Result<int> App::run(RunEventHandler handler) {
  impl_->run_handler = std::move(handler);
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  if (impl_->setup) impl_->setup(*this);
  if (impl_->run_handler) {
    RunEvent ready{RunEvent::Ready, std::nullopt, false};
    impl_->run_handler(*this, ready);
  }
  if (!impl_->exiting) g_main_loop_run(impl_->loop);
  g_main_loop_unref(impl_->loop);
  impl_->loop = nullptr;
  {
    std::lock_guard lock(impl_->timer_mutex);
    for (guint id : impl_->timers) g_source_remove(id);
    impl_->timers.clear();
    impl_->timers_closed = true;
  }
  {
    // An installation under way is finished first; none starts after this.
    std::lock_guard lock(impl_->install_mutex);
    impl_->installs_closed = true;
  }
  if (impl_->run_handler) {
    RunEvent done{RunEvent::Exit, impl_->exit_code, false};
    impl_->run_handler(*this, done);
  }
  if (impl_->restart_requested) {
    // The file recorded at start-up: after an update was installed over it,
    // /proc/self/exe still names the old, replaced program.
    if (auto restarted = restart_program(impl_->executable); !restarted) return fail(restarted.error());
  }
  return impl_->exit_code;
}

std::optional<Window> App::get_window(const std::string& label) {
  if (!impl_->find(label)) return std::nullopt;
  return Window(this, label);
}

std::vector<Window> App::windows() {
  std::vector<Window> out;
  for (const auto& [label, record] : impl_->windows) out.push_back(Window(this, label));
  return out;
}

std::vector<MonitorArea> App::monitors() {
  std::vector<MonitorArea> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  // GDK 3 gives monitor geometry in logical (scaled) pixels already.
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkRectangle area;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    out.push_back({double(area.x), double(area.y), double(area.width), double(area.height)});
  }
  return out;
}

void App::emit(const std::string& event, const Json& payload) {
  run_on_ui_thread([this, event, payload] { impl_->emit_event_now(nullptr, event, payload); });
}

void App::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  run_on_ui_thread([this, label, event, payload] { impl_->emit_event_now(&label, event, payload); });
}

void App::exit(int code) {
  run_on_ui_thread([this, code] { impl_->request_exit(code); });
}

void App::restart() { exit(kRestartExitCode); }

void App::run_on_ui_thread(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_idle, new std::function<void()>(std::move(work)), free_function);
}

void App::run_on_ui_thread_after(unsigned delay_ms, std::function<void()> work) {
  std::lock_guard lock(impl_->timer_mutex);
  if (impl_->timers_closed) return;  // from another thread, after the loop has ended
  auto* delayed = new DelayedWork{impl_.get(), std::move(work)};
  delayed->id = g_timeout_add_full(
      G_PRIORITY_DEFAULT, delay_ms,
      [](gpointer data) {
        auto* d = static_cast<DelayedWork*>(data);
        {
          std::lock_guard lock(d->impl->timer_mutex);
          d->impl->timers.erase(d->id);
        }
        try {
          d->work();
        } catch (...) {
        }
        return G_SOURCE_REMOVE;
      },
      delayed, [](gpointer data) { delete static_cast<DelayedWork*>(data); });
  impl_->timers.insert(delayed->id);
}

void App::run_on_ui_thread_sync(const std::function<void()>& work) {
  if (on_ui_thread()) {
    work();
    return;
  }
  std::promise<void> done;
  auto future = done.get_future();
  // What the work lets out comes back to the waiting thread, which then never waits for
  // work that ended.
  run_on_ui_thread([&] {
    try {
      work();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  future.get();
}

namespace {

// Hands `work` to `pool`. The pool queues the task even when it could start no
// thread for it: a task that no thread will take is the caller's to answer (false),
// and runs no more if a thread started later reaches it.
bool push_to_pool(GThreadPool* pool, std::function<void()> work) {
  struct Once {
    std::atomic<bool> taken{false};
    std::function<void()> work;
  };
  auto once = std::make_shared<Once>();
  once->work = std::move(work);
  auto* queued = new std::function<void()>([once] {
    if (!once->taken.exchange(true)) once->work();
  });
  GError* error = nullptr;
  if (g_thread_pool_push(pool, queued, &error)) return true;
  g_clear_error(&error);
  if (g_thread_pool_get_num_threads(pool) > 0) return true;  // one of them takes it in turn
  if (once->taken.exchange(true)) return true;               // one started meanwhile and took it
  once->work = nullptr;  // what it holds goes now, not with the pool
  return false;
}

}  // namespace

bool App::spawn_task(std::function<void()> work) { return push_to_pool(impl_->task_pool, std::move(work)); }

// The long lane: enough that the saves' waits for room don't hold up one another
// (their encodes share the pool's workers anyway). The window's lane: enough for
// what a window asks at once (an open, a render, a comparison, a count). Together
// few enough that their stacks stay a small part of an address-space limit.
unsigned App::waiting_threads(Lane lane) { return lane == Lane::Window ? 8 : 24; }

bool App::spawn_waiting(std::function<void()> work, Lane lane) {
  return push_to_pool(lane == Lane::Window ? impl_->window_pool : impl_->waiting_pool, std::move(work));
}

bool App::spawn_blocking(std::function<void()> work) {
  return push_to_pool(impl_->blocking_pool, std::move(work));
}

Result<void> run_caught(const std::function<void()>& job) {
  // Made before the job: a job that ran out of memory is answered without more.
  std::string failed = "the job failed";
  try {
    job();
    return {};
  } catch (const std::exception& error) {
    if (!error.what()[0]) return fail(std::move(failed));
    try {
      return fail(std::string(error.what()));
    } catch (...) {
      return fail(std::move(failed));
    }
  } catch (...) {
    return fail(std::move(failed));
  }
}

Result<void> App::run_blocking(const std::function<void()>& job) {
  std::promise<Result<void>> done;
  auto future = done.get_future();
  if (!spawn_blocking([&] { done.set_value(run_caught(job)); })) return fail(std::string(kNoThreadText));
  return future.get();
}

std::uint32_t App::add_typed_resource(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(impl_->resource_mutex);
  std::uint32_t rid = impl_->next_rid++;
  impl_->resources.emplace(rid, std::make_pair(type, std::move(value)));
  return rid;
}

std::shared_ptr<void> App::typed_resource(std::uint32_t rid, std::type_index type) const {
  std::lock_guard lock(impl_->resource_mutex);
  auto it = impl_->resources.find(rid);
  if (it == impl_->resources.end() || it->second.first != type) return nullptr;
  return it->second.second;
}

bool App::close_resource(std::uint32_t rid) {
  std::shared_ptr<void> value;  // released outside the lock
  std::lock_guard lock(impl_->resource_mutex);
  auto it = impl_->resources.find(rid);
  if (it == impl_->resources.end()) return false;
  value = std::move(it->second.second);
  impl_->resources.erase(it);
  return true;
}

}  // namespace lumenfold::framework
