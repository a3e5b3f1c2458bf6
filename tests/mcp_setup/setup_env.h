// A temporary home with its own configuration, data and command folders, so that
// nothing of the machine's real AI clients is seen or touched.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mcp_setup/client_icons.h"
#include "mcp_setup/mcp_setup.h"
#include "helpers/temp_env.h"

namespace lumenfold::setup_test {

namespace fs = std::filesystem;
using test_helpers::ScopedCwd;
using test_helpers::ScopedEnv;
using test_helpers::TempDir;
using test_helpers::read_text;
using test_helpers::write_text;
using json = nlohmann::ordered_json;

class SetupEnv {
 public:
  // Declared first because members initialize in declaration order and the environment values
  // below are built from this path.
  TempDir root;
  ScopedEnv home_env{"HOME", (root / "home").string()};
  ScopedEnv profile_env{"USERPROFILE", std::nullopt};
  ScopedEnv config_env{"XDG_CONFIG_HOME", (root / "config").string()};
  ScopedEnv data_home_env{"XDG_DATA_HOME", (root / "data").string()};
  ScopedEnv data_dirs_env{"XDG_DATA_DIRS", (root / "share1").string() + ":" + (root / "share2").string()};
  // PATH names only the temporary bin folder, so a test makes a program findable by touching a
  // file there.
  ScopedEnv path_env{"PATH", (root / "bin").string()};
  ScopedEnv codex_env{"CODEX_HOME", std::nullopt};

  // The data, share1 and share2 folders are named in the environment but not created here; a test
  // that needs one writes a desktop entry into it.
  SetupEnv() {
    fs::create_directories(home());
    fs::create_directories(root / "config");
    fs::create_directories(root / "bin");
  }
  fs::path home() const { return root / "home"; }
  fs::path config() const { return root / "config"; }
  fs::path bin() const { return root / "bin"; }

  void mkdir(const fs::path& path) const { fs::create_directories(path); }
  void touch(const fs::path& path) const { write_text(path, ""); }
  // The default text is just the group header, for tests where the file's name and place matter;
  // the name "code" gives applications/code.desktop.
  void desktop_entry(const fs::path& data_dir, const std::string& name, const std::string& text = "[Desktop Entry]\n") const {
    write_text(data_dir / "applications" / (name + ".desktop"), text);
  }
};

inline std::vector<std::string> ids(const std::vector<DetectedClient>& clients) {
  std::vector<std::string> out;
  for (const auto& c : clients) out.push_back(c.client.id);
  return out;
}

// The reference points into the vector passed in, so when that is a temporary, use or copy the
// result within the same full expression. With duplicate ids the first one wins.
inline const DetectedClient& client(const std::vector<DetectedClient>& clients, const std::string& id) {
  for (const auto& c : clients)
    if (c.client.id == id) return c;
  throw std::runtime_error("no client " + id);
}

}  // namespace lumenfold::setup_test
