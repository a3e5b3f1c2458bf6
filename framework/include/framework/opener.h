// Opening addresses and folders with the desktop's launcher, and revealing files in
// the file manager. Usable from any thread.
#pragma once

#include <string>

#include "framework/result.h"

namespace lumenfold::framework {

// Opens a URL or a local path with the default application, without waiting for it.
Result<void> open_with_launcher(const std::string& url_or_path);
// Shows the file in the desktop's file manager over the session D-Bus
// (org.freedesktop.FileManager1), after resolving it to an absolute path without links.
Result<void> reveal_in_file_manager(const std::string& path);

}  // namespace lumenfold::framework
