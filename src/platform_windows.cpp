// The conversion run's file operations on Windows. Names arrive as UTF-8 and
// reach the system through its wide calls as full \\?\ paths, so that no name
// is cut down to the ANSI code page and no path to 260 characters.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform.h"

namespace platform {

namespace {

// Largest count handed to one _read() or _write(), which take an unsigned int.
const std::int64_t max_io = std::int64_t{1} << 30;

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
  return reason.empty() ? "unknown error" : reason.c_str();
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
  // The time of the last change of bytes or attributes, where the file system keeps one.
  FILE_BASIC_INFO basic{};
  info.changed = GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) != 0
                     ? basic.ChangeTime.QuadPart
                     : info.modified;
  return true;
}

// The in-place conversion under way.
struct Replacement {
  int fd = -1;
  std::wstring temp;    // the new file
  std::wstring target;  // the file it replaces, links resolved
  FileInfo original;    // what target must still be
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

// Errors by which ReplaceFileW says that the file system cannot do it at all.
bool replace_unsupported(DWORD error) {
  return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_INVALID_PARAMETER;
}

// Moves the new file over the target, durably; nullptr, or why not.
const char* move_over() {
  if (MoveFileExW(current.temp.c_str(), current.target.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    return system_reason(GetLastError());
  }
  current.temp.clear();
  return nullptr;
}

// Puts the closed new file in the target's place. ReplaceFileW keeps what the
// original has beyond its bytes: attributes, ACL, alternate streams, short name,
// time of creation. Where the file system cannot do that, a move replaces the
// file, which then has the folder's defaults, as any new file.
const char* put_in_place() {
  if (ReplaceFileW(current.target.c_str(), current.temp.c_str(), nullptr, 0, nullptr, nullptr) ==
      0) {
    const DWORD error = GetLastError();
    if (replace_unsupported(error)) return move_over();
    // Without a backup name, some failures part way have already removed the
    // original: then the complete new file is all there is, and goes in its place.
    if (GetFileAttributesW(current.target.c_str()) == INVALID_FILE_ATTRIBUTES &&
        GetLastError() == ERROR_FILE_NOT_FOUND) {
      const char* reason = move_over();
      // Kept under its own name rather than removed with the only copy of the data.
      if (reason != nullptr) current.temp.clear();
      return reason;
    }
    return system_reason(error);
  }
  current.temp.clear();
  // ReplaceFileW has no write-through: flush the file in its place, so that it
  // and its new name are on disk before success is reported.
  const HANDLE file = CreateFileW(current.target.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return system_reason(GetLastError());
  const bool flushed = FlushFileBuffers(file) != 0;
  const DWORD error = GetLastError();
  CloseHandle(file);
  return flushed ? nullptr : system_reason(error);
}

// Standard error's console code page before the run; 0 when left as it was.
UINT console_code_page = 0;

void restore_console() {
  if (console_code_page != 0) SetConsoleOutputCP(console_code_page);
}

// Ctrl-C and the like end the process without running atexit handlers.
BOOL WINAPI restore_console_on(DWORD /*event*/) {
  restore_console();
  return FALSE;
}

}  // namespace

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
  return _wopen(system_path(name).c_str(), _O_RDONLY | _O_BINARY);
}

int open_output(const char* name) {
  return _wopen(system_path(name).c_str(), _O_WRONLY | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
}

bool file_info(int fd, FileInfo& info) { return handle_info(handle_of(fd), info); }

bool name_info(const char* name, FileInfo& info) {
  const HANDLE h = look_at(system_path(name).c_str());
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool got = handle_info(h, info);
  CloseHandle(h);
  return got;
}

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

int begin_replace(int out, const char* new_file, const FileInfo& original) {
  current = Replacement{};
  // Found from the file the output name opened, not by the name once more: a
  // lookup of its own could reach another file, or none.
  if (!original.regular || !final_path(handle_of(out), system_path(new_file), current.target) ||
      !is_original(current.target.c_str(), original)) {
    return -1;
  }
  current.original = original;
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

// ReplaceFileW gives the new file the original's attributes and ACL when it
// puts it in place (see put_in_place): here it only reaches the disk.
const char* seal_replacement(int /*in*/) {
  return _commit(current.fd) == 0 ? nullptr : std::strerror(errno);
}

// Windows replaces no file that is still open: the input is closed first.
Replaced replace(int in, const char*& reason) {
  _close(in);
  reason = nullptr;
  if (_close(current.fd) != 0) reason = std::strerror(errno);
  current.fd = -1;
  Replaced result = Replaced::failed;
  if (reason == nullptr && !is_original(current.target.c_str(), current.original)) {
    result = Replaced::elsewhere;
  } else if (reason == nullptr) {
    reason = put_in_place();
    if (reason == nullptr) result = Replaced::done;
  }
  abandon_replace();
  return result;
}

void abandon_replace() {
  if (current.fd >= 0) _close(current.fd);
  if (!current.temp.empty()) DeleteFileW(current.temp.c_str());
  current = Replacement{};
}

}  // namespace platform
