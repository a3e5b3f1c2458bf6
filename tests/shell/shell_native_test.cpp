// The shell's start-up hook and run events on the framework, without WebDriver.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helpers/account_seam.h"
#include "helpers/image_writers.h"
#include "helpers/main_loop.h"
#include "shell/app_state.h"
#include "shell/desktop.h"
#include "shell/lib.h"
#include "shell/windows.h"
#include "support/support.h"
#include "helpers/temp_env.h"
#include "helpers/wait_until.h"

namespace fw = lumenfold::framework;

namespace lumenfold {
namespace {

using test_helpers::after;
using test_helpers::wait_until;

class ShellApp : public ::testing::Test {
 protected:
  void SetUp() override {
    app = std::make_unique<fw::App>(generate_context({}));
    state = std::make_shared<AppState>();
    app->manage(state);
    app->manage(std::make_shared<SupportState>());
    app->set_setup(app_setup);
    app->on_window_event(on_window_event);
  }
  // The application built with the pages' commands, a small PNG open: its number.
  uint64_t start_on_small_png();
  test_helpers::TempDir dir;
  test_helpers::ScopedEnv config{"XDG_CONFIG_HOME", dir.path().string()};
  std::unique_ptr<fw::App> app;
  std::shared_ptr<AppState> state;
};

TEST_F(ShellApp, MainIsShownAfterThreeSecondsWhenThePageNeverAsks) {
  // No command reaches the shell, so the page's own show_main_window is refused.
  app->set_invoke_handler([](fw::App&, fw::Invoke&) { return false; });
  ASSERT_TRUE(app->build().ok());
  std::optional<bool> at_two_and_a_half, shown;
  // Then watched until it is shown: the shell arms its timer as the run starts, which
  // on a loaded machine is well after this test's timers. A minute bounds the wait
  // for a show that never comes.
  const gint64 deadline = g_get_monotonic_time() + 60'000'000;
  std::function<void()> watch = [&] {
    shown = *app->get_window("main")->is_visible();
    if (*shown || g_get_monotonic_time() > deadline) app->exit(0);
    else after(50, watch);
  };
  after(2500, [&] {
    at_two_and_a_half = *app->get_window("main")->is_visible();
    watch();
  });
  app->run(on_run_event);
  EXPECT_EQ(at_two_and_a_half, false);
  EXPECT_EQ(shown, true);
}

TEST_F(ShellApp, AReadyUpdateHoldsExitsUntilItIsCleared) {
  app->set_invoke_handler(invoke_handler);
  ASSERT_TRUE(app->build().ok());
  state->update_ready = true;
  std::vector<std::string> run_events;
  after(300, [&] { app->exit(5); });  // refused
  after(600, [&] {
    state->update_ready = false;  // the page installed the update
    app->exit(6);
  });
  const int code = app->run([&](fw::App& a, fw::RunEvent& e) {
    on_run_event(a, e);
    if (e.kind == fw::RunEvent::ExitRequested)
      run_events.push_back(std::to_string(e.code.value_or(-1)) + (e.prevent ? " refused" : " allowed"));
  }).value();
  EXPECT_EQ(code, 6);
  EXPECT_EQ(run_events, (std::vector<std::string>{"5 refused", "6 allowed"}));
}

// A main page that is gone or hung never installs the update: after ten seconds
// the application quits anyway, with the update left uninstalled.
TEST_F(ShellApp, AQuitWaitsTenSecondsForAnUnresponsivePage) {
  // No command of the page reaches the shell, as from a hung page: a page that has
  // loaded in time would otherwise answer the install request and clear the update.
  app->set_invoke_handler([](fw::App&, fw::Invoke&) { return false; });
  ASSERT_TRUE(app->build().ok());
  state->update_ready = true;
  std::vector<std::string> run_events;
  gint64 asked = 0, ended = 0;
  after(300, [&] {
    asked = g_get_monotonic_time();
    app->exit(0);  // quit_app: refused, the page is asked to install
    after(200, [&] { (void)app->get_window("main")->close(); });  // refused too
  });
  const int code = app->run([&](fw::App& a, fw::RunEvent& e) {
    on_run_event(a, e);
    if (e.kind == fw::RunEvent::ExitRequested) {
      run_events.push_back(std::to_string(e.code.value_or(-1)) + (e.prevent ? " refused" : " allowed"));
      if (!e.prevent) ended = g_get_monotonic_time();
    }
  }).value();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(run_events, (std::vector<std::string>{"0 refused", "0 allowed"}));
  EXPECT_FALSE(state->update_ready.load());
  EXPECT_GE(ended - asked, 9'900'000) << "the page had its ten seconds";
}

TEST_F(ShellApp, WithoutMainAReadyUpdateDoesNotHoldTheExit) {
  app->set_invoke_handler(invoke_handler);
  ASSERT_TRUE(app->build().ok());
  state->update_ready = true;
  fw::WindowOptions support;
  support.label = "support";
  support.url = "support.html";
  std::vector<std::string> run_events;
  after(300, [&] {
    ASSERT_TRUE(app->create_window(support).ok());
    // Destroying main takes the other windows with it; the framework's exit for
    // the last window then goes ahead although an update is ready.
    (void)app->get_window("main")->destroy();
  });
  const int code = app->run([&](fw::App& a, fw::RunEvent& e) {
    on_run_event(a, e);
    if (e.kind == fw::RunEvent::ExitRequested) run_events.push_back(e.prevent ? "refused" : "allowed");
  }).value();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(run_events, (std::vector<std::string>{"allowed"}));
  EXPECT_TRUE(app->windows().empty());
}

// Keeps a command's answer: "ok" for a reply, else the rejection's text.
class Answer : public fw::Responder {
 public:
  void resolve(const fw::Json&) override { keep("ok"); }
  void resolve_bytes(fw::Bytes, std::shared_ptr<void>) override { keep("ok"); }
  void reject(const std::string& text) override { keep(text); }
  std::optional<std::string> text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  void keep(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  std::mutex mutex_;
  std::optional<std::string> text_;
};

// Image commands that wait for memory another job holds wait on threads of their
// own: however many wait, more than the task pool has threads, the other commands
// (here the MCP Log's) are still answered, and the waiters all go ahead once the
// room comes back.
// An image command as the page calls it, answered in `Answer`.
std::shared_ptr<Answer> call(fw::App& app, const std::string& command, fw::Json args) {
  fw::Invoke invoke;
  invoke.command = command;
  invoke.args.json = std::move(args);
  invoke.label = "main";
  auto answer = std::make_shared<Answer>();
  invoke.responder = answer;
  EXPECT_TRUE(invoke_handler(app, invoke)) << command;
  return answer;
}

// Opens a 6 x 4 PNG; its document's number.
uint64_t open_small_png(AppState& state, const std::filesystem::path& dir) {
  test_images::PngSpec layout;
  layout.width = 6;
  layout.height = 4;
  layout.samples = std::vector<uint8_t>(6 * 4 * 4, 90);
  const std::string path = (dir / "a.png").string();
  EXPECT_TRUE(write_file_atomically(path, test_images::make_png(layout)).ok());
  const auto opened = open_image(state, path, run_inline);
  EXPECT_TRUE(opened.ok()) << opened.error();
  return opened.ok() ? opened.value()["id"].get<uint64_t>() : 0;
}

bool all_answered(const std::vector<std::shared_ptr<Answer>>& answers) {
  for (const auto& answer : answers)
    if (!answer->text()) return false;
  return true;
}

uint64_t ShellApp::start_on_small_png() {
  app->set_invoke_handler(invoke_handler);
  EXPECT_TRUE(app->build().ok());
  return open_small_png(*state, dir.path());
}

// The commands that answer at once, whatever the image commands wait for.
void expect_other_commands_answered(fw::App& app) {
  for (const char* command : {"mcp_log", "mcp_log_stats"}) {
    auto unrelated = call(app, command, fw::Json::object());
    ASSERT_TRUE(wait_until([&] { return unrelated->text().has_value(); })) << command << " was held up";
    EXPECT_EQ(unrelated->text(), "ok") << command;
  }
}

TEST_F(ShellApp, CommandsWaitingForMemoryHoldNoOtherCommandUp) {
  const uint64_t doc_id = start_on_small_png();

  // A long job holds all the room there is (given back however the test ends, so
  // that the waiting commands end before the application does).
  MemoryAccount& memory = state->memory;
  struct LongJob {
    MemoryAccount& memory;
    uint64_t bytes;
    ~LongJob() { memory.give_back(bytes); }
  };
  std::optional<LongJob> long_job;
  const uint64_t held = memory.document() + memory.cached() + memory.jobs();
  ASSERT_TRUE(MemoryAccountSeam::try_reserve(memory, job_bound(JobKind::Render) - held, {}));
  long_job.emplace(memory, job_bound(JobKind::Render) - held);
  std::vector<std::shared_ptr<Answer>> waiters;
  for (int i = 0; i < 8; ++i) waiters.push_back(call(*app, "count_colors", {{"docId", doc_id}}));
  ASSERT_TRUE(wait_until([&] { return memory.waiting() == 8; }));

  expect_other_commands_answered(*app);
  EXPECT_EQ(memory.waiting(), 8u) << "the counts waited all along";

  long_job.reset();
  ASSERT_TRUE(wait_until([&] { return all_answered(waiters); }));
  for (const auto& waiter : waiters) EXPECT_EQ(waiter->text(), "ok");
  EXPECT_EQ(memory.jobs(), 0u);
}

// The AVIF encoder held, as a long AVIF job holds it, until this goes (however the
// test ends, so that the waiting commands end before the application does).
struct EncoderHeld {
  explicit EncoderHeld(MemoryAccount& memory) : memory(memory) {
    EXPECT_TRUE(memory.reserve(0, {}, {}, /*with_encoder=*/true));
  }
  ~EncoderHeld() { memory.give_back_encoder(); }
  MemoryAccount& memory;
};

// Renders waiting for the AVIF encoder wait on threads of their own too: while a long
// AVIF job holds the encoder, twenty AVIF renders asked one after another leave the
// other commands answered, each one a newer render supersedes ends at once, and the
// newest encodes once the encoder is free.
TEST_F(ShellApp, RendersWaitingForTheEncoderHoldNoOtherCommandUp) {
  const uint64_t doc_id = start_on_small_png();
  MemoryAccount& memory = state->memory;
  std::optional<EncoderHeld> long_job(std::in_place, memory);

  std::vector<std::shared_ptr<Answer>> renders;
  for (uint32_t width = 1; width <= 20; ++width) {
    const fw::Json settings = {{"method", "quantize"}, {"colors", 256}, {"dither", true}, {"ditherLevel", 1},
                               {"speed", 4}, {"compression", "fast"}, {"format", "avif"}, {"resize", {width, 1}}};
    renders.push_back(call(*app, "render", {{"docId", doc_id}, {"settings", settings}}));
    if (renders.size() > 1) {
      const auto& older = renders[renders.size() - 2];
      ASSERT_TRUE(wait_until([&] { return older->text().has_value(); })) << "an older render was held up";
      EXPECT_EQ(older->text(), "superseded");
    }
  }
  ASSERT_TRUE(wait_until([&] { return memory.waiting() == 1; }));
  expect_other_commands_answered(*app);
  EXPECT_FALSE(renders.back()->text().has_value()) << "the newest waits for the encoder";

  long_job.reset();
  ASSERT_TRUE(wait_until([&] { return renders.back()->text().has_value(); }));
  EXPECT_EQ(renders.back()->text(), "ok");
  EXPECT_FALSE(memory.encoder_taken());
  EXPECT_EQ(memory.jobs(), 0u);
}

// What the window waits on never queues behind saves: with more AVIF saves waiting
// for the encoder than their lane has threads (the rest in its queue), an open of
// another picture is answered at once, and once the encoder is free every save is
// done, of the picture it was asked for, the queued ones too.
TEST_F(ShellApp, AnOpenIsAnsweredBesideAFullLaneOfSaves) {
  const uint64_t doc_id = start_on_small_png();
  MemoryAccount& memory = state->memory;
  std::optional<EncoderHeld> long_job(std::in_place, memory);

  const fw::Json avif = {{"method", "quantize"}, {"colors", 256}, {"dither", true}, {"ditherLevel", 1},
                         {"speed", 4}, {"compression", "fast"}, {"format", "avif"}};
  const unsigned lane = fw::App::waiting_threads();
  std::vector<std::shared_ptr<Answer>> saves;
  for (unsigned i = 0; i < lane + 8; ++i)
    saves.push_back(call(*app, "save_image", {{"docId", doc_id}, {"settings", avif},
                                              {"path", (dir / (std::to_string(i) + ".avif")).string()},
                                              {"imageOptim", false}}));
  ASSERT_TRUE(wait_until([&] { return memory.waiting() == lane; })) << memory.waiting() << " saves wait";

  const auto other = dir / "other.png";
  test_images::PngSpec layout;
  layout.width = layout.height = 2;
  layout.samples = std::vector<uint8_t>(2 * 2 * 4, 200);
  ASSERT_TRUE(write_file_atomically(other, test_images::make_png(layout)).ok());
  auto opened = call(*app, "open_image", {{"path", other.string()}});
  ASSERT_TRUE(wait_until([&] { return opened->text().has_value(); })) << "the open waited behind the saves";
  EXPECT_EQ(opened->text(), "ok");
  EXPECT_EQ(memory.waiting(), lane) << "the saves waited all along";

  long_job.reset();
  ASSERT_TRUE(wait_until([&] { return all_answered(saves); }));
  for (unsigned i = 0; i < saves.size(); ++i) {
    EXPECT_EQ(saves[i]->text(), "ok") << "save " << i;
    EXPECT_TRUE(std::filesystem::exists(dir / (std::to_string(i) + ".avif"))) << "save " << i;
  }
  EXPECT_EQ(memory.jobs(), 0u);
}

}  // namespace
}  // namespace lumenfold
