// The plain file calls on Linux and other POSIX systems.
#include "files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "posix/shared.h"

namespace platform {

namespace {

// Largest count handed to one read() or write(): the system caps a single call.
const std::int64_t max_io = std::int64_t{1} << 30;

}  // namespace

void fill_info(const struct stat& st, FileInfo& info) {
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.id = static_cast<std::uint64_t>(st.st_ino);
  info.regular = S_ISREG(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  info.link = S_ISLNK(st.st_mode);
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  info.size = st.st_size;
  info.modified = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  info.status_changed = std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
}

// Started with a standard stream closed, a file the tool opens would take its
// number, and a message meant for standard error could land in the output.
// So each file opened goes above 2, and the closed numbers stay closed: a name
// such as /dev/stdout then leads nowhere, as it would for any program.
int above_standard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int error = errno;
  close(fd);
  errno = error;
  return moved;
}

int open_input(const char* name) {
  // O_NONBLOCK: a FIFO with no writer opens at once, to be refused for having
  // no size, instead of waiting for a writer. What does get read (files and
  // block devices, which have a size) ignores it.
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // A file another process holds a lease on says "wait": a plain open waits for
  // the holder to let go, as any reader would.
  if (fd < 0 && errno == EWOULDBLOCK) fd = open(name, O_RDONLY | O_CLOEXEC);
  return above_standard(fd);
}

int open_output(const char* name) {
  return above_standard(open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
}

bool may_write(const char* name) {
  // A running program cannot be opened for writing, but its name can be given
  // to a new file, as the replace does.
  return faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) == 0 || errno == ETXTBSY;
}

bool file_info(int fd, FileInfo& info) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  fill_info(st, info);
  return true;
}

bool name_info(const char* name, FileInfo& info) {
  struct stat st {};
  if (stat(name, &st) != 0) return false;
  fill_info(st, info);
  return true;
}

bool name_entry(const char* name, FileInfo& info) {
  struct stat st {};
  if (lstat(name, &st) != 0) return false;
  fill_info(st, info);
  return true;
}

std::int64_t seek(int fd, std::int64_t offset, int whence) { return lseek(fd, offset, whence); }

bool cut(int fd, const FileInfo& info, std::int64_t length) {
  return !info.regular || ftruncate(fd, length) == 0;
}

std::int64_t read_some(int fd, char* to, std::int64_t count) {
  return read(fd, to, static_cast<std::size_t>(std::min(count, max_io)));
}

std::int64_t write_some(int fd, const char* from, std::int64_t count) {
  return write(fd, from, static_cast<std::size_t>(std::min(count, max_io)));
}

std::int64_t read_some_at(int fd, char* to, std::int64_t count, std::int64_t offset) {
  return pread(fd, to, static_cast<std::size_t>(std::min(count, max_io)), offset);
}

std::int64_t copy_some(int in, std::int64_t offset, int out, std::int64_t count) {
#ifdef __linux__
  loff_t from = offset;
  return copy_file_range(in, &from, out, nullptr, static_cast<std::size_t>(std::min(count, max_io)),
                         0);
#else
  static_cast<void>(in);
  static_cast<void>(offset);
  static_cast<void>(out);
  static_cast<void>(count);
  return -1;
#endif
}

int close_file(int fd) { return close(fd); }

const char* last_error() { return std::strerror(errno); }

std::string file_key(const char* name) {
  char* path = realpath(name, nullptr);
  if (path == nullptr) return {};
  std::string key = path;
  std::free(path);
  return key;
}

std::uint64_t open_file_limit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    return limit.rlim_cur;
  }
  return 1024;
}

bool files_known_by_name() { return false; }

void start_program() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace platform
