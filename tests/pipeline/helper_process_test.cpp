// The helpers' starts: one that finds no room waits for a running helper's end,
// whichever helper that is.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "helpers/open_file_room.h"
#include "helpers/wait_until.h"
#include "pipeline/encoders.h"
#include "pipeline/helper_process.h"
#include "pipeline/read_back.h"

namespace lumenfold {
namespace {

using Pixels = std::vector<uint8_t>;

Pixels picture(uint32_t side) {
  Pixels rgba;
  for (uint32_t y = 0; y < side; ++y)
    for (uint32_t x = 0; x < side; ++x) rgba.insert(rgba.end(), {uint8_t(x * 5), uint8_t(y * 3), uint8_t(x ^ y), 200});
  return rgba;
}

bool no_child_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// Under a limit on open files that leaves room for a helper's start and a little
// more, a reader held here (its memory file and its go open) and one more file leave
// too little: the AVIF encoder's start, and a WebP's read-back once its reader
// couldn't start ahead, wait until the held reader ends, then go on.
TEST(HelperProcess, AStartOutOfDescriptorsWaitsForARunningHelpersEnd) {
  constexpr uint32_t kSide = 24;
  const Pixels rgba = picture(kSide);
  struct Case {
    const char* name;
    std::function<Result<std::vector<uint8_t>>()> encode;
  };
  const Case cases[] = {
      {"AVIF", [&] { return encode_avif(std::span<const uint8_t>(rgba), kSide, kSide, 80, Compression::Fast); }},
      {"WebP", [&] { return encode_webp(std::span<const uint8_t>(rgba), kSide, kSide, false, 80, Compression::Fast); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.encode().ok());  // the programs unpacked, below the limit
    test_helpers::OpenFileRoom room(9);
    ASSERT_TRUE(room.set());
    ReaderProcess held;
    start_reader(held, webp_reader());
    int also_held = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const bool held_started = held.child.has_value();
    std::atomic<bool> done = false;
    std::thread ender([&] {
      test_helpers::wait_until([&] { return helper_starts_waiting() > 0 || done; });
      ::close(also_held);
      held.shared.reset();
      held.child.reset();  // killed and collected: its end wakes the start
    });
    const auto out = c.encode();
    done = true;
    ender.join();
    room.release();
    ASSERT_TRUE(held_started);
    ASSERT_GE(also_held, 0);
    EXPECT_TRUE(out.ok()) << out.error();
    EXPECT_TRUE(no_child_left());
  }
}

}  // namespace
}  // namespace lumenfold
