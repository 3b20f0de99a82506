// Preloaded into the tool (LD_PRELOAD) by faults_test.cpp to make one system
// call misbehave at the moment the tool makes it, with no timing involved:
//   KORVAN_FAULT       shrink | grow | read | fsync | close | rename
//   KORVAN_FAULT_PATH  absolute path the fault is aimed at; a descriptor or a
//                      rename target hits when its path starts with it
// shrink and grow change the file's size just before the first read() of it,
// that is after the tool has taken its size; the others fail with EIO.
// Two more values of KORVAN_FAULT:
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
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
  if (fault_is("fsync") && fd_aimed_at(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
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

}  // extern "C"
