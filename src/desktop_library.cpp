// The desktop library's entry (liblumenfold-desktop.so): run loads the library only
// when the desktop starts and calls this.
#include <cstdlib>
#include <type_traits>

#include "pipeline/encoders.h"
#include "shell/desktop.h"
#include "shell/run.h"

extern "C" int lumenfold_desktop_main(int argc, char** argv, const lumenfold::TestOverrides* overrides) {
  // The library has a pipeline of its own, so the test program's failing encoder is
  // set up here as well as in the program.
  lumenfold::set_avif_encode_seams_for(overrides->avif_encoder);
  return lumenfold::run_desktop(argc, argv, *overrides);
}

static_assert(std::is_same_v<decltype(lumenfold_desktop_main), lumenfold::DesktopEntry>);
