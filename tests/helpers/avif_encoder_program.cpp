// Linked into the test programs that encode AVIF: they live elsewhere in the build
// than the encoder program, which the shipped executables find beside themselves.
#include "pipeline/encoders.h"

namespace {

const bool named = [] {
  lumenfold::set_avif_encoder_program(LUMENFOLD_AVIF_ENCODER);
  return true;
}();

}  // namespace
