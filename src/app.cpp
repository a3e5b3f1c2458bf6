/*
 * Runs the desktop program unless an argument is exactly --mcp, which prints one line of version
 * text and returns 0.
 */
#include "app.h"

#include <cstdio>
#include <cstring>

#include "config.h"
#include "lib.h"

namespace lumenfold {

int run(int argc, char** argv) {
  bool mcp = false;
  for (int i = 1; i < argc && !mcp; ++i) mcp = std::strcmp(argv[i], "--mcp") == 0;
  if (!mcp) return run_desktop(argc, argv);
  std::printf("%s %s (%s)\n", kProductName, kVersion, system_text().c_str());
  return 0;
}

}  // namespace lumenfold
