// The conversion run's file operations on Windows.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform.h"

namespace platform {

namespace {

// Largest count handed to one _read() or _write(), which take an unsigned int.
const std::int64_t max_io = std::int64_t{1} << 30;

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

// The C runtime hands out its handles as integers.
HANDLE handle_of(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));  // NOLINT(*-no-int-to-ptr)
}

// A handle on name that allows no reading or writing, only questions about the
// file; INVALID_HANDLE_VALUE when there is no such file.
HANDLE look_at(const wchar_t* name) {
  return CreateFileW(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool handle_info(HANDLE h, FileInfo& info) {
  BY_HANDLE_FILE_INFORMATION fi{};
  if (GetFileInformationByHandle(h, &fi) == 0) return false;
  // Windows has no inode numbers in stat: the volume serial and file index say
  // whether two names reach one file, hard links included.
  info.device = fi.dwVolumeSerialNumber;
  info.id = (std::uint64_t{fi.nFileIndexHigh} << 32) | fi.nFileIndexLow;
  info.directory = (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.regular = !info.directory && GetFileType(h) == FILE_TYPE_DISK;
  info.size = static_cast<std::int64_t>((std::uint64_t{fi.nFileSizeHigh} << 32) | fi.nFileSizeLow);
  info.modified = static_cast<std::int64_t>(
      (std::uint64_t{fi.ftLastWriteTime.dwHighDateTime} << 32) | fi.ftLastWriteTime.dwLowDateTime);
  return true;
}

// The in-place conversion under way.
struct Replacement {
  int fd = -1;
  std::wstring temp;    // the new file
  std::wstring target;  // the file it replaces, links resolved
};
Replacement current;

// Whether the file at name is the original.
bool is_original(const wchar_t* name, const FileInfo& original) {
  const HANDLE h = look_at(name);
  if (h == INVALID_HANDLE_VALUE) return false;
  FileInfo info;
  const bool same = handle_info(h, info) && same_file(info, original);
  CloseHandle(h);
  return same;
}

// The final path of name, links resolved, so a link's target gets the result.
bool final_path(const char* name, std::wstring& path) {
  const HANDLE file = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  path.assign(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()), 0);
  if (n >= path.size()) {
    path.resize(n);
    n = GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()), 0);
  }
  CloseHandle(file);
  if (n == 0 || n >= path.size()) return false;
  path.resize(n);
  return true;
}

}  // namespace

int open_input(const char* name) { return _open(name, _O_RDONLY | _O_BINARY); }

int open_output(const char* name) {
  return _open(name, _O_WRONLY | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
}

bool file_info(int fd, FileInfo& info) { return handle_info(handle_of(fd), info); }

std::int64_t seek(int fd, std::int64_t offset, int whence) { return _lseeki64(fd, offset, whence); }

bool empty(int fd, const FileInfo& info) { return !info.regular || _chsize_s(fd, 0) == 0; }

std::int64_t read_some(int fd, char* to, std::int64_t count) {
  return _read(fd, to, static_cast<unsigned>(std::min(count, max_io)));
}

std::int64_t write_some(int fd, const char* from, std::int64_t count) {
  return _write(fd, from, static_cast<unsigned>(std::min(count, max_io)));
}

int close_file(int fd) { return _close(fd); }

const char* last_error() { return std::strerror(errno); }

char* allocate(std::int64_t size, std::size_t slack) {
  if (size <= 0 || static_cast<std::uint64_t>(size) > SIZE_MAX - slack) return nullptr;
  return static_cast<char*>(std::malloc(static_cast<std::size_t>(size) + slack));
}

// A heap block's pages cannot be given back one by one: they stay until std::free.
void release(char* /*from*/, std::int64_t /*count*/) {}

int begin_replace(const char* new_file, const FileInfo& original) {
  current = Replacement{};
  if (!original.regular || !final_path(new_file, current.target) ||
      !is_original(current.target.c_str(), original)) {
    return -1;
  }
  const std::wstring folder = current.target.substr(0, current.target.find_last_of(L"\\/") + 1);
  // CREATE_NEW never opens a file that is there already: try a few names.
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::wstring temp = folder + L".korvan-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(GetTickCount() + attempt);
    const HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return -1;
    }
    current.fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (current.fd < 0) {
      CloseHandle(h);
      DeleteFileW(temp.c_str());
      return -1;
    }
    current.temp = temp;
    return current.fd;
  }
  return -1;
}

// Windows' only permission bit is the read-only attribute, and a read-only
// original cannot be replaced anyway: the new file stays writable, like the original.
const char* seal_replacement(int /*in*/) {
  return _commit(current.fd) == 0 ? nullptr : std::strerror(errno);
}

bool unchanged(int in, const FileInfo& original) {
  FileInfo now;
  return file_info(in, now) && now.size == original.size && now.modified == original.modified;
}

bool still_original(const FileInfo& original) {
  return is_original(current.target.c_str(), original);
}

const char* replace() {
  const char* error = nullptr;
  if (_close(current.fd) != 0) error = std::strerror(errno);
  current.fd = -1;
  if (error == nullptr && MoveFileExW(current.temp.c_str(), current.target.c_str(),
                                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    error = system_reason(GetLastError());
  }
  if (error == nullptr) current.temp.clear();
  abandon_replace();
  return error;
}

void abandon_replace() {
  if (current.fd >= 0) _close(current.fd);
  if (!current.temp.empty()) DeleteFileW(current.temp.c_str());
  current = Replacement{};
}

}  // namespace platform
