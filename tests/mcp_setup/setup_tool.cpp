// A small driver for the peer tests: runs one AI-client setup operation in the
// environment it is given and prints the outcome as one JSON line.
//   mcp-setup-tool set ID add|remove EXE   -> {"ok": ClientStatus} or {"error": message}
//   mcp-setup-tool info EXE                -> McpInfo
#include <cstdio>
#include <string>

#include "mcp_setup/mcp_setup.h"

int main(int argc, char** argv) {
  using json = nlohmann::ordered_json;
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "set" && argc == 5) {
    auto status = lumenfold::mcp_set_job(argv[2], std::string(argv[3]) == "add", argv[4]);
    json out = status.ok() ? json{{"ok", lumenfold::to_json(status.value())}} : json{{"error", status.error()}};
    std::puts(out.dump().c_str());
    return 0;
  }
  if (command == "info" && argc == 3) {
    std::puts(lumenfold::to_json(lumenfold::mcp_info_job(argv[2])).dump().c_str());
    return 0;
  }
  std::fputs("usage: mcp-setup-tool set ID add|remove EXE | info EXE\n", stderr);
  return 2;
}
