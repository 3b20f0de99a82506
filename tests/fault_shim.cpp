// Preloaded into the tool (LD_PRELOAD) by faults_test.cpp to make one system
// call misbehave at the moment the tool makes it, with no timing involved:
//   KORVAN_FAULT       shrink | grow | read | read-at-end | eintr | fsync |
//                      fsync-folder | close | rename | raise | append
//   KORVAN_FAULT_PATH  absolute path the fault is aimed at; a descriptor or a
//                      rename target hits when its path starts with it
// shrink and grow change the file's size just before the first read() of it,
// that is after the tool has taken its size. raise sends the process the
// signal KORVAN_FAULT_SIGNAL (a number) at the fsync() of the aimed file,
// that is between writing the new file and renaming it; append adds a line to
// the file at KORVAN_FAULT_PATH at the tool's first fsync(). fsync-folder
// fails the fsync() of a folder; the others fail with EIO.
// KORVAN_FAULT_NO_TMPFILE=1 makes opening an unnamed file (O_TMPFILE) fail as
// on a file system without them.
//   read-at-end  fails with EIO only a read() that starts at the end of the
//                file: the one after the whole input that checks it ended there
//   eintr        fails every other read() and write() with EINTR, so that each
//                call is interrupted once and goes through when it is retried
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool fault_is(const char* name) {
  const char* fault = std::getenv("KORVAN_FAULT");
  return fault != nullptr && std::strcmp(fault, name) == 0;
}

bool aimed_at(const char* path) {
  const char* target = std::getenv("KORVAN_FAULT_PATH");
  return target != nullptr && *target != '\0' &&
         std::strncmp(path, target, std::strlen(target)) == 0;
}

bool fd_aimed_at(int fd) {
  char link[64];
  char path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  // A file made unnamed (O_TMPFILE) shows as "<folder>/#<inode> (deleted)"
  // until it is linked: it can only be the tool's new file.
  const char* base = std::strrchr(path, '/');
  const char* deleted = " (deleted)";
  if (base != nullptr && base[1] == '#' && n > static_cast<ssize_t>(std::strlen(deleted)) &&
      std::strcmp(path + n - std::strlen(deleted), deleted) == 0) {
    std::snprintf(path + (base + 1 - path), sizeof path - static_cast<size_t>(base + 1 - path),
                  ".korvan-");
  }
  return aimed_at(path);
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool resized = false;

// Halves the file, or appends a few bytes to it, through its name: the tool's
// descriptor is read-only.
void resize(int fd) {
  resized = true;
  const char* path = std::getenv("KORVAN_FAULT_PATH");
  struct stat st {};
  if (fstat(fd, &st) != 0) std::abort();
  if (fault_is("shrink")) {
    if (truncate(path, st.st_size / 2) != 0) std::abort();
  } else {
    const int w = open(path, O_WRONLY | O_APPEND);
    if (w < 0 || write(w, "more\r\n", 6) != 6 || close(w) != 0) std::abort();
  }
}

// Whether fd's offset is at or past the end of its file.
bool at_end(int fd) {
  struct stat st {};
  const off_t offset = lseek(fd, 0, SEEK_CUR);
  return fstat(fd, &st) == 0 && offset >= 0 && offset >= st.st_size;
}

// True, with errno EINTR, on every other call: flipped says whether the last one was.
bool interrupt(bool& flipped) {
  flipped = !flipped;
  if (flipped) errno = EINTR;
  return flipped;
}

}  // namespace

extern "C" {

ssize_t read(int fd, void* buf, size_t count) {
  static auto real = next<ssize_t (*)(int, void*, size_t)>("read");
  if ((fault_is("shrink") || fault_is("grow")) && !resized && fd_aimed_at(fd)) resize(fd);
  if (fault_is("read") && fd_aimed_at(fd)) {
    errno = EIO;
    return -1;
  }
  if (fault_is("read-at-end") && fd_aimed_at(fd) && at_end(fd)) {
    errno = EIO;
    return -1;
  }
  static bool interrupted = false;
  if (fault_is("eintr") && fd_aimed_at(fd) && interrupt(interrupted)) return -1;
  return real(fd, buf, count);
}

ssize_t write(int fd, const void* buf, size_t count) {
  static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  static bool interrupted = false;
  if (fault_is("eintr") && fd_aimed_at(fd) && interrupt(interrupted)) return -1;
  return real(fd, buf, count);
}

int fsync(int fd) {
  static auto real = next<int (*)(int)>("fsync");
  struct stat st {};
  if ((fault_is("fsync") && fd_aimed_at(fd)) ||
      (fault_is("fsync-folder") && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))) {
    errno = EIO;
    return -1;
  }
  if (fault_is("raise") && fd_aimed_at(fd)) raise(std::atoi(std::getenv("KORVAN_FAULT_SIGNAL")));
  if (fault_is("append") && !resized) {
    resized = true;
    const int w = open(std::getenv("KORVAN_FAULT_PATH"), O_WRONLY | O_APPEND);
    if (w < 0 || write(w, "more\r\n", 6) != 6 || close(w) != 0) std::abort();
  }
  return real(fd);
}

int openat(int dir, const char* path, int flags, ...) {
  static auto real = next<int (*)(int, const char*, int, ...)>("openat");
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  const char* no_tmpfile = std::getenv("KORVAN_FAULT_NO_TMPFILE");
  if ((flags & O_TMPFILE) == O_TMPFILE && no_tmpfile != nullptr && *no_tmpfile == '1') {
    errno = EOPNOTSUPP;
    return -1;
  }
  return real(dir, path, flags, mode);
}

// The descriptor is closed all the same, as the system does when close() reports an error.
int close(int fd) {
  static auto real = next<int (*)(int)>("close");
  const bool fail = fault_is("close") && fd_aimed_at(fd);
  const int r = real(fd);
  if (fail) {
    errno = EIO;
    return -1;
  }
  return r;
}

int rename(const char* from, const char* to) {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  if (fault_is("rename") && aimed_at(to)) {
    errno = EIO;
    return -1;
  }
  return real(from, to);
}

// The tool renames relative to the folder it opened: the target's path is the
// folder's path and the name.
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  if (fault_is("rename")) {
    char link[64];
    char path[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", to_dir);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n > 0) {
      path[n] = '\0';
      const std::string target = std::string(path) + "/" + to;
      if (aimed_at(target.c_str())) {
        errno = EIO;
        return -1;
      }
    }
  }
  return real(from_dir, from, to_dir, to);
}

}  // extern "C"
