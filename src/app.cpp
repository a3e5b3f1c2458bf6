#include "app.h"

#include <cstdio>

#include "config.h"

namespace lumenfold {

int run(int, char**) {
  std::printf("%s %s (%s)\n", kProductName, kVersion, system_text().c_str());
  return 0;
}

}  // namespace lumenfold
