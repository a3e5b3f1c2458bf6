// The write loop, and putting a file in place through a temporary that a crash
// cannot leave behind: an unnamed file named only once complete, or, where the file
// system has none, a named sibling of each writer's own.
#include "framework/files.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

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

// The bytes on their way into place: an open file, named (`path`) or not.
class Temporary {
 public:
  Temporary() = default;
  Temporary(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  Temporary(Temporary&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
    other.fd_ = -1;
    other.path_.clear();
  }
  Temporary& operator=(Temporary&&) = delete;
  // Whatever has not been put in place goes: an unnamed file with its descriptor,
  // a named one by its name.
  ~Temporary() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  void set_path(fs::path path) { path_ = std::move(path); }
  // Closes now, reporting what a late write error may only show here: 0 or errno.
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }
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
// name until one is free.
Result<Temporary, int> create_named(const fs::path& target, NameReading reading, mode_t mode,
                                    const WriteOptions& options) {
  for (int attempt = 0;; ++attempt) {
    fs::path path = temporary_sibling(target, reading, next_tag(options));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return Temporary(fd, std::move(path));
    if (errno != EEXIST || attempt == kNameAttempts) return fail(errno);
  }
}

Result<Temporary, int> create_temporary(const fs::path& target, NameReading reading, mode_t mode,
                                        const WriteOptions& options) {
  if (options.temporary == TemporaryKind::Unnamed) {
    fs::path folder = folder_and_name(target, reading).folder;
    if (folder.empty()) folder = ".";  // a bare name
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) return Temporary(fd, {});
    if (!has_no_unnamed_files(errno)) return fail(errno);
  }
  return create_named(target, reading, mode, options);
}

// Writes the bytes, sets the mode when asked and syncs: 0 or errno. A named
// temporary is closed here; an unnamed one stays open until it has a name.
int fill(Temporary& temporary, std::span<const uint8_t> bytes, std::optional<mode_t> mode) {
  if (int error = write_all(temporary.fd(), as_text(bytes))) return error;
  if (mode && ::fchmod(temporary.fd(), *mode) != 0) return errno;
  if (::fsync(temporary.fd()) != 0) return errno;
  return temporary.path().empty() ? 0 : temporary.close();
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

// Names an unnamed temporary with a fresh tagged sibling's name. It stays open (the
// bytes are synced, closing can lose nothing), so that nothing more than the rename
// comes between the link and the rename.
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

}  // namespace

Result<void, int> write_file_atomically(const fs::path& path, std::span<const uint8_t> bytes,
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

  auto temporary = create_temporary(path, NameReading::LastComponent, mode ? 0600 : 0666, options);
  if (!temporary.ok()) return fail(temporary.error());
  if (int error = fill(temporary.value(), bytes, mode)) return fail(error);
  // An unnamed file cannot be renamed: it is linked under a name of its own first,
  // which a crash before the rename right after would leave behind.
  if (temporary->path().empty())
    if (int error = name_unnamed(temporary.value(), path, options)) return fail(error);
  if (::rename(temporary->path().c_str(), path.c_str()) != 0) return fail(errno);
  temporary->keep();
  return {};
}

Result<void, int> write_file_no_replace(const fs::path& target, std::span<const uint8_t> bytes,
                                        const WriteOptions& options) {
  if (has_nul_byte(target)) return fail(kNulInFileName);
  auto temporary = create_temporary(target, NameReading::AsWritten, options.mode ? 0600 : 0666, options);
  if (!temporary.ok()) return fail(temporary.error());
  if (int error = fill(temporary.value(), bytes, options.mode)) return fail(error);

  if (temporary->path().empty()) {
    // A link never replaces: an existing name, even a dangling link, gives EEXIST.
    if (int error = link_unnamed(temporary->fd(), target)) return fail(error);
    return {};  // the bytes are synced: closing can lose nothing
  }
  const char* from = temporary->path().c_str();
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    temporary->keep();
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) return fail(errno);
  // A file system without the no-replace rename: a hard link refuses an existing
  // name too, and the temporary's own name goes with it.
  if (::link(from, target.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace lumenfold::framework
