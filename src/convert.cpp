// The conversion run: read the input whole, filter it once, write it in one go.
#include "convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "strip_cr.h"

#ifndef O_BINARY
#define O_BINARY 0
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif

namespace {

// Largest count handed to one read() or write(): the systems cap a single call.
const int64_t max_io = int64_t{1} << 30;

// Reports "name: reason" and gives the failure status.
int report(const char* name, const char* reason) {
  std::fprintf(stderr, "%s: %s\n", name, reason);
  return 1;
}

// A block of size + slack bytes, or nullptr; a size of 0 or -1 (unknown) counts
// as a failure. Released with std::free.
char* allocate(int64_t size, size_t slack = 0) {
  if (size <= 0 || static_cast<uint64_t>(size) > SIZE_MAX - slack) return nullptr;
  const size_t bytes = static_cast<size_t>(size) + slack;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Fresh memory costs a page fault per 4 KiB page on first touch, and on this
  // kind of machine the faults are most of a large run. From 1 MiB up, ask for
  // 2 MiB pages, which the system gives only to 2 MiB-aligned stretches: 512
  // times fewer faults, for less than 2 MiB more touched memory per block.
  const size_t huge = size_t{2} << 20;
  if (bytes >= huge / 2 && bytes <= SIZE_MAX - huge) {
    const size_t whole = (bytes + huge - 1) / huge * huge;
    void* block = std::aligned_alloc(huge, whole);
    if (block != nullptr) madvise(block, whole, MADV_HUGEPAGE);
    return static_cast<char*>(block);
  }
#endif
  return static_cast<char*>(std::malloc(bytes));
}

// Reads exactly size bytes and checks that the file ends there, so a file that
// changes under us is never converted in part. Returns nullptr, or why not.
const char* read_input(int fd, char* p, int64_t size) {
  int64_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, p + got, static_cast<size_t>(std::min(size - got, max_io)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::strerror(errno);
    if (n == 0) return "file shrank while being read";
    got += n;
  }
  char extra;
  ssize_t n;
  do n = read(fd, &extra, 1);
  while (n < 0 && errno == EINTR);
  if (n < 0) return std::strerror(errno);
  if (n > 0) return "file grew while being read";
  return nullptr;
}

// Writes all size bytes. Returns nullptr, or why not.
const char* write_output(int fd, const char* buffer, int64_t size) {
  int64_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, buffer + done, static_cast<size_t>(std::min(size - done, max_io)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::strerror(errno);
    done += n;
  }
  return nullptr;
}

// Where the kept bytes go: new_file itself, or, when new_file is the input file,
// a temporary file beside it that is renamed over it once it is complete, so the
// only copy of the data is never emptied before it has been read.
struct Output {
  int fd = -1;
  std::string temp;    // empty unless converting in place
  std::string target;  // the file the temporary replaces, links resolved
};

bool same_file(const struct stat& in_stat, const char* new_file) {
  struct stat st {};
  return stat(new_file, &st) == 0 && st.st_dev == in_stat.st_dev && st.st_ino == in_stat.st_ino;
}

bool open_output(const char* new_file, const struct stat& in_stat, Output& out) {
  if (!same_file(in_stat, new_file)) {
    out.fd = open(new_file, O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0666);
    return out.fd >= 0;
  }
  // Resolving links means a symlink stays a symlink and its target gets the result.
  char* real = realpath(new_file, nullptr);
  if (real == nullptr) return false;
  out.target = real;
  std::free(real);
  const size_t slash = out.target.rfind('/');
  out.temp = out.target.substr(0, slash + 1) + ".korvan-XXXXXX";
  out.fd = mkstemp(out.temp.data());
  if (out.fd < 0) out.temp.clear();
  return out.fd >= 0;
}

// Drops an unfinished output: a temporary file is removed, the original is untouched.
void discard(Output& out) {
  if (out.fd >= 0) close(out.fd);
  if (!out.temp.empty()) unlink(out.temp.c_str());
}

// Completes the output. In place, the new file takes the original's permission
// bits and reaches the disk before it replaces the original.
const char* finish_output(Output& out, const struct stat& in_stat) {
  const char* error = nullptr;
  if (!out.temp.empty() && (fchmod(out.fd, in_stat.st_mode & 07777) != 0 || fsync(out.fd) != 0)) {
    error = std::strerror(errno);
  }
  const int closed = close(out.fd);
  out.fd = -1;
  if (error == nullptr && closed != 0) error = std::strerror(errno);
  if (error == nullptr && !out.temp.empty() && rename(out.temp.c_str(), out.target.c_str()) != 0) {
    error = std::strerror(errno);
  }
  if (error != nullptr) discard(out);
  return error;
}

}  // namespace

int convert_file(const char* file_name, const char* new_file) {
  // O_NONBLOCK: a FIFO with no writer opens at once, to be refused below for
  // having no size, instead of waiting for a writer. What does get read (files
  // and block devices, which have a size) ignores it.
  const int in = open(file_name, O_RDONLY | O_BINARY | O_NONBLOCK);
  struct stat in_stat {};
  // A directory may open, but holds no bytes to convert: refuse it like a missing file.
  if (in < 0 || fstat(in, &in_stat) != 0 || S_ISDIR(in_stat.st_mode)) {
    std::fprintf(stderr, "%s\n", file_name);
    return 1;
  }

  // -1 when the input cannot seek (a pipe); refused below like an empty file.
  const int64_t size = lseek(in, 0, SEEK_END);
  char* p = allocate(size);
  if (p == nullptr) {
    std::fprintf(stderr, "p = malloc(size)\n%" PRId64 " bytes", size);
    return 1;
  }
  // The filter may store a little past the bytes it keeps.
  char* buffer = allocate(size, strip_cr_slack);
  if (buffer == nullptr) {
    std::fprintf(stderr, "buffer = malloc(size)\n%" PRId64 " bytes", size);
    return 1;
  }
  lseek(in, 0, SEEK_SET);

  Output out;
  if (!open_output(new_file, in_stat, out)) {
    std::fprintf(stderr, "%s\n", new_file);
    return 1;
  }

  if (const char* error = read_input(in, p, size)) {
    const int status = report(file_name, error);
    discard(out);
    return status;
  }
  const size_t kept = strip_cr(p, static_cast<size_t>(size), buffer);
  const char* error = write_output(out.fd, buffer, static_cast<int64_t>(kept));
  if (error != nullptr) {
    discard(out);
  } else {
    error = finish_output(out, in_stat);
  }
  if (error != nullptr) return report(new_file, error);

  close(in);
  std::free(buffer);
  std::free(p);
  return 0;
}
