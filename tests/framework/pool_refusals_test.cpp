// Hand-offs to the framework's pools when the system starts no thread: each answers
// at once that no thread takes the work, run_blocking fails in words instead of
// waiting for ever, and a thread started later runs none of what was refused. This
// program's pthread_create refuses while a test asks it to (run under Xvfb).
#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include "framework/app.h"
#include "helpers/temp_env.h"
#include "helpers/wait_until.h"
#include "ui_assets.h"

namespace {

std::atomic<bool> refuse_threads{false};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (refuse_threads.load()) return EAGAIN;
  return real(thread, attributes, start, argument);
}

namespace fw = lumenfold::framework;

namespace {

const bool no_accessibility_bus = [] { return setenv("NO_AT_BRIDGE", "1", 1) == 0; }();

const fw::AccessList& test_access_list() {
  static const fw::AccessList list = fw::resolve_capability({"core:default"}, {"main"});
  return list;
}

TEST(PoolRefusals, AHandOffNoThreadTakesIsAnsweredAtOnce) {
  lumenfold::test_helpers::TempDir dir;
  fw::Context context;
  context.product_name = "Lumenfold";
  context.version = "1.0.2";
  context.identifier = "net.brackwell.lumenfold";
  context.config_dir = dir.path().string();
  context.access = &test_access_list();
  context.assets = &lumenfold::ui_assets();
  fw::App app(context);
  ASSERT_TRUE(app.build().ok());

  std::atomic<int> ran{0};
  auto count = [&] { ++ran; };
  refuse_threads = true;
  EXPECT_FALSE(app.spawn_task(count));
  EXPECT_FALSE(app.spawn_blocking(count));
  EXPECT_FALSE(app.spawn_waiting(count, fw::App::Lane::Window));
  EXPECT_FALSE(app.spawn_waiting(count, fw::App::Lane::Long));
  const auto blocked = app.run_blocking(count);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), fw::kNoThreadText);
  refuse_threads = false;

  // Threads the system starts later take the new work, and none of the refused.
  std::atomic<int> later{0};
  EXPECT_TRUE(app.spawn_task([&] { ++later; }));
  EXPECT_TRUE(app.spawn_waiting([&] { ++later; }, fw::App::Lane::Window));
  EXPECT_TRUE(app.spawn_waiting([&] { ++later; }, fw::App::Lane::Long));
  EXPECT_TRUE(app.run_blocking([&] { ++later; }).ok());
  EXPECT_TRUE(lumenfold::test_helpers::wait_until([&] { return later.load() == 4; }));
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
