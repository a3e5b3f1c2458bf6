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
  // Both modes: the MCP server takes no other override.
  if (overrides.avif_encoder_aborts)
    lumenfold::set_avif_encode_seams({.action = lumenfold::AvifEncoderAction::Abort});
  return lumenfold::run(argc, argv, overrides);
}
