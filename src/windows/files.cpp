// The plain file calls on Windows. Names arrive as UTF-8 and reach the
// system through its wide calls as full \\?\ paths, so that no name is cut
// down to the ANSI code page and no path to 260 characters.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "signals.h"
#include "texts.h"
#include "windows/shared.h"

namespace platform {

namespace {

// Largest count handed to one _read() or _write(), which take an unsigned int.
const std::int64_t max_io = std::int64_t{1} << 30;

// Standard error's console code page before the run; 0 when left as it was.
UINT console_code_page = 0;

// Ctrl-C and the like end the process without running atexit handlers. Once
// a run has begun, the handler in src/windows/signals.cpp comes first and ends it.
BOOL WINAPI restore_console_on(DWORD /*event*/) {
  restore_console();
  return FALSE;
}

}  // namespace

// The write itself. The tests build the program once more with a stand-in
// that raises a console event, or ends the process, at a chosen write
// (tests/windows/event_double.cpp).
int system_write(int fd, const char* from, unsigned count);
#ifndef KORVAN_EVENT_DOUBLE
int system_write(int fd, const char* from, unsigned count) { return _write(fd, from, count); }
#endif

void restore_console() {
  if (console_code_page != 0) SetConsoleOutputCP(console_code_page);
}

// UTF-16 to UTF-8 and back; empty when the text cannot be converted.
std::string to_utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string utf8(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), n, nullptr, nullptr);
  utf8.resize(static_cast<std::size_t>(n) - 1);
  return utf8;
}

std::wstring to_utf16(const char* text) {
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (n <= 0) return {};
  std::wstring utf16(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, utf16.data(), n);
  utf16.resize(static_cast<std::size_t>(n) - 1);
  return utf16;
}

// The system's description of error, as UTF-8 like the names beside it in a
// message, without the final full stop and line end.
const char* system_reason(DWORD error) {
  static std::string reason;
  wchar_t text[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           error, 0, text, sizeof text / sizeof text[0], nullptr);
  while (n > 0 && (text[n - 1] == L'\n' || text[n - 1] == L'\r' || text[n - 1] == L'.')) --n;
  text[n] = L'\0';
  reason = to_utf8(text);
  return reason.empty() ? text::unknown_error : reason.c_str();
}

// The wide calls' spelling of name: a full path with the \\?\ prefix, which
// lifts the 260-character limit of classic paths. A name that has the prefix
// already, and a device (\\.\NUL), are passed on as they are.
std::wstring system_path(const char* name) {
  std::wstring wide = to_utf16(name);
  if (wide.empty() || wide.starts_with(L"\\\\?\\")) return wide;
  std::wstring full(GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr), L'\0');
  const DWORD n =
      GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n == 0 || n >= full.size()) return wide;
  full.resize(n);
  if (full.starts_with(L"\\\\.\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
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

// The final path of the open file, a \\?\ path with links resolved and short
// names made long, so a link's target gets the result. name, the \\?\ path
// that opened it, lends its drive or share where the system gives the path
// only below it (wine's GetFinalPathNameByHandleW stops at 260 characters).
bool final_path(HANDLE file, const std::wstring& name, std::wstring& path) {
  path.assign(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()), 0);
  if (n >= path.size()) {
    path.resize(n);
    n = GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()), 0);
  }
  if (n != 0 && n < path.size()) {
    path.resize(n);
    return true;
  }
  std::wstring root;
  if (name.starts_with(L"\\\\?\\UNC\\")) {
    root = L"\\\\?\\UNC";
  } else if (name.size() > 6 && name.starts_with(L"\\\\?\\") && name[5] == L':') {
    root = name.substr(0, 6);
  } else {
    return false;
  }
  // The name below the drive, or with the server and share: at most 32767 characters.
  std::vector<char> buffer(sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
  if (GetFileInformationByHandleEx(file, FileNameInfo, info, static_cast<DWORD>(buffer.size())) ==
      0) {
    return false;
  }
  path = root + std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t));
  return true;
}

bool handle_info(HANDLE h, FileInfo& info) {
  BY_HANDLE_FILE_INFORMATION fi{};
  if (GetFileInformationByHandle(h, &fi) == 0) return false;
  // Windows has no inode numbers in stat: the volume serial and file index say
  // whether two names reach one file, hard links included.
  info.device = fi.dwVolumeSerialNumber;
  info.id = (std::uint64_t{fi.nFileIndexHigh} << 32) | fi.nFileIndexLow;
  info.directory = (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.links = fi.nNumberOfLinks;
  info.regular = !info.directory && GetFileType(h) == FILE_TYPE_DISK;
  info.size = static_cast<std::int64_t>((std::uint64_t{fi.nFileSizeHigh} << 32) | fi.nFileSizeLow);
  info.modified = static_cast<std::int64_t>(
      (std::uint64_t{fi.ftLastWriteTime.dwHighDateTime} << 32) | fi.ftLastWriteTime.dwLowDateTime);
  // The time of the last change of bytes or attributes, where the file system keeps one.
  FILE_BASIC_INFO basic{};
  info.status_changed = GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) != 0
                            ? basic.ChangeTime.QuadPart
                            : info.modified;
  return true;
}

char** utf8_arguments(int argc, wchar_t** argv) {
  static std::vector<std::string> text;
  static std::vector<char*> pointers;
  text.reserve(static_cast<std::size_t>(argc));
  pointers.reserve(static_cast<std::size_t>(argc) + 1);
  for (int i = 0; i < argc; ++i) text.push_back(to_utf8(argv[i]));
  for (std::string& arg : text) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  return pointers.data();
}

void utf8_messages() {
  DWORD mode = 0;
  const UINT page = GetConsoleOutputCP();
  if (GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) == 0 || page == CP_UTF8 ||
      SetConsoleOutputCP(CP_UTF8) == 0) {
    return;
  }
  console_code_page = page;
  std::atexit(restore_console);
  SetConsoleCtrlHandler(restore_console_on, TRUE);
}

int open_input(const char* name) {
  // Writers are kept out for the length of the run, so that the copy cannot be
  // torn, nor a write lost in place; a file that some program holds open for
  // writing already is read all the same, its times then the only check.
  const std::wstring path = system_path(name);
  int fd = -1;
  if (_wsopen_s(&fd, path.c_str(), _O_RDONLY | _O_BINARY, _SH_DENYWR, 0) == 0) return fd;
  if (errno != EACCES) return -1;
  fd = _wopen(path.c_str(), _O_RDONLY | _O_BINARY);
  // A folder cannot be opened as a file: Windows says access denied.
  if (fd < 0 && errno == EACCES) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      errno = EISDIR;
    }
  }
  return fd;
}

int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
      return EINVAL;
    default:
      return EIO;
  }
}

int open_output(const char* name) {
  return _wopen(system_path(name).c_str(), _O_WRONLY | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
}

bool may_write(const char* name) {
  const DWORD attributes = GetFileAttributesW(system_path(name).c_str());
  // errno says why not, as the POSIX build's access check does.
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    errno = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    errno = EACCES;
    return false;
  }
  return true;
}

bool file_info(int fd, FileInfo& info) { return handle_info(handle_of(fd), info); }

bool name_info(const char* name, FileInfo& info) {
  const HANDLE h = look_at(system_path(name).c_str());
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool got = handle_info(h, info);
  CloseHandle(h);
  return got;
}

bool name_entry(const char* name, FileInfo& info) { return name_info(name, info); }

std::int64_t seek(int fd, std::int64_t offset, int whence) { return _lseeki64(fd, offset, whence); }

bool cut(int fd, const FileInfo& info, std::int64_t length) {
  return !info.regular || _chsize_s(fd, length) == 0;
}

std::int64_t read_some(int fd, char* to, std::int64_t count) {
  return _read(fd, to, static_cast<unsigned>(std::min(count, max_io)));
}

std::int64_t write_some(int fd, const char* from, std::int64_t count) {
  // No write once a console event has come: its handler empties the outputs.
  const SignalsHeld held;
  return system_write(fd, from, static_cast<unsigned>(std::min(count, max_io)));
}

// No copy within the system for plain descriptors: the caller reads and writes.
std::int64_t read_some_at(int fd, char* to, std::int64_t count, std::int64_t offset) {
  const std::int64_t at = _lseeki64(fd, 0, SEEK_CUR);
  if (at < 0 || _lseeki64(fd, offset, SEEK_SET) < 0) return -1;
  const std::int64_t n = read_some(fd, to, count);
  const int error = errno;
  _lseeki64(fd, at, SEEK_SET);
  errno = error;
  return n;
}

std::int64_t copy_some(int /*in*/, std::int64_t /*offset*/, int /*out*/, std::int64_t /*count*/) {
  return -1;
}

int close_file(int fd) { return _close(fd); }

const char* last_error() { return std::strerror(errno); }

std::string file_key(const char* name) {
  const std::wstring wide = system_path(name);
  const HANDLE h = look_at(wide.c_str());
  if (h == INVALID_HANDLE_VALUE) return {};
  std::wstring path;
  const bool found = final_path(h, wide, path);
  CloseHandle(h);
  return found ? to_utf8(path.c_str()) : std::string();
}

// The C runtime's own limit on descriptors.
std::uint64_t open_file_limit() { return 8192; }

bool files_known_by_name() { return true; }

void start_program() { utf8_messages(); }

}  // namespace platform
