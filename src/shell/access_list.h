// The application's capability: which of the framework's plugin commands its pages
// may call, for its ten window labels. The shell hands it to the framework at start-up.
#pragma once

#include "framework/capability.h"

namespace lumenfold {

// Resolved once from the permission references and the window labels.
const framework::AccessList& app_access_list();

}  // namespace lumenfold
