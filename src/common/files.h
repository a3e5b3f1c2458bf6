// Files as the whole program reads and writes them: a whole-file read here, and
// the framework's write loop and its two ways of putting a file in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "framework/files.h"

namespace lumenfold {

using framework::has_nul_byte;
using framework::NameReading;
using framework::Placed;
using framework::temporary_sibling;
using framework::TemporaryKind;
using framework::wait_until_ready;
using framework::WhenFull;
using framework::write_all;
using framework::write_file_atomically;
using framework::write_file_no_replace;
using framework::WriteOptions;

// The warning for a file in place whose folder could not be synced (Placed::unsynced):
// "Saved {path}, but its folder couldn't be synced ({os error}): a power cut soon
// after may still lose the file." Told by every save that reports its result.
std::string unsynced_text(const std::string& path, int error_number);

// How far a whole-file read goes.
enum class ReadExtent : uint8_t {
  // To the end of the file, however far it has grown since it was opened: files of
  // /proc, which state no size, are read whole.
  ToTheEnd,
  // No further than the size the file states when it is opened. For paths chosen
  // from outside: a file of /proc that states 0 bytes but streams (the kernel's log
  // blocks its reader and is drained by it) then reads as empty at once.
  StatedSize,
};

// Reads a whole regular file; the error is an errno value or one of the program's
// own refusals (see os_error_text). The file is opened without blocking, so that a
// pipe without a writer cannot hang the caller, and anything but a regular file is
// refused before a byte is read: a directory with EISDIR, as reading it would, a
// device, pipe or socket with kNotARegularFile. More than `max_bytes` is refused
// with kFileTooLarge, also when the file grows while it is read.
Result<std::string, int> read_file(const std::filesystem::path& path, uint64_t max_bytes = UINT64_MAX,
                                   ReadExtent extent = ReadExtent::ToTheEnd);
Result<std::vector<uint8_t>, int> read_file_bytes(const std::filesystem::path& path,
                                                  uint64_t max_bytes = UINT64_MAX,
                                                  ReadExtent extent = ReadExtent::ToTheEnd);

// The first bytes of a regular file (at most `max_bytes`, fewer when the file is
// shorter) and its size, refused as read_file refuses what is not a regular file.
struct FileHead {
  std::vector<uint8_t> bytes;
  uint64_t size = 0;
};
Result<FileHead, int> read_file_head(const std::filesystem::path& path, size_t max_bytes);

}  // namespace lumenfold
