// Whole-file reads, the write loop, and atomic replacement and no-replace writing
// through one temporary sibling.
#include "common/files.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/utf8.h"

namespace lumenfold {
namespace fs = std::filesystem;

namespace {

template <typename Buffer>
Result<Buffer, int> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  Buffer data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) data.reserve(size_t(st.st_size));
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) return data;
    data.insert(data.end(), chunk, chunk + n);
  }
}

}  // namespace

Result<std::string, int> read_file(const fs::path& path) { return read_whole_file<std::string>(path); }

Result<std::vector<uint8_t>, int> read_file_bytes(const fs::path& path) {
  return read_whole_file<std::vector<uint8_t>>(path);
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

fs::path temporary_sibling(const fs::path& target, NameReading reading) {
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
  return folder / ("." + utf8_lossy(name) + ".lumenfold-tmp");
}

namespace {

std::string_view as_text(std::span<const uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

Result<void, int> write_file_atomically(const fs::path& path, std::span<const uint8_t> bytes) {
  fs::path temporary = temporary_sibling(path);

  // An existing target keeps its permission bits; a new one gets 0666 less the umask.
  struct stat target {};
  bool keep_mode = ::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode);
  mode_t mode = keep_mode ? (target.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID)) : 0666;

  // A stale temporary (or a link planted at its name) is removed, and the new one is
  // created exclusively, so the write can never follow a link elsewhere.
  ::unlink(temporary.c_str());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, keep_mode ? 0600 : 0666);
  if (fd < 0) return fail(errno);
  int error = write_all(fd, as_text(bytes));
  if (!error && keep_mode && ::fchmod(fd, mode) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  if (error) return fail(error);

  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int rename_error = errno;
    ::unlink(temporary.c_str());
    return fail(rename_error);
  }
  return {};
}

Result<void, int> write_file_no_replace(const fs::path& target, std::span<const uint8_t> bytes) {
  fs::path temporary = temporary_sibling(target, NameReading::AsWritten);

  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno);
  if (int error = write_all(fd, as_text(bytes))) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return fail(error);
  }
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return fail(error);
  }
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  int error = errno;
  if (error == EINVAL || error == ENOSYS) {
    // A file system without the no-replace rename: a hard link refuses an existing name too.
    if (::link(temporary.c_str(), target.c_str()) == 0) error = 0;
    else error = errno;
  }
  ::unlink(temporary.c_str());
  if (error != 0) return fail(error);
  return {};
}

}  // namespace lumenfold
