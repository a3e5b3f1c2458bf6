// Files as the whole program reads and writes them: a whole-file read, the write
// loop, and the two ways of putting a file in place through a temporary sibling.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace lumenfold {

// Whether a path holds a NUL byte, where the system would cut it short.
bool has_nul_byte(const std::filesystem::path& path);

// Reads a whole regular file; the error is an errno value or one of the program's
// own refusals (see os_error_text). The file is opened without blocking, so that a
// pipe without a writer cannot hang the caller, and anything but a regular file is
// refused before a byte is read: a directory with EISDIR, as reading it would, a
// device, pipe or socket with kNotARegularFile. More than `max_bytes` is refused
// with kFileTooLarge, also when the file grows while it is read.
Result<std::string, int> read_file(const std::filesystem::path& path, uint64_t max_bytes = UINT64_MAX);
Result<std::vector<uint8_t>, int> read_file_bytes(const std::filesystem::path& path,
                                                  uint64_t max_bytes = UINT64_MAX);

// What write_all does when a descriptor in non-blocking mode cannot take more.
enum class WhenFull : uint8_t {
  Fail,  // answer the errno value (EAGAIN)
  Wait,  // wait until it can, then go on
};

// Writes all of `bytes` to `fd`, resuming after signals: 0, or the errno value.
int write_all(int fd, std::string_view bytes, WhenFull when_full = WhenFull::Fail);

// Waits until `fd` is ready for `events` (poll's POLLIN, POLLOUT); false when the
// wait itself fails.
bool wait_until_ready(int fd, short events);

// How a target's file name is read for its temporary sibling.
enum class NameReading : uint8_t {
  // The last component, trailing slashes ignored: "a/b/" names b; ".", ".." and
  // "/" have no name. Atomic replacement reads names so.
  LastComponent,
  // As std::filesystem reads it: "a/b/" names nothing inside a/b. The no-replace
  // write reads names so, which makes a target "file/" fail as not a directory.
  AsWritten,
};

// The temporary sibling a target is written through: the target's folder ("." when
// it has none) and ".{name}.lumenfold-tmp", the name with invalid UTF-8 replaced;
// "out.png" stands for the name when the path has none. A `tag` goes before the
// suffix: ".{name}.{tag}.lumenfold-tmp". The copy of the name is shortened (at a
// character's edge) where the whole would pass the system's 255-byte name limit.
std::filesystem::path temporary_sibling(const std::filesystem::path& target,
                                        NameReading reading = NameReading::LastComponent,
                                        std::string_view tag = {});

// Replaces the file at `path` with `bytes` through a temporary sibling of its own
// (tagged with a random word, created exclusively and never through a link) and a
// rename, so that writers of the same target at the same time never share one. Only
// a regular file is replaced (a link to one counts and is itself replaced, as a
// rename does): a directory is refused with EISDIR, a device, pipe or socket with
// kNotARegularFile. An existing target's permission bits are kept; a new file gets
// 0666 less the umask. The error is the errno of the step that failed or one of the
// program's refusals (word it with os_error_text); a failed write leaves no
// temporary behind.
Result<void, int> write_file_atomically(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// Writes through a temporary sibling of its own, which is moved into place only when
// nothing exists under the target's name, even if something appeared since it was
// looked at; the error is then EEXIST. Other errors as for write_file_atomically.
Result<void, int> write_file_no_replace(const std::filesystem::path& target, std::span<const uint8_t> bytes);

}  // namespace lumenfold
