// Installing an update: the running executable's file replaced in one rename.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "framework/updater.h"

namespace lumenfold::framework {

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the error a late write may only show here.
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

std::string random_suffix() {
  std::random_device device;
  return fmt::format("{:08x}{:08x}", device(), device());
}

std::string error_text(int error) { return std::strerror(error); }

}  // namespace

Result<void> replace_executable(const std::string& path, std::span<const std::uint8_t> bytes) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  const std::string folder = target.parent_path().string();
  const std::string name = target.filename().string();
  struct stat old {};
  if (path.empty() || name.empty() || ::stat(path.c_str(), &old) != 0) {
    return fail(fmt::format("cannot install the update: the program's file {} is missing", path));
  }
  if (!S_ISREG(old.st_mode)) return fail(fmt::format("cannot install the update: {} is not a regular file", path));

  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(fmt::format("cannot install the update: the folder {} cannot be opened ({})", folder, error_text(errno)));

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp = "." + name + ".update-" + random_suffix();
    fd = ::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) {
    return fail(fmt::format("cannot install the update: the folder {} cannot be written to ({})", folder, error_text(errno)));
  }
  Descriptor file(fd);

  // From here on a failure removes the temporary file again.
  auto abandon = [&](std::string_view step) {
    const int error = errno;
    file.close();
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return fail(fmt::format("cannot install the update: {} failed ({})", step, error_text(error)));
  };
  // The old file's permission bits; a downloaded program never gains set-id bits.
  if (::fchmod(file.get(), old.st_mode & 0777) != 0) return abandon("setting the file's permissions");
  if (!write_all(file.get(), bytes)) return abandon("writing the new program");
  if (::fsync(file.get()) != 0) return abandon("syncing the new program");
  if (!file.close()) return abandon("closing the new program");
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) return abandon("replacing the program");
  if (::fsync(dir.get()) != 0) {
    return fail(fmt::format("the update was installed, but syncing the folder {} failed ({})", folder, error_text(errno)));
  }
  return {};
}

std::string running_executable_path() {
  char resolved[PATH_MAX];
  if (!::realpath("/proc/self/exe", resolved)) return {};
  return resolved;
}

}  // namespace lumenfold::framework
