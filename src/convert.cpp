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

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

#ifndef O_BINARY
#define O_BINARY 0
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif

namespace {

// 64-bit sizes and seeks on every platform: Windows' plain stat and lseek stop at 2 GiB.
#ifdef _WIN32
using FileStat = struct _stat64;
int stat_fd(int fd, FileStat* st) { return _fstat64(fd, st); }
int64_t seek(int fd, int64_t offset, int whence) { return _lseeki64(fd, offset, whence); }
// Paths of the in-place run are wide, as the system gives the resolved name.
using Path = std::wstring;
#else
using FileStat = struct stat;
int stat_fd(int fd, FileStat* st) { return fstat(fd, st); }
int64_t seek(int fd, int64_t offset, int whence) { return lseek(fd, offset, whence); }
using Path = std::string;
#endif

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
  Path temp;    // empty unless converting in place
  Path target;  // the file the temporary replaces, links resolved
};

#ifdef _WIN32

// The system's description of error, without the final full stop and line end.
const char* system_reason(DWORD error) {
  static char text[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           error, 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.')) --n;
  if (n == 0) return "unknown error";
  text[n] = '\0';
  return text;
}

// A handle on name that allows no reading or writing, only questions about the file;
// INVALID_HANDLE_VALUE when there is no such file.
HANDLE look_at(const char* name) {
  return CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Windows has no inode numbers in stat: the volume serial and file index say
// whether two names reach one file, hard links included.
bool same_file(int in, const FileStat& /*in_stat*/, const char* new_file) {
  const HANDLE file = look_at(new_file);
  if (file == INVALID_HANDLE_VALUE) return false;
  // The C runtime hands out its handles as integers.
  auto* const in_handle = reinterpret_cast<HANDLE>(_get_osfhandle(in));  // NOLINT(*-no-int-to-ptr)
  BY_HANDLE_FILE_INFORMATION a{};
  BY_HANDLE_FILE_INFORMATION b{};
  const bool same = GetFileInformationByHandle(in_handle, &a) != 0 &&
                    GetFileInformationByHandle(file, &b) != 0 &&
                    a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                    a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
  CloseHandle(file);
  return same;
}

bool open_temp_beside(const char* new_file, Output& out) {
  // The final path resolves links, so a link's target gets the result.
  const HANDLE file = look_at(new_file);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::wstring target(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(file, target.data(), static_cast<DWORD>(target.size()), 0);
  if (n >= target.size()) {
    target.resize(n);
    n = GetFinalPathNameByHandleW(file, target.data(), static_cast<DWORD>(target.size()), 0);
  }
  CloseHandle(file);
  if (n == 0 || n >= target.size()) return false;
  target.resize(n);
  const std::wstring folder = target.substr(0, target.find_last_of(L"\\/") + 1);
  // CREATE_NEW never opens a file that is there already: try a few names.
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::wstring temp = folder + L".korvan-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(GetTickCount() + attempt);
    const HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return false;
    }
    out.fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (out.fd < 0) {
      CloseHandle(h);
      DeleteFileW(temp.c_str());
      return false;
    }
    out.temp = temp;
    out.target = target;
    return true;
  }
  return false;
}

void remove_temp(const Path& temp) { DeleteFileW(temp.c_str()); }

// Windows' only permission bit is the read-only attribute, and a read-only
// original cannot be replaced anyway: the new file stays writable, like the original.
const char* flush_temp(int fd, const FileStat& /*in_stat*/) {
  return _commit(fd) == 0 ? nullptr : std::strerror(errno);
}

const char* replace_target(const Output& out) {
  if (MoveFileExW(out.temp.c_str(), out.target.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
    return nullptr;
  }
  return system_reason(GetLastError());
}

#else

bool same_file(int /*in*/, const FileStat& in_stat, const char* new_file) {
  struct stat st {};
  return stat(new_file, &st) == 0 && st.st_dev == in_stat.st_dev && st.st_ino == in_stat.st_ino;
}

bool open_temp_beside(const char* new_file, Output& out) {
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

void remove_temp(const Path& temp) { unlink(temp.c_str()); }

// The new file takes the original's permission bits and reaches the disk.
const char* flush_temp(int fd, const FileStat& in_stat) {
  if (fchmod(fd, in_stat.st_mode & 07777) != 0 || fsync(fd) != 0) return std::strerror(errno);
  return nullptr;
}

const char* replace_target(const Output& out) {
  return rename(out.temp.c_str(), out.target.c_str()) == 0 ? nullptr : std::strerror(errno);
}

#endif

bool open_output(const char* new_file, int in, const FileStat& in_stat, Output& out) {
  if (!same_file(in, in_stat, new_file)) {
    out.fd = open(new_file, O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0666);
    return out.fd >= 0;
  }
  return open_temp_beside(new_file, out);
}

// Drops an unfinished output: a temporary file is removed, the original is untouched.
void discard(Output& out) {
  if (out.fd >= 0) close(out.fd);
  if (!out.temp.empty()) remove_temp(out.temp);
}

// Completes the output. In place, the new file reaches the disk before it
// replaces the original.
const char* finish_output(Output& out, const FileStat& in_stat) {
  const char* error = nullptr;
  if (!out.temp.empty()) error = flush_temp(out.fd, in_stat);
  const int closed = close(out.fd);
  out.fd = -1;
  if (error == nullptr && closed != 0) error = std::strerror(errno);
  if (error == nullptr && !out.temp.empty()) error = replace_target(out);
  if (error != nullptr) discard(out);
  return error;
}

}  // namespace

int convert_file(const char* file_name, const char* new_file) {
  // O_NONBLOCK: a FIFO with no writer opens at once, to be refused below for
  // having no size, instead of waiting for a writer. What does get read (files
  // and block devices, which have a size) ignores it.
  const int in = open(file_name, O_RDONLY | O_BINARY | O_NONBLOCK);
  FileStat in_stat{};
  // A directory may open, but holds no bytes to convert: refuse it like a missing file.
  if (in < 0 || stat_fd(in, &in_stat) != 0 || S_ISDIR(in_stat.st_mode)) {
    std::fprintf(stderr, "%s\n", file_name);
    return 1;
  }

  // -1 when the input cannot seek (a pipe); refused below like an empty file.
  const int64_t size = seek(in, 0, SEEK_END);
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
  seek(in, 0, SEEK_SET);

  Output out;
  if (!open_output(new_file, in, in_stat, out)) {
    std::fprintf(stderr, "%s\n", new_file);
    return 1;
  }

  if (const char* error = read_input(in, p, size)) {
    const int status = report(file_name, error);
    discard(out);
    return status;
  }
  // Read whole, the input is done with; Windows would not let an open file be
  // replaced in place.
  close(in);
  const size_t kept = strip_cr(p, static_cast<size_t>(size), buffer);
  const char* error = write_output(out.fd, buffer, static_cast<int64_t>(kept));
  if (error != nullptr) {
    discard(out);
  } else {
    error = finish_output(out, in_stat);
  }
  if (error != nullptr) return report(new_file, error);

  std::free(buffer);
  std::free(p);
  return 0;
}
