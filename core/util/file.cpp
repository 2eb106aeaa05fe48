// Whole-file reads and private writes on plain POSIX calls, retrying interrupted ones.
#include "core/util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace util {

Error os_error(int err) {
  return make_error("{} (os error {})", std::system_category().message(err), err);
}

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::string text;
  char buffer[16384];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close() may overwrite errno.
      int err = errno;
      ::close(fd);
      return os_error(err);
    }
    // Reading until 0 bytes come back needs no file size beforehand, so files that report size 0,
    // as many under /proc do, are read whole too.
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

Result<void> write_private_file(const std::filesystem::path& path, std::string_view data) {
  // O_TRUNC drops the old content at once, so a failure further down leaves the file empty or
  // partly written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  // O_CREAT's mode applies only to a new file; narrow one that already existed.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return os_error(err);
  }
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return os_error(err);
    }
    // write() may take fewer bytes than offered; the next round goes on from there.
    written += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts.
  if (::close(fd) != 0) return os_error(errno);
  return ok();
}

}  // namespace util
