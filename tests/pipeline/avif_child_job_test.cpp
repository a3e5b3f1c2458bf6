// The AVIF encoder's child belongs to its job: a render's child ends with the
// render (a close, a newer render) and gives its room and the encoder lock back; a
// save's child runs to its end whatever happens meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <utility>

#include "helpers/image_writers.h"
#include "helpers/temp_env.h"
#include "pipeline/document.h"
#include "pipeline/encoders.h"

namespace lumenfold {
namespace {

using test_helpers::TempDir;

// The encode's child tells its process number through `started`, then waits for a
// byte on `go`: it runs for as long as the test wants, and the test knows when it
// runs. Each test makes the pipes afresh.
int started[2] = {-1, -1};
int go[2] = {-1, -1};

void announce_and_wait(avifEncoder*) {
  const pid_t self = ::getpid();
  [[maybe_unused]] const ssize_t written = ::write(started[1], &self, sizeof self);
  char byte = 0;
  while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

class AvifChildJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    // Every picture encodes in a child, which waits for the test.
    set_avif_encode_seams({.before_encode = announce_and_wait, .child_from_pixels = 0});
  }
  void TearDown() override {
    set_avif_encode_seams({});
    for (int* pipe : {started, go})
      for (int end = 0; end < 2; ++end) ::close(std::exchange(pipe[end], -1));
  }

  uint64_t open() {
    test_images::PngSpec layout;
    layout.width = 6;
    layout.height = 4;
    for (uint32_t p = 0; p < 24; ++p) layout.samples.insert(layout.samples.end(), {uint8_t(p * 10), 40, 90, 255});
    const auto png = test_images::make_png(layout);
    std::ofstream(dir / "a.png", std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    auto reply = open_image(state, (dir / "a.png").string(), run_inline);
    EXPECT_TRUE(reply.ok()) << (reply.ok() ? "" : reply.error());
    return reply.ok() ? reply.value()["id"].get<uint64_t>() : 0;
  }

  // The child's process number once it runs the encode.
  pid_t child_running() {
    pid_t child = 0;
    EXPECT_EQ(::read(started[0], &child, sizeof child), ssize_t(sizeof child));
    return child;
  }

  void let_the_child_finish() { ASSERT_EQ(::write(go[1], "g", 1), 1); }

  TempDir dir;
  DocumentState state;
};

Settings avif() {
  Settings s;
  s.format = Format::Avif;
  return s;
}

Settings webp() {
  Settings s;
  s.method = Method::Original;
  s.format = Format::Webp;
  return s;
}

// Gone: collected by the wait, and no longer a process of ours.
bool gone(pid_t child) { return ::waitpid(child, nullptr, WNOHANG) == -1 && errno == ECHILD && ::kill(child, 0) != 0; }

TEST_F(AvifChildJobTest, ARendersChildEndsWithTheRender) {
  struct Case {
    const char* what;
    std::function<void(uint64_t id)> meanwhile;
  };
  const Case cases[] = {
      {"close_image", [&](uint64_t) { close_image(state); }},
      {"a newer render", [&](uint64_t id) { ASSERT_TRUE(render(state, id, webp(), run_inline).ok()); }},
      {"a newer document", [&](uint64_t) { open(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t id = open();
    auto rendering = std::async(std::launch::async, [&] { return render(state, id, avif(), run_inline); });
    const pid_t child = child_running();
    c.meanwhile(id);
    // No byte comes on `go`: only the kill ends the child.
    const auto reply = rendering.get();
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "superseded");
    EXPECT_TRUE(gone(child));
    EXPECT_EQ(state.memory.jobs(), 0u) << "the render's room is given back";
    ASSERT_TRUE(avif_encoder_lock().try_lock()) << "the encoder's lock is free";
    avif_encoder_lock().unlock();
  }
}

TEST_F(AvifChildJobTest, ASavesChildRunsToItsEnd) {
  const uint64_t id = open();
  const auto path = dir / "out.avif";
  auto saving = std::async(std::launch::async, [&] { return save_image(state, id, avif(), path.string(), false, run_inline); });
  const pid_t child = child_running();
  ASSERT_TRUE(render(state, id, webp(), run_inline).ok());  // a newer render
  EXPECT_EQ(::kill(child, 0), 0) << "the save's child runs on";
  let_the_child_finish();
  const auto saved = saving.get();
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved.value()["bytes"], std::filesystem::file_size(path));
  EXPECT_GT(std::filesystem::file_size(path), 0u);
  EXPECT_EQ(state.memory.jobs(), 0u);
}

}  // namespace
}  // namespace lumenfold
