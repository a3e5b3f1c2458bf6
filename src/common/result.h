// A value or an error, never an exception across a module border; and the wording
// of the operating system's errors.
#pragma once

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "framework/files.h"
#include "framework/result.h"

namespace lumenfold {

// One result type for the whole program: the framework's.
using framework::fail;
using framework::Failure;
using framework::Result;

// Refusals of the program's own that travel beside errno values, as negative
// numbers, and that os_error_text words like the system's errors. The writer's
// come from the framework, which writes every file.
using framework::kNotARegularFile;
using framework::kNulInFileName;
inline constexpr int kFileTooLarge = -3;  // beyond the size the reader accepts

// The operating system's description of an error number, as users of the program
// see it everywhere: "No such file or directory (os error 2)".
inline std::string os_error_text(int error_number) {
  switch (error_number) {
    case kNulInFileName: return "file name contained an unexpected NUL byte";
    case kNotARegularFile: return "not a regular file but a device, a pipe or a socket";
    case kFileTooLarge: return "the file is too large";
    default: break;
  }
  std::string text = std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
  // Where the error is this process's own limit, the limit is named: the system's
  // other reasons (a file system's largest file, the whole system's table of open
  // files) name none.
  rlimit limit{};
  if (error_number == EFBIG && ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    text += ": this program's file-size limit lets no file grow past " + std::to_string(limit.rlim_cur) + " bytes";
  if (error_number == EMFILE && ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    text += ": this program's open-file limit, " + std::to_string(limit.rlim_cur) + " files, is reached";
  return text;
}

}  // namespace lumenfold
