// UTF-8 in one place: the framework's decoder, the validity check, the lossy repair
// and the encoder, under the program's own names.
#pragma once

#include "framework/utf8.h"

namespace lumenfold {

using framework::append_utf8;
using framework::decode_utf8;
using framework::is_valid_utf8;
using framework::Utf8Char;
using framework::utf8_lossy;
using framework::Utf8Rules;

}  // namespace lumenfold
