// The write loop, and putting a file in place through a temporary that a crash
// cannot leave behind: an unnamed file named only once complete, or, where the file
// system has none, a named sibling of each writer's own; and the sweep that removes
// what a writer killed while its temporary had a name left beside the target.
#include "framework/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "framework/utf8.h"

namespace lumenfold::framework {
namespace fs = std::filesystem;

bool has_nul_byte(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

bool wait_until_ready(int fd, short events) {
  pollfd entry{fd, events, 0};
  int ready;
  do ready = ::poll(&entry, 1, -1);
  while (ready < 0 && errno == EINTR);
  return ready > 0;
}

int write_all(int fd, std::string_view bytes, WhenFull when_full) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if ((error == EAGAIN || error == EWOULDBLOCK) && when_full == WhenFull::Wait && wait_until_ready(fd, POLLOUT))
        continue;
      return error;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(size_t(n));
  }
  return 0;
}

namespace {

// The longest file name the system takes (NAME_MAX on Linux file systems).
constexpr size_t kNameMax = 255;

// The name shortened to at most `limit` bytes without cutting a UTF-8 sequence.
std::string shortened(std::string name, size_t limit) {
  if (name.size() <= limit) return name;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  name.resize(end);
  return name;
}

struct FolderAndName {
  fs::path folder;
  std::string name;
};

FolderAndName folder_and_name(const fs::path& target, NameReading reading) {
  FolderAndName split;
  if (reading == NameReading::AsWritten) {
    split.folder = target.parent_path();
    if (split.folder.empty()) split.folder = ".";
    split.name = target.filename().native();
    if (split.name.empty()) split.name = "out.png";
    return split;
  }
  std::string text = target.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();  // "a/b/" names b
  const fs::path path(text);
  split.folder = path.parent_path();
  split.name = path.filename().native();
  if (text.empty() || text == "/") split.folder = ".";
  if (split.name.empty() || split.name == "." || split.name == ".." || text == "/") split.name = "out.png";
  return split;
}

}  // namespace

fs::path temporary_sibling(const fs::path& target, NameReading reading, std::string_view tag) {
  const FolderAndName split = folder_and_name(target, reading);
  const std::string suffix = tag.empty() ? ".lumenfold-tmp" : "." + std::string(tag) + ".lumenfold-tmp";
  return split.folder / ("." + shortened(utf8_lossy(split.name), kNameMax - 1 - suffix.size()) + suffix);
}

namespace {

std::string_view as_text(std::span<const uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Eight random hexadecimal digits that tell one writer's temporary from another's.
std::string random_tag() {
  uint32_t value = 0;
  if (::getrandom(&value, sizeof value, 0) != ssize_t(sizeof value)) {
    static std::atomic<uint32_t> counter{0};
    value = uint32_t(::getpid()) * 2654435761u ^ uint32_t(::time(nullptr)) ^ (counter.fetch_add(1) << 16);
  }
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

std::string next_tag(const WriteOptions& options) { return options.tags ? options.tags() : random_tag(); }

// How often a taken temporary name is passed over before the write gives up.
constexpr int kNameAttempts = 100;

// Takes the exclusive lock that marks a temporary as its writer's for as long as
// the writer lives: 0, EWOULDBLOCK when another open file holds it, or the errno of
// a file system without such locks.
int take_lock(int fd) {
  int taken;
  do taken = ::flock(fd, LOCK_EX | LOCK_NB);
  while (taken != 0 && errno == EINTR);
  return taken == 0 ? 0 : errno;
}

// Whether `name` in `dir` (not followed when a link) is the file open as `fd`.
bool names_file(int dir, const char* name, int fd) {
  struct stat named {}, open {};
  return ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// The bytes on their way into place: an open file, named (`path`) or not. The file
// stays open, and so locked, until it is in place or its name is gone.
class Temporary {
 public:
  Temporary() = default;
  Temporary(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  Temporary(Temporary&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
    other.fd_ = -1;
    other.path_.clear();
  }
  Temporary& operator=(Temporary&&) = delete;
  // Whatever has not been put in place goes: a named file by its name while that
  // still names it, before the descriptor and its lock; an unnamed one with the
  // descriptor.
  ~Temporary() {
    if (!path_.empty() && fd_ >= 0 && names_file(AT_FDCWD, path_.c_str(), fd_)) ::unlink(path_.c_str());
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  void set_path(fs::path path) { path_ = std::move(path); }
  // The file is in place: nothing of it is removed any more.
  void keep() { path_.clear(); }

 private:
  int fd_ = -1;
  fs::path path_;
};

// Whether open() refused an unnamed file because the file system (or the kernel)
// has none; kernels without them read the flag as "open the folder" (EISDIR).
bool has_no_unnamed_files(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// A named sibling, created exclusively and never through a link, under a fresh
// name until one is free, and locked. Between the creation and the lock another
// write's sweep may take the new file for a stale one: a file whose lock is held
// elsewhere, or whose name no longer names it, is given up for a fresh name.
Result<Temporary, int> create_named(const fs::path& target, NameReading reading, mode_t mode,
                                    const WriteOptions& options) {
  for (int attempt = 0;; ++attempt) {
    fs::path path = temporary_sibling(target, reading, next_tag(options));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && (errno != EEXIST || attempt == kNameAttempts)) return fail(errno);
    if (fd < 0) continue;
    Temporary temporary(fd, std::move(path));
    // Without locks on this file system no sweep can take the file either.
    if (take_lock(fd) != EWOULDBLOCK && names_file(AT_FDCWD, temporary.path().c_str(), fd)) return temporary;
    if (attempt == kNameAttempts) return fail(EEXIST);
  }
}

// The length of the tags random_tag draws, and the suffix after them.
constexpr size_t kTagLength = 8;
constexpr std::string_view kTemporarySuffix = ".lumenfold-tmp";

// Whether `name` is one of the tagged temporaries a writer of the target gives its
// files, as `pattern` (one of them) shows: the same name, any lowercase tag.
bool is_tagged_temporary(std::string_view name, std::string_view pattern) {
  const size_t tag = pattern.size() - kTemporarySuffix.size() - kTagLength;
  if (name.size() != pattern.size() || name.substr(0, tag) != pattern.substr(0, tag) ||
      !name.ends_with(kTemporarySuffix))
    return false;
  for (char digit : name.substr(tag, kTagLength))
    if (!(digit >= '0' && digit <= '9') && !(digit >= 'a' && digit <= 'f')) return false;
  return true;
}

// Removes one temporary that no live writer holds. Only the program gives files
// such names: a link there was planted, and goes without being followed; a folder,
// pipe, device or socket is left alone and never opened. A regular file goes once
// its lock is taken (its writer is gone: a writer holds it from before the file has
// a name until after the name is renamed away) and the name still names the file
// locked (the writer may have renamed it onto the target between the look and the
// lock; no writer ever puts a file under a name that is taken).
void remove_if_stale(int dir, const char* name) {
  struct stat seen {};
  if (::fstatat(dir, name, &seen, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISLNK(seen.st_mode)) ::unlinkat(dir, name, 0);
  if (!S_ISREG(seen.st_mode)) return;
  // Without blocking: a pipe put there since the look above opens at once.
  constexpr int kOpen = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::openat(dir, name, O_RDONLY | kOpen);
  if (fd < 0 && errno == EACCES) fd = ::openat(dir, name, O_WRONLY | kOpen);  // a write-only file's bits
  if (fd < 0) return;
  if (take_lock(fd) == 0 && names_file(dir, name, fd)) ::unlinkat(dir, name, 0);
  ::close(fd);
}

// Removes the tagged temporaries of `target` that no live writer holds: those of a
// writer killed between naming its file and renaming it, or of a version of the
// program that did not lock them. One look through the folder; failures are silent,
// the write goes on as it would have without.
void remove_stale_temporaries(const fs::path& target, NameReading reading) {
  const fs::path pattern = temporary_sibling(target, reading, std::string(kTagLength, '0'));
  const fs::path folder = pattern.has_parent_path() ? pattern.parent_path() : fs::path(".");
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  // Closed however the look ends: the name's copy may find no memory.
  const std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(dir), ::closedir);
  if (!entries) {
    ::close(dir);
    return;
  }
  const std::string name = pattern.filename().native();
  while (const dirent* entry = ::readdir(entries.get()))
    if (is_tagged_temporary(entry->d_name, name)) remove_if_stale(dir, entry->d_name);
}

Result<Temporary, int> create_temporary(const fs::path& target, NameReading reading, mode_t mode,
                                        const WriteOptions& options) {
  if (options.temporary == TemporaryKind::Unnamed) {
    fs::path folder = folder_and_name(target, reading).folder;
    if (folder.empty()) folder = ".";  // a bare name
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) {
      take_lock(fd);  // before it has a name, nobody else can hold it
      return Temporary(fd, {});
    }
    if (!has_no_unnamed_files(errno)) return fail(errno);
  }
  return create_named(target, reading, mode, options);
}

// Writes the bytes, sets the mode when asked and syncs: 0 or errno. The file stays
// open, its lock held, until it is in place; closing it then can lose nothing.
int fill(Temporary& temporary, std::span<const uint8_t> bytes, std::optional<mode_t> mode) {
  if (int error = write_all(temporary.fd(), as_text(bytes))) return error;
  if (mode && ::fchmod(temporary.fd(), *mode) != 0) return errno;
  return ::fsync(temporary.fd()) == 0 ? 0 : errno;
}

// Gives the unnamed file of `fd` the name `name`, never replacing anything there
// (EEXIST): through its entry in /proc, or, without /proc, by the descriptor
// itself, which the system allows only to the privileged.
int link_unnamed(int fd, const fs::path& name) {
  char proc_path[32];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, proc_path, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT || ::access("/proc/self/fd", F_OK) == 0) return errno;
  return ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
}

// Names an unnamed temporary with a fresh tagged sibling's name. It stays open, so
// that nothing more than the rename comes between the link and the rename, and a
// sweep sees it locked all the while it has a name.
int name_unnamed(Temporary& temporary, const fs::path& target, const WriteOptions& options) {
  for (int attempt = 0;; ++attempt) {
    fs::path name = temporary_sibling(target, NameReading::LastComponent, next_tag(options));
    const int error = link_unnamed(temporary.fd(), name);
    if (error == 0) {
      temporary.set_path(std::move(name));
      return 0;
    }
    if (error != EEXIST || attempt == kNameAttempts) return error;
  }
}

// Puts the filled temporary at `target` unless something is there already
// (EEXIST): 0 or an errno.
int place_without_replacing(Temporary& temporary, const fs::path& target, const WriteOptions& options) {
  // A link never replaces: an existing name, even a dangling link, gives EEXIST.
  // The bytes are synced: closing can lose nothing.
  if (temporary.path().empty()) return link_unnamed(temporary.fd(), target);
  if (options.before_rename) options.before_rename();
  const char* from = temporary.path().c_str();
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    temporary.keep();
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the no-replace rename: a hard link refuses an existing
  // name too, and the temporary's own name goes with it.
  return ::link(from, target.c_str()) == 0 ? 0 : errno;
}

// The folder a write syncs once its file is in place, named before: from the
// rename on, the write allocates nothing, so a write that has put its file in place
// always answers that it has.
fs::path folder_to_sync(const fs::path& target, NameReading reading) {
  fs::path folder = folder_and_name(target, reading).folder;
  if (folder.empty()) folder = ".";
  return folder;
}

// Syncs `folder` once a write has put its file's name there, so that the name
// survives a power cut: 0, or the errno of the failed sync. A folder this process
// cannot open for reading, or a file system that cannot sync folders (EINVAL),
// leaves nothing more to do: the write stands as it is.
int sync_folder(const fs::path& folder, const WriteOptions& options) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  int error = 0;
  if (options.sync_folder) error = options.sync_folder(dir);
  else if (::fsync(dir) != 0) error = errno;
  ::close(dir);
  return error == EINVAL ? 0 : error;
}

}  // namespace

Result<Placed, int> write_file_atomically(const fs::path& path, std::span<const uint8_t> bytes,
                                          const WriteOptions& options) {
  if (has_nul_byte(path)) return fail(kNulInFileName);

  // Only a regular file is replaced; a link is followed to see what it names. An
  // existing target keeps its permission bits unless others are asked for.
  struct stat target {};
  const bool exists = ::stat(path.c_str(), &target) == 0;
  if (exists && S_ISDIR(target.st_mode)) return fail(EISDIR);
  if (exists && !S_ISREG(target.st_mode)) return fail(kNotARegularFile);
  std::optional<mode_t> mode = options.mode;
  if (!mode && exists) mode = target.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID);

  // Before anything of this write's own exists, so that its sweep never meets it.
  remove_stale_temporaries(path, NameReading::LastComponent);
  auto temporary = create_temporary(path, NameReading::LastComponent, mode ? 0600 : 0666, options);
  if (!temporary.ok()) return fail(temporary.error());
  if (int error = fill(temporary.value(), bytes, mode)) return fail(error);
  // An unnamed file cannot be renamed: it is linked under a name of its own first,
  // which a crash before the rename right after would leave behind, for the next
  // write's sweep.
  if (temporary->path().empty())
    if (int error = name_unnamed(temporary.value(), path, options)) return fail(error);
  const fs::path folder = folder_to_sync(path, NameReading::LastComponent);
  if (options.before_rename) options.before_rename();
  if (::rename(temporary->path().c_str(), path.c_str()) != 0) return fail(errno);
  temporary->keep();
  return Placed{sync_folder(folder, options)};
}

Result<Placed, int> write_file_no_replace(const fs::path& target, std::span<const uint8_t> bytes,
                                          const WriteOptions& options) {
  if (has_nul_byte(target)) return fail(kNulInFileName);
  remove_stale_temporaries(target, NameReading::AsWritten);
  auto temporary = create_temporary(target, NameReading::AsWritten, options.mode ? 0600 : 0666, options);
  if (!temporary.ok()) return fail(temporary.error());
  if (int error = fill(temporary.value(), bytes, options.mode)) return fail(error);

  const fs::path folder = folder_to_sync(target, NameReading::AsWritten);
  if (int error = place_without_replacing(temporary.value(), target, options)) return fail(error);
  return Placed{sync_folder(folder, options)};
}

}  // namespace lumenfold::framework
