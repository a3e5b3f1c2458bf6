// The project's shared result type (a value or an error text).
#pragma once

#include "../../../src/common/result.h"

namespace lumenfold::framework {
using lumenfold::fail;
using lumenfold::Result;
}  // namespace lumenfold::framework
