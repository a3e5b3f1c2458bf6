// The framework's native side in a real GTK main loop (run under Xvfb).
#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "framework/app.h"
#include "internal.h"
#include "helpers/main_loop.h"
#include "helpers/temp_env.h"
#include "ui_assets.h"

namespace fw = lumenfold::framework;

namespace {

// No accessibility bus for these windows.
const bool no_accessibility_bus = [] { return setenv("NO_AT_BRIDGE", "1", 1) == 0; }();

// A small capability of the tests' own: the framework knows no application's windows.
const fw::AccessList& test_access_list() {
  static const fw::AccessList list =
      fw::resolve_capability({"core:default", "dialog:default"}, {"main", "settings", "about"});
  return list;
}

fw::Context test_context(const std::string& config_dir) {
  fw::Context context;
  context.product_name = "Lumenfold";
  context.version = "1.0.2";
  context.identifier = "net.brackwell.lumenfold";
  context.config_dir = config_dir;
  context.policy = "default-src 'self'";
  context.access = &test_access_list();
  context.assets = &lumenfold::ui_assets();
  return context;
}

fw::WindowOptions window_options(const std::string& label) {
  fw::WindowOptions options;
  options.label = label;
  options.url = "about.html";
  options.size = {300, 200};
  return options;
}

using lumenfold::test_helpers::after;

std::string describe(const fw::RunEvent& event) {
  const char* kind = event.kind == fw::RunEvent::Ready ? "ready" : event.kind == fw::RunEvent::Exit ? "exit" : "exit-requested";
  return std::string(kind) + (event.code ? ":" + std::to_string(*event.code) : "");
}

class AppTest : public ::testing::Test {
 protected:
  lumenfold::test_helpers::TempDir dir;
  std::unique_ptr<fw::App> app = std::make_unique<fw::App>(test_context(dir.path().string()));
  std::vector<std::string> run_events;
  fw::RunEventHandler record_run = [this](fw::App&, fw::RunEvent& e) { run_events.push_back(describe(e)); };
};

}  // namespace

TEST_F(AppTest, ExitEndsTheLoopWithItsCode) {
  ASSERT_TRUE(app->build().ok());
  app->set_setup([](fw::App& a) { a.exit(7); });
  EXPECT_EQ(app->run(record_run).value(), 7);
  EXPECT_EQ(run_events, (std::vector<std::string>{"ready", "exit-requested:7", "exit:7"}));
}

TEST_F(AppTest, AnExitRequestCanBeRefused) {
  ASSERT_TRUE(app->build().ok());
  ASSERT_TRUE(app->create_window(window_options("main")).ok());
  app->set_setup([](fw::App& a) {
    a.exit(3);
    after(100, [&a] { a.exit(4); });
  });
  int code = app->run([this](fw::App& a, fw::RunEvent& e) {
    record_run(a, e);
    if (e.kind == fw::RunEvent::ExitRequested && e.code == 3) e.prevent = true;
  }).value();
  EXPECT_EQ(code, 4);
  EXPECT_EQ(run_events, (std::vector<std::string>{"ready", "exit-requested:3", "exit-requested:4", "exit:4"}));
}

TEST_F(AppTest, CloseRequestsAndTheLastWindow) {
  ASSERT_TRUE(app->build().ok());
  ASSERT_TRUE(app->create_window(window_options("a")).ok());
  ASSERT_TRUE(app->create_window(window_options("b")).ok());
  std::vector<std::string> window_events;
  bool refuse = true;
  app->on_window_event([&](fw::App&, fw::Window& w, fw::WindowEvent& e) {
    if (e.kind == fw::WindowEventKind::CloseRequested) {
      window_events.push_back("close:" + w.label());
      e.prevent = refuse;
    } else if (e.kind == fw::WindowEventKind::Destroyed) {
      window_events.push_back("destroyed:" + w.label());
    }
  });
  app->set_setup([&](fw::App& a) {
    after(50, [&] {
    ASSERT_TRUE(a.get_window("a")->close().ok());
    EXPECT_TRUE(a.get_window("a"));  // refused: still there
    refuse = false;
    ASSERT_TRUE(a.get_window("a")->close().ok());
    EXPECT_FALSE(a.get_window("a"));
    EXPECT_FALSE(fw::Window(&a, "a").show().ok());  // a stale handle fails instead of crashing
    ASSERT_TRUE(a.get_window("b")->destroy().ok());  // skips the close request
    });
  });
  EXPECT_EQ(app->run(record_run).value(), 0);
  EXPECT_EQ(window_events, (std::vector<std::string>{"close:a", "close:a", "destroyed:a", "destroyed:b"}));
  // The last window gone asks to exit without a code.
  EXPECT_EQ(run_events, (std::vector<std::string>{"ready", "exit-requested", "exit:0"}));
}

TEST_F(AppTest, WindowsAreAddressedByLabel) {
  ASSERT_TRUE(app->build().ok());
  ASSERT_TRUE(app->create_window(window_options("a")).ok());
  auto again = app->create_window(window_options("a"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "a window with label `a` already exists");
  EXPECT_FALSE(app->get_window("A"));
  EXPECT_EQ(app->windows().size(), 1u);
}

TEST_F(AppTest, GeometryInPhysicalPixelsAndTheMinimumSize) {
  ASSERT_TRUE(app->build().ok());
  auto options = window_options("main");
  options.min_size = fw::LogicalSize{480, 400};
  options.size = {600, 500};
  ASSERT_TRUE(app->create_window(options).ok());
  fw::PhysicalSize first, shrunk;
  double scale = 0;
  app->set_setup([&](fw::App& a) {
    auto w = *a.get_window("main");
    after(300, [&, w]() mutable {
      first = *w.inner_size();
      scale = *w.scale_factor();
      (void)w.set_size({100, 100});
      after(300, [&, w]() mutable {
        shrunk = *w.inner_size();
        a.exit(0);
      });
    });
  });
  app->run(record_run);
  EXPECT_EQ(scale, 1.0);
  EXPECT_EQ(first.width, 600);
  EXPECT_EQ(first.height, 500);
  EXPECT_GE(shrunk.width, 480);
  EXPECT_GE(shrunk.height, 400);
}

TEST_F(AppTest, WorkFromOtherThreadsRunsInOrderOnTheUiThread) {
  ASSERT_TRUE(app->build().ok());
  std::vector<int> seen[4];
  std::atomic<int> off_thread{0};
  std::atomic<int> finished{0};
  app->set_setup([&](fw::App& a) {
    for (int t = 0; t < 4; ++t) {
      std::thread([&, t] {
        for (int i = 0; i < 200; ++i) {
          a.run_on_ui_thread([&, t, i] {
            if (!a.on_ui_thread()) ++off_thread;
            seen[t].push_back(i);
          });
        }
        a.run_on_ui_thread([&] {
          if (++finished == 4) a.exit(0);
        });
      }).detach();
    }
  });
  app->run(record_run);
  EXPECT_EQ(off_thread, 0);
  for (auto& list : seen) {
    ASSERT_EQ(list.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(list[i], i);
  }
}

// Delayed work ends with the loop: what has not run by the quit is released with
// it, and what is handed over afterwards is dropped at once, so no timer reaches an
// application that has stopped (the windows' fallback shows are such work).
TEST_F(AppTest, DelayedWorkEndsWithTheLoop) {
  ASSERT_TRUE(app->build().ok());
  bool ran = false;
  auto pending = std::make_shared<int>(0);
  app->set_setup([&](fw::App& a) {
    a.run_on_ui_thread_after(60'000, [pending] { ++*pending; });
    a.run_on_ui_thread_after(10, [&] {
      ran = a.on_ui_thread();
      a.exit(0);
    });
  });
  EXPECT_EQ(app->run(record_run).value(), 0);
  EXPECT_TRUE(ran);
  EXPECT_EQ(*pending, 0);
  EXPECT_EQ(pending.use_count(), 1) << "the pending work was released with the loop";
  auto late = std::make_shared<int>(0);
  std::thread([&] { app->run_on_ui_thread_after(0, [late] { ++*late; }); }).join();
  EXPECT_EQ(late.use_count(), 1) << "work handed over after the loop is dropped";
}

TEST_F(AppTest, TasksWaitForBlockingJobs) {
  ASSERT_TRUE(app->build().ok());
  int value = 0;
  std::string failure;
  app->set_setup([&](fw::App& a) {
    (void)a.spawn_task([&] {
      EXPECT_FALSE(a.on_ui_thread());
      EXPECT_TRUE(a.run_blocking([&] { value = 42; }).ok());
      auto failed = a.run_blocking([] { throw std::runtime_error("decoder broke"); });
      failure = failed.ok() ? "" : failed.error();
      a.exit(0);
    });
  });
  app->run(record_run);
  EXPECT_EQ(value, 42);
  EXPECT_EQ(failure, "decoder broke");
}

// What a job run on the calling thread throws comes back as its failure, in the
// words run_blocking gives.
TEST(RunCaught, AThrownJobFailsWithItsText) {
  struct EmptyText : std::exception {
    const char* what() const noexcept override { return ""; }
  };
  int value = 0;
  EXPECT_TRUE(fw::run_caught([&] { value = 7; }).ok());
  EXPECT_EQ(value, 7);
  EXPECT_EQ(fw::run_caught([] { throw std::runtime_error("decoder broke"); }).error(), "decoder broke");
  EXPECT_EQ(fw::run_caught([] { throw EmptyText(); }).error(), "the job failed");
  EXPECT_EQ(fw::run_caught([] { throw 3; }).error(), "the job failed");
}

// Tasks that wait for something other than the processor run on a pool of their
// own whose threads are capped: with more of them waiting than it has threads, the
// rest wait in its queue on no thread, a task and its blocking job still run, and
// every waiting task runs in turn once the first ones are done.
TEST_F(AppTest, WaitingTasksQueueBeyondTheirThreadsAndHoldNoTaskUp) {
  ASSERT_TRUE(app->build().ok());
  const int threads = int(fw::App::waiting_threads());
  const int asked = threads + 25;
  std::promise<void> opened;
  std::shared_future<void> gate = opened.get_future().share();
  std::once_flag open_once;
  auto open_gate = [&] { std::call_once(open_once, [&] { opened.set_value(); }); };
  std::atomic<int> started{0}, running{0}, most{0}, finished{0};
  std::atomic<bool> all_threads_busy{false}, answered{false}, queued_on_no_thread{false}, all_ran{false};
  auto wait_for = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  };
  app->set_setup([&](fw::App& a) {
    for (int i = 0; i < asked; ++i) {
      const bool pushed = a.spawn_waiting([&, gate] {
        ++started;
        int now = ++running, seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        gate.wait();
        --running;
        ++finished;
      });
      EXPECT_TRUE(pushed);
    }
    (void)a.spawn_task([&] {
      all_threads_busy = wait_for([&] { return started.load() == threads; });
      answered = a.run_blocking([] {}).ok();
      queued_on_no_thread = started.load() == threads;
      open_gate();
      all_ran = wait_for([&] { return finished.load() == asked; });
      a.exit(0);
    });
    // However the pools behave, the waiters end and so does the run.
    a.run_on_ui_thread_after(60000, [&] {
      open_gate();
      a.exit(0);
    });
  });
  app->run(record_run);
  open_gate();
  EXPECT_TRUE(all_threads_busy.load()) << "every thread of the pool took a task at once";
  EXPECT_TRUE(answered.load()) << "a blocking job runs beside them";
  EXPECT_TRUE(queued_on_no_thread.load()) << "the tasks beyond the cap wait on no thread";
  EXPECT_TRUE(all_ran.load()) << finished.load() << " of " << asked << " ran";
  EXPECT_LE(most.load(), threads);
}

TEST_F(AppTest, ManagedStateAndResources) {
  auto counter = std::make_shared<int>(5);
  app->manage(counter);
  EXPECT_EQ(app->state<int>(), counter);
  EXPECT_EQ(app->state<double>(), nullptr);
  auto first = app->add_resource(std::make_shared<std::string>("menu"));
  auto second = app->add_resource(std::make_shared<int>(1));
  EXPECT_NE(first, second);
  EXPECT_EQ(*app->resource<std::string>(first), "menu");
  // An id is found only as the kind it was added as.
  EXPECT_EQ(app->resource<int>(first), nullptr);
  EXPECT_EQ(app->resource<std::string>(second), nullptr);
  EXPECT_TRUE(app->close_resource(first));
  EXPECT_FALSE(app->close_resource(first));
  EXPECT_EQ(app->resource<std::string>(first), nullptr);
}

// restart() ends the loop and re-executes the program with its arguments: the
// second run of this test finds the mark the first one left.
TEST(AppRestart, ReexecutesTheProgram) {
  const char* mark = std::getenv("LUMENFOLD_RESTART_MARK");
  if (mark) {
    EXPECT_EQ(lumenfold::test_helpers::read_text(mark), "before restart");
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(mark).parent_path(), ec);
    unsetenv("LUMENFOLD_RESTART_MARK");
    return;
  }
  lumenfold::test_helpers::TempDir dir;
  std::string path = (dir / "mark").string();
  lumenfold::test_helpers::write_text(path, "before restart");
  setenv("LUMENFOLD_RESTART_MARK", path.c_str(), 1);
  // The process image is replaced before `dir` is destroyed; the second run removes it.
  fw::App app(test_context(dir.path().string()));
  ASSERT_TRUE(app.build().ok());
  std::vector<std::string> events;
  app.set_setup([](fw::App& a) { a.restart(); });
  auto code = app.run([&](fw::App&, fw::RunEvent& e) { events.push_back(describe(e)); });
  ADD_FAILURE() << "still running after restart: " << (code ? std::to_string(*code) : code.error());
}

// When neither the recorded program nor the fallback can be run again, the restart
// says so instead of ending quietly.
TEST(AppRestart, AProgramThatCannotRunAgainIsReported) {
  lumenfold::test_helpers::TempDir dir;
  const std::string missing = (dir / "gone").string();
  const std::string not_runnable = (dir / "lumenfold").string();
  lumenfold::test_helpers::write_text(not_runnable, "#!/bin/sh\nexit 0\n");  // no execute bits
  auto restarted = fw::restart_program(missing, not_runnable);
  ASSERT_FALSE(restarted.ok());
  EXPECT_EQ(restarted.error(), "couldn't restart: " + missing + " (No such file or directory), " + not_runnable +
                                   " (Permission denied)");
}

TEST_F(AppTest, TheDefaultWindowIconComesFromThePagesIcon) {
  ASSERT_TRUE(app->build().ok());
  GList* icons = gtk_window_get_default_icon_list();
  ASSERT_NE(icons, nullptr);
  auto* icon = GDK_PIXBUF(icons->data);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
  ASSERT_EQ(gdk_pixbuf_get_n_channels(icon), 4);
  const guint8* pixels = gdk_pixbuf_read_pixels(icon);
  int stride = gdk_pixbuf_get_rowstride(icon);
  EXPECT_EQ(pixels[3], 0);                           // a transparent corner
  EXPECT_EQ(pixels[16 * stride + 16 * 4 + 3], 255);  // an opaque middle
  g_list_free(icons);
}

TEST_F(AppTest, MovesAndResizesAreWindowEvents) {
  ASSERT_TRUE(app->build().ok());
  ASSERT_TRUE(app->create_window(window_options("palette")).ok());
  int moved = 0, resized = 0;
  app->on_window_event([&](fw::App&, fw::Window& w, fw::WindowEvent& e) {
    if (w.label() != "palette") return;
    if (e.kind == fw::WindowEventKind::Moved) ++moved;
    if (e.kind == fw::WindowEventKind::Resized) ++resized;
  });
  fw::PhysicalPosition position;
  app->set_setup([&](fw::App& a) {
    after(300, [&] {
      moved = resized = 0;
      auto w = *a.get_window("palette");
      (void)w.set_position({300, 200});
      (void)w.set_size({500, 400});
      after(400, [&, w]() mutable {
        position = *w.outer_position();
        a.exit(0);
      });
    });
  });
  app->run(record_run);
  EXPECT_GE(moved, 1);
  EXPECT_GE(resized, 1);
  EXPECT_EQ(position.x, 300);
  EXPECT_EQ(position.y, 200);
}

// Handlers may close windows themselves (the main window takes the others with it).
TEST_F(AppTest, HandlersThatCloseWindowsThemselves) {
  ASSERT_TRUE(app->build().ok());
  for (const char* label : {"main", "settings", "about"}) ASSERT_TRUE(app->create_window(window_options(label)).ok());
  std::vector<std::string> destroyed;
  app->on_window_event([&](fw::App& a, fw::Window& w, fw::WindowEvent& e) {
    if (e.kind == fw::WindowEventKind::CloseRequested && w.label() == "main") (void)w.destroy();
    if (e.kind == fw::WindowEventKind::Destroyed) {
      destroyed.push_back(w.label());
      if (w.label() == "main") {
        for (auto& other : a.windows()) (void)other.close();
      }
    }
    if (e.kind == fw::WindowEventKind::Moved && w.label() == "about") (void)w.destroy();
  });
  app->set_setup([&](fw::App& a) {
    after(100, [&] { (void)a.get_window("main")->close(); });
  });
  EXPECT_EQ(app->run(record_run).value(), 0);
  std::sort(destroyed.begin(), destroyed.end());
  EXPECT_EQ(destroyed, (std::vector<std::string>{"about", "main", "settings"}));
}
