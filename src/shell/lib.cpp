// The command table of the pages and the entry points of every command: arguments
// read, work moved off the UI thread where it blocks, answers given.
#include "shell/lib.h"

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "common/job_failure.h"
#include "common/json.h"
#include "config/config.h"
#include "config/install_id.h"
#include "framework/opener.h"
#include "framework/trace.h"
#include "framework/updater.h"
#include "mcp/mcp_log.h"
#include "mcp/mcp_log_watch.h"
#include "mcp_setup/client_icons.h"
#include "mcp_setup/mcp_setup.h"
#include "shell/app_state.h"
#include "shell/capabilities.h"
#include "shell/changelog.h"
#include "shell/placement.h"
#include "shell/windows.h"
#include "support/support.h"

namespace lumenfold {

namespace fw = framework;

namespace {

// The image commands' jobs run on their command's own thread (Runs::Waits), not on
// the pool for blocking work: however many of them run, the other commands' blocking
// work (the MCP box's and the client setup's) never queues behind them. The command's
// name marks its job's start and end in the command trace; what the job lets out
// goes on to the job's edge.
BlockingRunner on_own_thread(const fw::Invoke& call) {
  return [command = call.command](const std::function<void()>& job) -> Result<void> {
    fw::trace("job start " + command);
    job();
    fw::trace("job end " + command);
    return {};
  };
}

// Runs window work of a task on the UI thread and waits for it.
template <typename Work>
auto on_ui(fw::App& app, Work work) -> decltype(work()) {
  std::optional<decltype(work())> result;
  app.run_on_ui_thread_sync([&] { result.emplace(work()); });
  return std::move(*result);
}

std::shared_ptr<AppState> app_state(fw::App& app) { return app.state<AppState>(); }
std::shared_ptr<SupportState> support_state(fw::App& app) { return app.state<SupportState>(); }

// The test program's overrides of the network requests; none in the shipped program.
TestOverrides test_overrides(fw::App& app) {
  auto managed = app.state<TestOverrides>();
  return managed ? *managed : TestOverrides{};
}

std::filesystem::path log_dir() { return mcp_log_dir(); }

// ---- Argument readers the framework has no ready reader for ---------------------------

Result<Settings> arg_settings(const fw::Invoke& call, const Json& value) {
  auto settings = read_settings(value);
  if (!settings) return fail(fw::invalid_args_text("settings", call.command, settings.error()));
  return settings;
}

Result<Settings> required_settings(const fw::Invoke& call) {
  auto value = fw::required_arg(call.args, call.command, "settings");
  if (!value) return fail(value.error());
  return arg_settings(call, *value);
}

// An optional array of exactly four numbers.
Result<std::optional<std::array<double, 4>>> arg_quad(const fw::Invoke& call, std::string_view key) {
  auto value = fw::optional_arg(call.args, call.command, key);
  if (!value) return fail(value.error());
  if (!value->has_value()) return std::optional<std::array<double, 4>>{};
  const Json& v = **value;
  if (!v.is_array()) return fail(fw::invalid_args_text(key, call.command, fw::type_mismatch_text(v, "an array of length 4")));
  if (v.size() != 4)
    return fail(fw::invalid_args_text(key, call.command, fmt::format("invalid length {}, expected an array of length 4", v.size())));
  std::array<double, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    if (!v[i].is_number()) return fail(fw::invalid_args_text(key, call.command, fw::type_mismatch_text(v[i], "f64")));
    out[i] = v[i].get<double>();
  }
  return std::optional<std::array<double, 4>>(out);
}

// Answers a Result<Json>: the value, or its error text.
void answer(fw::Invoke& call, const Result<Json>& result) {
  if (result) call.responder->resolve(*result);
  else call.responder->reject(result.error());
}
void answer_null(fw::Invoke& call, const Result<void>& result) {
  if (result) call.responder->resolve(nullptr);
  else call.responder->reject(result.error());
}
// The reply's room stays taken until the page has the bytes.
void answer_bytes(fw::Invoke& call, Result<std::vector<uint8_t>> result, Reservation room) {
  if (!result) return call.responder->reject(result.error());
  auto kept = room.held() ? std::make_shared<Reservation>(std::move(room)) : nullptr;
  call.responder->resolve_bytes(std::move(*result), std::move(kept));
}

#define READ_ARG(var, expr)                    \
  auto var = (expr);                           \
  if (!var) {                                  \
    call.responder->reject(var.error());       \
    return;                                    \
  }

// ---- The commands that run at once (on the UI thread) ---------------------------------

void cmd_load_preferences(fw::App&, fw::Invoke& call) { call.responder->resolve(load_preferences()); }

// Whatever a page's body can carry as preferences, the preferences reader reads back.
static_assert(fw::kMaxArgsDepth <= kMaxPreferencesDepth + 1);

void cmd_save_preferences(fw::App& app, fw::Invoke& call) {
  READ_ARG(preferences, fw::required_arg(call.args, call.command, "preferences"));
  if (auto saved = save_preferences(*preferences); !saved) return call.responder->reject(saved.error());
  app.emit("preferences-changed", *preferences);
  call.responder->resolve(nullptr);
}

void cmd_set_update_ready(fw::App& app, fw::Invoke& call) {
  READ_ARG(ready, fw::arg_bool(call.args, call.command, "ready"));
  app_state(app)->update_ready.store(*ready);
  call.responder->resolve(nullptr);
}

void cmd_show_main_window(fw::App& app, fw::Invoke& call) {
  if (call.label == "main" && claim_main_window_show()) {
    if (auto window = app.get_window("main")) {
      (void)window->show();
      (void)window->set_focus();
    }
  }
  call.responder->resolve(nullptr);
}

void cmd_main_window_hidden(fw::App&, fw::Invoke& call) { call.responder->resolve(nullptr); }

void cmd_quit_app(fw::App& app, fw::Invoke& call) {
  app.exit(0);
  call.responder->resolve(nullptr);
}

// Besides the version, system and install id: whether this build takes updates (it
// was built with the key that verifies them), so that the page can say so at once
// instead of running checks that can only fail.
void cmd_app_info(fw::App& app, fw::Invoke& call) {
  auto info = to_json(app_info());
  info["updatable"] = fw::updates_configured(app.context().updater);
  info["pageRestored"] = app_state(app)->page_restored.load();
  call.responder->resolve(info);
}

void cmd_capabilities(fw::App&, fw::Invoke& call) {
  call.responder->resolve(capabilities_json(total_memory(), heif_capabilities()));
}

void cmd_take_pending_open(fw::App& app, fw::Invoke& call) {
  app_state(app)->page_restored = false;
  call.responder->resolve(take_pending_open(*app_state(app)));
}

void cmd_close_image(fw::App& app, fw::Invoke& call) {
  close_image(*app_state(app));
  call.responder->resolve(nullptr);
}

void cmd_show_settings(fw::App& app, fw::Invoke& call) {
  READ_ARG(tab, fw::arg_optional_string(call.args, call.command, "tab"));
  if (auto window = app.get_window("settings")) {
    bring_forward(*window);
    if (*tab) app.emit_to("settings", "settings-tab", **tab);
  } else {
    fw::WindowOptions options =
        fixed_window("settings", *tab ? "settings.html?tab=" + **tab : "settings.html", "Settings", 760, 480);
    options.center = true;
    (void)app.create_window(options);
  }
  call.responder->resolve(nullptr);
}

void cmd_show_about(fw::App& app, fw::Invoke& call) {
  if (auto window = app.get_window("about")) {
    bring_forward(*window);
  } else {
    fw::WindowOptions options = fixed_window("about", "about.html", "About Lumenfold", 400, 520);
    options.center = true;
    (void)app.create_window(options);
  }
  call.responder->resolve(nullptr);
}

std::optional<SupportDocument> lookup_document(AppState& state, uint64_t doc_id) {
  std::lock_guard lock(state.document_mutex);
  if (!state.document || state.document->id != doc_id) return std::nullopt;
  const Document& doc = *state.document;
  return SupportDocument{doc.format, doc.width, doc.height, doc.original_bytes};
}

DocumentLookup document_lookup(fw::App& app) {
  std::shared_ptr<AppState> state = app_state(app);
  return [state](uint64_t doc_id) { return lookup_document(*state, doc_id); };
}

void cmd_support_details(fw::App& app, fw::Invoke& call) {
  const AppInfo info = app_info();
  call.responder->resolve(support_details(info, *support_state(app), document_lookup(app)));
}

void cmd_mcp_log_clear(fw::App&, fw::Invoke& call) { answer_null(call, mcp_log_clear(log_dir())); }

void cmd_mcp_log_reveal(fw::App&, fw::Invoke& call) {
  const std::filesystem::path path = mcp_log_path();
  struct stat info{};
  if (::stat(path.c_str(), &info) == 0) return answer_null(call, (fw::reveal_in_file_manager(path.string())));
  const std::filesystem::path dir = log_dir();
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return call.responder->reject(os_error_text(error.value()));
  answer_null(call, (fw::open_with_launcher(dir.string())));
}

// ---- The commands that run as tasks ------------------------------------------------------

void cmd_show_setup(fw::App& app, fw::Invoke& call) {
  answer_null(call, on_ui(app, [&]() -> Result<void> {
    if (auto window = app.get_window("setup")) {
      bring_forward(*window);
      return {};
    }
    fw::WindowOptions options = fixed_window("setup", "setup.html", "Welcome to Lumenfold", 600, 460);
    options.closable = false;
    options.decorations = false;
    options.skip_taskbar = true;
    // It stands over the main window, whose menus wait for its answer, and over no other.
    options.parent = "main";
    place_on_main(app, options);
    return build_window(app, options);
  }));
}

void secondary_command(fw::App& app, fw::Invoke& call, const char* label, const char* title, double width,
                       double height) {
  answer_null(call, on_ui(app, [&] { return open_secondary_window(app, label, title, width, height); }));
}

void cmd_open_license(fw::App& app, fw::Invoke& call) { secondary_command(app, call, "license", "License", 560, 640); }
void cmd_open_changelog(fw::App& app, fw::Invoke& call) {
  secondary_command(app, call, "changelog", "Version History", 560, 640);
}
void cmd_open_mcp_log(fw::App& app, fw::Invoke& call) { secondary_command(app, call, "mcp-log", "MCP Log", 860, 560); }

void cmd_open_filename_help(fw::App& app, fw::Invoke& call) {
  answer_null(call, on_ui(app, [&]() -> Result<void> {
    auto opened = open_secondary_window(app, "filename-help", "Filename Format", 560, 620);
    if (!opened) return opened;
    if (auto window = app.get_window("filename-help")) (void)window->set_always_on_top(true);
    return {};
  }));
}

void cmd_open_filename_tokens(fw::App& app, fw::Invoke& call) {
  READ_ARG(target, fw::arg_string(call.args, call.command, "target"));
  READ_ARG(field, arg_quad(call, "field"));
  READ_ARG(saved, arg_quad(call, "saved"));
  const std::string resolved = *target == "settings" ? "settings" : "main";
  answer_null(call, on_ui(app, [&]() -> Result<void> {
    if (auto window = app.get_window("filename-tokens")) {
      app.emit_to("filename-tokens", "filename-tokens-target", resolved);
      bring_forward(*window);
      return {};
    }
    std::vector<Area> monitors;
    for (const fw::MonitorArea& m : app.monitors()) monitors.push_back({m.x, m.y, m.width, m.height});
    std::optional<CallerWindow> caller;
    if (auto window = app.get_window(resolved)) {
      auto position = window->inner_position();
      auto scale = window->scale_factor();
      if (position && scale) caller = CallerWindow{double(position->x), double(position->y), *scale};
    }
    const PalettePlacement placement = place_filename_tokens(*saved, *field, caller, monitors);
    fw::WindowOptions options;
    options.label = "filename-tokens";
    options.url = "filename-tokens.html?target=" + resolved;
    options.title = "Tokens";
    // A tool window: the page draws its own slim title bar, and it stays above the
    // window whose field it serves.
    options.decorations = false;
    options.always_on_top = true;
    options.size = {placement.width, placement.height};
    options.min_size = fw::LogicalSize{kPaletteMinWidth, kPaletteMinHeight};
    if (placement.position) options.position = fw::LogicalPosition{placement.position->first, placement.position->second};
    else options.center = true;
    return build_window(app, options);
  }));
}

void cmd_fetch_changelog(fw::App& app, fw::Invoke& call) {
  READ_ARG(version, fw::arg_string(call.args, call.command, "version"));
  // The download waits on the network: keep it off the task workers.
  std::optional<Result<std::string>> text;
  const ChangelogSource source = default_changelog_source(test_overrides(app));
  if (auto ran = app.run_blocking([&] { text.emplace(fetch_changelog(*version, source)); }); !ran)
    return call.responder->reject(ran.error());
  if (*text) call.responder->resolve(**text);
  else call.responder->reject(text->error());
}

// The support window through the framework, for show_support.
class ShellSupportHost : public SupportWindowHost {
 public:
  explicit ShellSupportHost(fw::App& app) : app_(app) {}
  bool window_exists() override {
    return on_ui(app_, [&] { return app_.get_window(kSupportWindow.label).has_value(); });
  }
  void unminimize() override { with_window([](fw::Window& w) { (void)w.unminimize(); }); }
  void show() override { with_window([](fw::Window& w) { (void)w.show(); }); }
  void focus() override { with_window([](fw::Window& w) { (void)w.set_focus(); }); }
  void emit_support_context() override { app_.emit_to(kSupportWindow.label, "support-context", nullptr); }
  std::optional<WindowPosition> center_on_main(double width, double height) override {
    auto position = on_ui(app_, [&] { return lumenfold::center_on_main(app_, width, height); });
    if (!position) return std::nullopt;
    return WindowPosition{position->first, position->second};
  }
  Result<void> build(const WindowSpec& window, std::optional<WindowPosition> position) override {
    fw::WindowOptions options;
    options.label = window.label;
    options.url = window.page;
    options.title = window.title;
    options.size = {window.width, window.height};
    options.min_size = fw::LogicalSize{window.min_width, window.min_height};
    options.minimizable = window.minimizable;
    options.maximizable = window.maximizable;
    options.visible = window.visible;
    options.native_file_drops = window.file_drop_handler;
    if (position) options.position = fw::LogicalPosition{position->x, position->y};
    else options.center = true;
    return on_ui(app_, [&] { return build_window(app_, options); });
  }
  void show_after_delay() override { show_window_after_delay(app_, kSupportWindow.label); }

 private:
  template <typename Op>
  void with_window(Op op) {
    app_.run_on_ui_thread_sync([&] {
      if (auto window = app_.get_window(kSupportWindow.label)) op(*window);
    });
  }
  fw::App& app_;
};

void cmd_show_support(fw::App& app, fw::Invoke& call) {
  READ_ARG(value, fw::required_arg(call.args, call.command, "context"));
  auto context = read_context(*value);
  if (!context) return call.responder->reject(fw::invalid_args_text("context", call.command, context.error()));
  ShellSupportHost host(app);
  answer_null(call, show_support(host, *support_state(app), std::move(*context)));
}

void cmd_send_support(fw::App& app, fw::Invoke& call) {
  READ_ARG(value, fw::required_arg(call.args, call.command, "request"));
  auto request = read_request(*value);
  if (!request) return call.responder->reject(fw::invalid_args_text("request", call.command, request.error()));
  const AppInfo info = app_info();
  std::shared_ptr<SupportState> support = support_state(app);
  const DocumentLookup lookup = document_lookup(app);
  const ContactTarget target = default_contact_target(test_overrides(app));
  std::optional<Result<void>> sent;
  auto ran = app.run_blocking([&] { sent.emplace(post_support_request(info, *support, lookup, *request, target)); });
  if (!ran) return call.responder->reject(ran.error());
  answer_null(call, *sent);
}

// What a command that waits takes on the UI thread as it arrives, before it queues:
// an open's or a render's turn, a save's picture.
struct Arrival { uint64_t turn = 0; std::shared_ptr<const SaveSubject> subject; };

// An open and a render take their turn as they arrive, on the UI thread in the order
// the page asked (the threads their jobs then wait on may start in any order), so
// that the newest one asked is the one that wins.
void cmd_open_image(fw::App& app, fw::Invoke& call, const Arrival& arrival) {
  READ_ARG(path, fw::arg_string(call.args, call.command, "path"));
  auto opened = open_image(*app_state(app), *path, on_own_thread(call), arrival.turn);
  if (opened && opened->contains("id") && (*opened)["id"].is_number_unsigned()) {
    note_opened_file(*app_state(app), (*opened)["id"].get<uint64_t>(), *path);
  }
  answer(call, opened);
}

Arrival arrive_open_image(fw::App& app, const fw::Invoke&) { return {take_open_turn(*app_state(app)), nullptr}; }

void cmd_count_colors(fw::App& app, fw::Invoke& call) {
  READ_ARG(doc_id, fw::arg_u64(call.args, call.command, "docId"));
  auto count = count_colors(*app_state(app), *doc_id, on_own_thread(call));
  if (count) call.responder->resolve(*count);
  else call.responder->reject(count.error());
}

void cmd_original_image(fw::App& app, fw::Invoke& call) {
  READ_ARG(doc_id, fw::arg_u64(call.args, call.command, "docId"));
  READ_ARG(value, fw::optional_arg(call.args, call.command, "settings"));
  std::optional<Settings> settings;
  if (*value) {
    READ_ARG(read, arg_settings(call, **value));
    settings = *read;
  }
  Reservation room;
  auto image = original_image(*app_state(app), *doc_id, settings, on_own_thread(call), &room);
  answer_bytes(call, std::move(image), std::move(room));
}

void cmd_render(fw::App& app, fw::Invoke& call, const Arrival& arrival) {
  READ_ARG(doc_id, fw::arg_u64(call.args, call.command, "docId"));
  READ_ARG(settings, required_settings(call));
  Reservation room;
  auto rendered = render(*app_state(app), *doc_id, *settings, on_own_thread(call), arrival.turn, &room);
  answer_bytes(call, std::move(rendered), std::move(room));
}

Arrival arrive_render(fw::App& app, const fw::Invoke&) { return {take_render_turn(*app_state(app)), nullptr}; }

// A save takes its picture as it is asked, to save it even once another is open.
Arrival arrive_save_image(fw::App& app, const fw::Invoke& call) {
  auto doc_id = fw::arg_u64(call.args, call.command, "docId");  // a bad one is told by the command
  return {0, doc_id ? save_subject(*app_state(app), *doc_id) : nullptr};
}

void cmd_save_image(fw::App& app, fw::Invoke& call, const Arrival& arrival) {
  READ_ARG(doc_id, fw::arg_u64(call.args, call.command, "docId"));
  READ_ARG(settings, required_settings(call));
  READ_ARG(path, fw::arg_string(call.args, call.command, "path"));
  READ_ARG(image_optim, fw::arg_bool(call.args, call.command, "imageOptim"));
  auto output = save_image_unwritten(*app_state(app), *doc_id, *settings, *path, *image_optim, on_own_thread(call),
                                     arrival.subject.get());
  if (!output) return call.responder->reject(output.error());
  // The answer is made before the file is written (without memory for it, the save
  // fails in the command's words with the old file in place); once the file is in
  // place, nothing is left that can fail.
  if (!call.responder->prepare(output->reply)) throw std::bad_alloc();
  auto written = write_save(*output);
  if (!written) return call.responder->reject(written.error());
  if (auto warned = warned_reply(*output, *written)) (void)call.responder->prepare(*warned);
  call.responder->send_prepared();
}

void cmd_mcp_log(fw::App& app, fw::Invoke& call) {
  READ_ARG(limit, fw::arg_optional_u64(call.args, call.command, "limit"));
  Json entries = Json::array();
  const uint64_t wanted = limit->value_or(kMcpLogDefaultLimit);
  Json read;
  if (app.run_blocking([&] { read = read_mcp_log(log_dir(), wanted); })) entries = std::move(read);
  call.responder->resolve(entries);
}

void cmd_mcp_log_stats(fw::App& app, fw::Invoke& call) {
  Json stats;
  if (!app.run_blocking([&] { stats = mcp_log_stats_job(log_dir()); })) stats = nullptr;
  call.responder->resolve(stats);
}

void cmd_mcp_info(fw::App& app, fw::Invoke& call) {
  Json info;
  if (auto ran = app.run_blocking([&] { info = mcp_info(); }); !ran) return call.responder->reject(ran.error());
  call.responder->resolve(info);
}

void cmd_mcp_icons(fw::App& app, fw::Invoke& call) {
  Json icons;
  if (auto ran = app.run_blocking([&] { icons = mcp_icons(); }); !ran) return call.responder->reject(ran.error());
  call.responder->resolve(icons);
}

void cmd_mcp_set(fw::App& app, fw::Invoke& call) {
  READ_ARG(id, fw::arg_string(call.args, call.command, "id"));
  READ_ARG(add, fw::arg_bool(call.args, call.command, "add"));
  std::optional<Result<Json>> status;
  if (auto ran = app.run_blocking([&] { status.emplace(mcp_set(*id, *add)); }); !ran)
    return call.responder->reject(ran.error());
  answer(call, *status);
}

#undef READ_ARG

// ---- The dispatcher ------------------------------------------------------------------------

// AtOnce on the UI thread; Task on the task pool; Waits, the image commands that may
// wait for memory other jobs hold and then run their jobs, on the pools for tasks that
// wait (App::spawn_waiting: their threads capped, the commands beyond in their queue;
// see lane_of), so that however many wait or run, every other command is still
// answered. One made with `arrive` takes its Arrival on the UI thread, then runs with it.
enum class Runs { AtOnce, Task, Waits };
struct Command {
  Command(Runs runs, void (*body)(fw::App&, fw::Invoke&)) : runs(runs), body(body) {}
  Command(Arrival (*arrive)(fw::App&, const fw::Invoke&), void (*body)(fw::App&, fw::Invoke&, const Arrival&))
      : runs(Runs::Waits), arrive(arrive), body_arrived(body) {}
  Runs runs;
  void (*body)(fw::App&, fw::Invoke&) = nullptr;
  Arrival (*arrive)(fw::App&, const fw::Invoke&) = nullptr;
  void (*body_arrived)(fw::App&, fw::Invoke&, const Arrival&) = nullptr;
};

const std::unordered_map<std::string_view, Command>& command_table() {
  static const std::unordered_map<std::string_view, Command> table = {
      {"load_preferences", {Runs::AtOnce, cmd_load_preferences}},
      {"save_preferences", {Runs::AtOnce, cmd_save_preferences}},
      {"set_update_ready", {Runs::AtOnce, cmd_set_update_ready}},
      {"show_main_window", {Runs::AtOnce, cmd_show_main_window}},
      {"main_window_hidden", {Runs::AtOnce, cmd_main_window_hidden}},
      {"quit_app", {Runs::AtOnce, cmd_quit_app}},
      {"app_info", {Runs::AtOnce, cmd_app_info}},
      {"capabilities", {Runs::AtOnce, cmd_capabilities}},
      {"take_pending_open", {Runs::AtOnce, cmd_take_pending_open}},
      {"close_image", {Runs::AtOnce, cmd_close_image}},
      {"show_settings", {Runs::AtOnce, cmd_show_settings}},
      {"show_about", {Runs::AtOnce, cmd_show_about}},
      {"show_setup", {Runs::Task, cmd_show_setup}},
      {"open_license", {Runs::Task, cmd_open_license}},
      {"open_changelog", {Runs::Task, cmd_open_changelog}},
      {"open_filename_help", {Runs::Task, cmd_open_filename_help}},
      {"open_filename_tokens", {Runs::Task, cmd_open_filename_tokens}},
      {"fetch_changelog", {Runs::Task, cmd_fetch_changelog}},
      {"support_details", {Runs::AtOnce, cmd_support_details}},
      {"show_support", {Runs::Task, cmd_show_support}},
      {"send_support", {Runs::Task, cmd_send_support}},
      {"open_image", {arrive_open_image, cmd_open_image}},
      {"count_colors", {Runs::Waits, cmd_count_colors}},
      {"original_image", {Runs::Waits, cmd_original_image}},
      {"render", {arrive_render, cmd_render}},
      {"save_image", {arrive_save_image, cmd_save_image}},
      {"mcp_log", {Runs::Task, cmd_mcp_log}},
      {"mcp_log_stats", {Runs::Task, cmd_mcp_log_stats}},
      {"mcp_log_clear", {Runs::AtOnce, cmd_mcp_log_clear}},
      {"mcp_log_reveal", {Runs::AtOnce, cmd_mcp_log_reveal}},
      {"open_mcp_log", {Runs::Task, cmd_open_mcp_log}},
      {"mcp_info", {Runs::Task, cmd_mcp_info}},
      {"mcp_icons", {Runs::Task, cmd_mcp_icons}},
      {"mcp_set", {Runs::Task, cmd_mcp_set}},
  };
  return table;
}

}  // namespace

namespace {

// The job a command's failure names.
std::string_view doing_of(std::string_view command) {
  if (command == "open_image") return kOpening;
  if (command == "render" || command == "save_image" || command == "original_image") return kCompressing;
  if (command == "count_colors") return kCountingColors;
  return kFinishing;
}

// The lane a command that waits runs in: a save, which may take long, in the long
// one; what the window waits on (an open, a render, a comparison, a count) in its
// own, never behind the saves.
fw::App::Lane lane_of(std::string_view command) {
  return command == "save_image" ? fw::App::Lane::Long : fw::App::Lane::Window;
}

// The words of a command whose own could not be made, made as the program starts.
const JobTexts& fallback_texts() {
  static const JobTexts texts = job_texts(kFinishing);
  return texts;
}

// Answers the command with the failure it let out, in `texts`; an answer that can't
// be made leaves the command to its responder, which answers one let go of.
void answer_failure(fw::Invoke& call, const JobTexts* texts) noexcept {
  try {
    JobTexts words = texts ? *texts : fallback_texts();
    call.responder->reject(job_exception_text(words, std::current_exception()));
  } catch (...) {
  }
}

// Runs a command's body: the edge of the command (its arguments, its answer), where
// what it lets out is its answer in words made before it ran. A command's job has
// its own edge in the pipeline, which answers for what the job lets out.
void run_guarded(const Command& command, fw::App& app, fw::Invoke& call, const Arrival& arrival = {}) noexcept {
  std::optional<JobTexts> texts;
  try {
    texts.emplace(job_texts(doing_of(call.command)));
    if (command.body_arrived) command.body_arrived(app, call, arrival);
    else command.body(app, call);
  } catch (...) {
    answer_failure(call, texts ? &*texts : nullptr);
  }
}

bool dispatch(fw::App& app, fw::Invoke& call) {
  const auto& table = command_table();
  auto it = table.find(call.command);
  if (it == table.end()) return false;
  const Command command = it->second;
  if (command.runs == Runs::AtOnce) {
    run_guarded(command, app, call);
    return true;
  }
  // Made before the task, for a task that no thread can take.
  std::string no_thread = no_thread_text(doing_of(call.command));
  Arrival arrival = command.arrive ? command.arrive(app, call) : Arrival{};
  auto task = [&app, call, command, arrival = std::move(arrival)]() mutable {
    try {
      fw::trace("start " + call.command);
    } catch (...) {
    }
    run_guarded(command, app, call, arrival);
  };
  const bool handed = command.runs == Runs::Task ? app.spawn_task(std::move(task))
                                                 : app.spawn_waiting(std::move(task), lane_of(call.command));
  if (!handed) call.responder->reject(no_thread);
  return true;
}

}  // namespace

// Called from WebKit's callback: nothing may leave it. A call that fails before its
// task is handed over (its copy, its queueing) is answered in words at once.
bool invoke_handler(fw::App& app, fw::Invoke& call) noexcept {
  try {
    return dispatch(app, call);
  } catch (...) {
    answer_failure(call, nullptr);
    return true;
  }
}

}  // namespace lumenfold
