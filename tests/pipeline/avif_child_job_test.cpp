// The AVIF encoder's process belongs to its job: a render's child ends with the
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
#include <atomic>
#include <string>
#include <thread>
#include <future>
#include <utility>

#include "helpers/image_writers.h"
#include "helpers/temp_env.h"
#include "helpers/wait_until.h"
#include "pipeline/document.h"
#include "pipeline/encoders.h"

namespace lumenfold {
namespace {

using test_helpers::TempDir;
using test_helpers::process_state;

// The encoder's process is told to this test once it runs, and stops itself right
// before aom's encode: it runs for as long as the test wants (until SIGCONT), and
// the test knows when it runs.
std::atomic<pid_t> started_encoder = 0;
void note_encoder(pid_t encoder) { started_encoder = encoder; }

class AvifChildJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    started_encoder = 0;
    set_avif_encode_seams({.action = AvifEncoderAction::Stop, .on_started = note_encoder});
  }
  void TearDown() override { set_avif_encode_seams({}); }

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

  // The encoder's process number once it has stopped before the encode.
  pid_t child_running() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while ((!started_encoder || process_state(started_encoder) != 'T') && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    const pid_t child = started_encoder.exchange(0);
    EXPECT_EQ(process_state(child), 'T');
    return child;
  }

  void let_the_child_finish(pid_t child) { ASSERT_EQ(::kill(child, SIGCONT), 0); }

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
    // Never continued: only the kill ends the child.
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
  let_the_child_finish(child);
  const auto saved = saving.get();
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved.value()["bytes"], std::filesystem::file_size(path));
  EXPECT_GT(std::filesystem::file_size(path), 0u);
  EXPECT_EQ(state.memory.jobs(), 0u);
}

}  // namespace
}  // namespace lumenfold
