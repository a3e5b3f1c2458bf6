// The desktop library's entry (liblumenfold-desktop.so): run loads the library only
// when the desktop starts and calls this. The library runs on the program's engine,
// so what the program set up (the pool, the test program's seams) holds here too.
#include <type_traits>

#include "shell/desktop.h"
#include "shell/run.h"

extern "C" int lumenfold_desktop_main(int argc, char** argv, const lumenfold::TestOverrides* overrides) {
  return lumenfold::run_desktop(argc, argv, *overrides);
}

static_assert(std::is_same_v<decltype(lumenfold_desktop_main), lumenfold::DesktopEntry>);
