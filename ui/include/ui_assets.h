// The embedded pages of the application, generated from ui/ at build time.
#pragma once

#include "framework/assets.h"

namespace lumenfold {
const framework::AssetSet& ui_assets();
}
