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
  using End = lumenfold::TestOverrides::AvifEncoderEnd;
  using lumenfold::AvifEncoderAction;
  switch (overrides.avif_encoder) {
    case End::Aborts: lumenfold::set_avif_encode_seams({.action = AvifEncoderAction::Abort}); break;
    case End::Crashes: lumenfold::set_avif_encode_seams({.action = AvifEncoderAction::Crash}); break;
    case End::IsKilled: lumenfold::set_avif_encode_seams({.action = AvifEncoderAction::Kill}); break;
    case End::Encodes: break;
  }
  return lumenfold::run(argc, argv, overrides);
}
