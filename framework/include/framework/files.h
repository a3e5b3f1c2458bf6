// Writing files whole: the write loop, and the one way every writer of the program
// puts a file in place, replacing the old one or never replacing anything.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/result.h"

namespace lumenfold::framework {

// Refusals of the program's own that travel beside errno values, as negative numbers.
inline constexpr int kNulInFileName = -1;    // the system would cut the name short there
inline constexpr int kNotARegularFile = -2;  // a device, a pipe or a socket

// Whether a path holds a NUL byte, where the system would cut it short.
bool has_nul_byte(const std::filesystem::path& path);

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

// How a target's file name is read for its folder and its temporary's name.
enum class NameReading : uint8_t {
  // The last component, trailing slashes ignored: "a/b/" names b; ".", ".." and
  // "/" have no name. Atomic replacement reads names so.
  LastComponent,
  // As std::filesystem reads it: "a/b/" names nothing inside a/b. The no-replace
  // write reads names so, which makes a target "file/" fail as not a directory.
  AsWritten,
};

// The named temporary sibling of a target: the target's folder ("." when it has
// none) and ".{name}.lumenfold-tmp", the name with invalid UTF-8 replaced; "out.png"
// stands for the name when the path has none. A `tag` goes before the suffix:
// ".{name}.{tag}.lumenfold-tmp". The copy of the name is shortened (at a
// character's edge) where the whole would pass the system's 255-byte name limit.
std::filesystem::path temporary_sibling(const std::filesystem::path& target,
                                        NameReading reading = NameReading::LastComponent,
                                        std::string_view tag = {});

// Where a write keeps the bytes until they are complete.
enum class TemporaryKind : uint8_t {
  // A file without a name in the target's folder, which a crash takes with it; it
  // gets a name only once written and synced. Where the file system has no such
  // files, the named kind is used instead.
  Unnamed,
  // A named sibling of this writer's own (tagged, created exclusively, never
  // through a link), which a crash during the write leaves behind. Tests choose it
  // to reach the path file systems without unnamed files take.
  Named,
};

struct WriteOptions {
  // The written file's permission bits. Unset: a replaced file's own bits (less
  // the set-id bits), and 0666 less the umask for a new file.
  std::optional<mode_t> mode;
  TemporaryKind temporary = TemporaryKind::Unnamed;
  // Where the tags of temporary names come from: eight random hexadecimal digits
  // when unset. A tag whose name is taken is passed over for the next one.
  std::function<std::string()> tags;
  // Called once the temporary has its name and its bytes are synced, right before
  // the rename that puts it in place (a no-replace write through an unnamed file has
  // no such moment): where tests hold a writer still.
  std::function<void()> before_rename;
  // Syncs the target's folder, given open, once the file is in place: 0 or an
  // errno. fsync when unset; tests watch the sync here.
  std::function<int(int folder)> sync_folder;
};

// A file put in place by one of the writes below. When the sync of its folder
// failed afterwards, `unsynced` holds that errno (else 0): the write is done and
// every reader sees the new file, but a power cut soon after may still undo it.
// Callers that report writes say so ("saved, but …") rather than a failure.
struct Placed {
  int unsynced = 0;
};

// Replaces the file at `path` with `bytes`, so that a reader, and the folder after
// a crash, hold either the old file whole or the new one whole. The bytes go to a
// temporary of this writer's own and are synced before it is renamed onto the
// target, so that writers of one target at the same time never share a temporary.
// The writer holds an exclusive flock on its temporary until it is in place. A
// crash while it has a name (between its link and its rename, or at any time for
// the named kind) leaves it beside the target until the next write of the target,
// which first removes the target's temporaries ".{name}.{8 hex digits}.lumenfold-tmp"
// whose lock it can take, and links planted at such names, never followed.
// Only a regular file is replaced (a link to one counts and is itself replaced, as
// a rename does): a directory is refused with EISDIR, a device, pipe or socket
// with kNotARegularFile. No folder is created. Once the file is in place the folder
// is synced too, so that a power cut after the write keeps the new file; a failed
// sync does not fail the write, it is told in Placed. The error is the errno of the
// step that failed or one of the refusals above; a failed write leaves no temporary.
Result<Placed, int> write_file_atomically(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                          const WriteOptions& options = {});

// Writes `bytes` to `target` only when nothing exists under its name, even if
// something appeared since it was looked at (a dangling link counts); the error is
// then EEXIST and what is there stays. Otherwise as write_file_atomically.
Result<Placed, int> write_file_no_replace(const std::filesystem::path& target, std::span<const uint8_t> bytes,
                                          const WriteOptions& options = {});

}  // namespace lumenfold::framework
