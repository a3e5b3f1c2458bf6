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

// Reads a whole file; the error is an errno value.
Result<std::string, int> read_file(const std::filesystem::path& path);
Result<std::vector<uint8_t>, int> read_file_bytes(const std::filesystem::path& path);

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
// "out.png" stands for the name when the path has none.
std::filesystem::path temporary_sibling(const std::filesystem::path& target,
                                        NameReading reading = NameReading::LastComponent);

// Replaces the file at `path` with `bytes` through its temporary sibling and a
// rename. An existing target's permission bits are kept; a new file gets 0666 less
// the umask. The error is the errno of the step that failed (word it with
// os_error_text).
Result<void, int> write_file_atomically(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// Writes through the temporary sibling, which is moved into place only when nothing
// exists under the target's name, even if something appeared since it was looked
// at; the error is then EEXIST. Other errors are errno values.
Result<void, int> write_file_no_replace(const std::filesystem::path& target, std::span<const uint8_t> bytes);

}  // namespace lumenfold
