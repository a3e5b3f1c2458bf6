// The file named on the command line: found at start-up and taken once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "helpers/image_writers.h"
#include "helpers/temp_env.h"
#include "shell/app_state.h"

namespace lumenfold {
namespace {

using test_helpers::TempDir;

// A small PNG; the start-up file is judged by its kind only.
void write_png(const std::filesystem::path& path) {
  // One pixel's four samples are enough for a PNG that is recognised as an image.
  test_images::PngSpec layout;
  layout.samples = {10, 20, 30, 255};
  const test_images::Bytes bytes = test_images::make_png(layout);
  // The temporary stream closes at the end of this statement, so the bytes are on file before the
  // caller goes on to look for them.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Each test gets a new directory and a new state, so a path stored by one can't be taken by
// another.
class AppStateTest : public ::testing::Test {
 protected:
  TempDir dir;
  AppState state;
};

// Arguments starting with a hyphen are skipped; the first other one settles the answer, even if it
// is empty, missing or a folder. A link is answered by its own path, not its target's, and a name
// that isn't UTF-8 keeps its bytes.
TEST_F(AppStateTest, StartupFileIsTheFirstCandidateOnly) {
  write_png(dir / "photo.png");
  write_png(dir / "other.png");
  write_png(dir / "caf\xe9.png");
  std::filesystem::create_symlink(dir / "photo.png", dir / "link.png");
  std::filesystem::create_directory(dir / "folder");
  const std::string photo = (dir / "photo.png").string(), other = (dir / "other.png").string();
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> file;
  };
  const Case cases[] = {
      {{"-v", photo, other}, photo},
      {{"-v", (dir / "missing.png").string(), other}, std::nullopt},  // other.png is never looked at
      {{"", photo}, std::nullopt},
      {{(dir / "link.png").string()}, (dir / "link.png").string()},
      {{(dir / "folder").string(), photo}, std::nullopt},
      {{"--flag", "-x"}, std::nullopt},
      {{}, std::nullopt},
      {{(dir / "caf\xe9.png").string()}, (dir / "caf\xe9.png").string()},
  };
  for (const auto& c : cases) EXPECT_EQ(find_startup_file(c.args), c.file) << (c.args.empty() ? "" : c.args[0]);
}

TEST_F(AppStateTest, PendingOpenIsTakenOnce) {
  EXPECT_TRUE(take_pending_open(state).is_null());
  store_pending_open(state, "/tmp/caf\xe9.png");
  // The lone byte E9 isn't valid UTF-8, which JSON text needs, so it comes back as the replacement
  // character U+FFFD, bytes EF BF BD.
  EXPECT_EQ(take_pending_open(state), "/tmp/caf\xef\xbf\xbd.png");
  EXPECT_TRUE(take_pending_open(state).is_null());
}

}  // namespace
}  // namespace lumenfold
