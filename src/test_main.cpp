// The lumenfold-test executable: the same program, with the test switches read from
// the environment (testing/switches.h). Tests and benchmarks drive this one; it is
// never shipped.
#include <cstdlib>

#include "pipeline/encoders.h"
#include "shell/run.h"
#include "testing/switches.h"

int main(int argc, char** argv) {
  const lumenfold::TestOverrides overrides =
      lumenfold::read_test_switches([](const char* name) -> const char* { return std::getenv(name); });
  // The MCP server takes no other override; the desktop library runs on this engine.
  lumenfold::set_avif_encode_seams_for(overrides.avif_encoder);
  return lumenfold::run(argc, argv, overrides);
}
