// Whole-file reads of regular files, the write loop, and atomic replacement and
// no-replace writing through a temporary sibling of each writer's own.
#include "common/files.h"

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
#include <optional>

#include "common/utf8.h"

namespace lumenfold {
namespace fs = std::filesystem;

namespace {

// Opens without blocking: opening a pipe for reading otherwise waits for a writer.
// The flag is cleared again once the descriptor is known to be a regular file.
template <typename Buffer>
Result<Buffer, int> read_whole_file(const fs::path& path, uint64_t max_bytes) {
  if (has_nul_byte(path)) return fail(kNulInFileName);
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    struct stat st {};
    // A socket, or a device without its driver, cannot be opened at all.
    if (error == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail(kNotARegularFile);
    return fail(error);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(kNotARegularFile);
  if (uint64_t(st.st_size) > max_bytes) return fail(kFileTooLarge);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);

  Buffer data;
  if (st.st_size > 0) data.reserve(size_t(st.st_size));
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) return data;
    if (uint64_t(n) > max_bytes - data.size()) return fail(kFileTooLarge);  // grown since fstat
    data.insert(data.end(), chunk, chunk + n);
  }
}

}  // namespace

bool has_nul_byte(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

Result<std::string, int> read_file(const fs::path& path, uint64_t max_bytes) {
  return read_whole_file<std::string>(path, max_bytes);
}

Result<std::vector<uint8_t>, int> read_file_bytes(const fs::path& path, uint64_t max_bytes) {
  return read_whole_file<std::vector<uint8_t>>(path, max_bytes);
}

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

}  // namespace

fs::path temporary_sibling(const fs::path& target, NameReading reading, std::string_view tag) {
  fs::path folder;
  std::string name;
  if (reading == NameReading::AsWritten) {
    folder = target.parent_path();
    if (folder.empty()) folder = ".";
    name = target.filename().native();
    if (name.empty()) name = "out.png";
  } else {
    std::string text = target.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();  // "a/b/" names b
    fs::path path(text);
    folder = path.parent_path();
    name = path.filename().native();
    if (text.empty() || text == "/") folder = ".";
    if (name.empty() || name == "." || name == ".." || text == "/") name = "out.png";
  }
  const std::string suffix = tag.empty() ? ".lumenfold-tmp" : "." + std::string(tag) + ".lumenfold-tmp";
  return folder / ("." + shortened(utf8_lossy(name), kNameMax - 1 - suffix.size()) + suffix);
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

// A temporary file of this writer's own beside the target: created exclusively and
// never through a link, under a fresh name until one is free.
struct Temporary {
  fs::path path;
  int fd = -1;
};

Result<Temporary, int> create_temporary(const fs::path& target, NameReading reading, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    fs::path path = temporary_sibling(target, reading, random_tag());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return Temporary{std::move(path), fd};
    if (errno != EEXIST || attempt == 100) return fail(errno);
  }
}

// Writes the bytes, sets the mode when asked and closes; the temporary is removed on
// any failure.
int fill_temporary(Temporary& temporary, std::span<const uint8_t> bytes, std::optional<mode_t> mode) {
  int error = write_all(temporary.fd, as_text(bytes));
  if (!error && mode && ::fchmod(temporary.fd, *mode) != 0) error = errno;
  if (::close(temporary.fd) != 0 && !error) error = errno;
  temporary.fd = -1;
  if (error) ::unlink(temporary.path.c_str());
  return error;
}

}  // namespace

Result<void, int> write_file_atomically(const fs::path& path, std::span<const uint8_t> bytes) {
  if (has_nul_byte(path)) return fail(kNulInFileName);

  // Only a regular file is replaced; a link is followed to see what it names. An
  // existing target keeps its permission bits; a new one gets 0666 less the umask.
  struct stat target {};
  const bool exists = ::stat(path.c_str(), &target) == 0;
  if (exists && S_ISDIR(target.st_mode)) return fail(EISDIR);
  if (exists && !S_ISREG(target.st_mode)) return fail(kNotARegularFile);
  std::optional<mode_t> keep_mode;
  if (exists) keep_mode = target.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID);

  auto temporary = create_temporary(path, NameReading::LastComponent, keep_mode ? 0600 : 0666);
  if (!temporary.ok()) return fail(temporary.error());
  if (int error = fill_temporary(temporary.value(), bytes, keep_mode)) return fail(error);

  if (::rename(temporary->path.c_str(), path.c_str()) != 0) {
    int rename_error = errno;
    ::unlink(temporary->path.c_str());
    return fail(rename_error);
  }
  return {};
}

Result<void, int> write_file_no_replace(const fs::path& target, std::span<const uint8_t> bytes) {
  if (has_nul_byte(target)) return fail(kNulInFileName);
  auto temporary = create_temporary(target, NameReading::AsWritten, 0666);
  if (!temporary.ok()) return fail(temporary.error());
  if (int error = fill_temporary(temporary.value(), bytes, std::nullopt)) return fail(error);

  const char* from = temporary->path.c_str();
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  int error = errno;
  if (error == EINVAL || error == ENOSYS) {
    // A file system without the no-replace rename: a hard link refuses an existing name too.
    error = ::link(from, target.c_str()) == 0 ? 0 : errno;
  }
  ::unlink(from);
  if (error != 0) return fail(error);
  return {};
}

}  // namespace lumenfold
