// The conversion run's file operations on Windows. Names arrive as UTF-8 and
// reach the system through its wide calls as full \\?\ paths, so that no name
// is cut down to the ANSI code page and no path to 260 characters.
#include <fcntl.h>
#include <io.h>
#include <share.h>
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

// Whether the file at name is the original, as it was read. Its size and
// time of change count too: where file indexes are used again (FAT; inode
// numbers under wine), a file made at the name once the original is gone
// may have its index.
bool is_original(const wchar_t* name, const FileInfo& original) {
  const HANDLE h = look_at(name);
  if (h == INVALID_HANDLE_VALUE) return false;
  FileInfo info;
  const bool same = handle_info(h, info) && same_file(info, original) &&
                    info.size == original.size && info.modified == original.modified;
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

}  // namespace

// The system's replace, keeping the original under backup meanwhile. The
// tests build the program once more with a stand-in that fails part way, as
// the system may (tests/windows/replace_double.cpp).
BOOL system_replace(const wchar_t* replaced, const wchar_t* replacement, const wchar_t* backup);
#ifndef KORVAN_REPLACE_DOUBLE
BOOL system_replace(const wchar_t* replaced, const wchar_t* replacement, const wchar_t* backup) {
  return ReplaceFileW(replaced, replacement, backup, 0, nullptr, nullptr);
}
#endif

namespace {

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

// The folder of a path, with its final separator.
std::wstring folder_of(const std::wstring& path) {
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

// Makes a file of our own in folder, under a name that nobody uses, open for
// writing; INVALID_HANDLE_VALUE when it cannot. CREATE_NEW never opens a file
// that is there already: a few names are tried.
HANDLE new_file_in(const std::wstring& folder, std::wstring& name) {
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    name = folder + L".korvan-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(GetTickCount() + attempt);
    const HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return h;
  }
  return INVALID_HANDLE_VALUE;
}

// A path as a person reads it: without the \\?\ prefix.
std::string shown(const std::wstring& path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) {
    std::string share = "\\";  // \\?\UNC\server\share is \\server\share
    share += to_utf8(path.c_str() + 7);
    return share;
  }
  return to_utf8(path.c_str() + (path.starts_with(L"\\\\?\\") ? 4 : 0));
}

// After a replace that failed with error part way, when the original is no
// longer at its name: it goes back there from backup, where the system left
// it; where it is not there, the new file takes the name. When neither can
// be done, the new file is kept, and the reason says where it is, and where
// the original is when it is kept aside.
const char* recover(DWORD error, const std::wstring& backup) {
  const char* reason = system_reason(error);
  if (is_original(current.target.c_str(), current.original)) {
    DeleteFileW(backup.c_str());  // what the system may have copied there
    return reason;
  }
  const bool aside = is_original(backup.c_str(), current.original);
  if (GetFileAttributesW(current.target.c_str()) == INVALID_FILE_ATTRIBUTES &&
      GetLastError() == ERROR_FILE_NOT_FOUND) {
    if (aside) {
      if (MoveFileExW(backup.c_str(), current.target.c_str(), MOVEFILE_WRITE_THROUGH) != 0) {
        return reason;
      }
    } else if (move_over() == nullptr) {
      return nullptr;
    }
  }
  static std::string kept;
  kept = reason;
  kept += "; the converted file is ";
  kept += shown(current.temp);
  if (aside) {
    kept += "; the original is ";
    kept += shown(backup);
  }
  current.temp.clear();
  return kept.c_str();
}

// Puts the closed new file in the target's place. ReplaceFileW keeps what the
// original has beyond its bytes: attributes, ACL, alternate streams, short name,
// time of creation. Where the file system cannot do that, a move replaces the
// file, which then has the folder's defaults, as any new file.
const char* put_in_place() {
  // The system keeps the original under this name while the new file takes its
  // place, so that a replace that fails part way leaves it where it can be put
  // back. The name is made free again: the system need not take over a file.
  std::wstring backup;
  const HANDLE made = new_file_in(folder_of(current.target), backup);
  if (made == INVALID_HANDLE_VALUE) return system_reason(GetLastError());
  CloseHandle(made);
  DeleteFileW(backup.c_str());
  if (system_replace(current.target.c_str(), current.temp.c_str(), backup.c_str()) == 0) {
    const DWORD error = GetLastError();
    if (replace_unsupported(error)) return move_over();
    return recover(error, backup);
  }
  current.temp.clear();
  DeleteFileW(backup.c_str());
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
  // Writers are kept out for the length of the run, so that the copy cannot be
  // torn, nor a write lost in place; a file that some program holds open for
  // writing already is read all the same, its times then the only check.
  const std::wstring path = system_path(name);
  int fd = -1;
  if (_wsopen_s(&fd, path.c_str(), _O_RDONLY | _O_BINARY, _SH_DENYWR, 0) == 0) return fd;
  if (errno != EACCES) return -1;
  return _wopen(path.c_str(), _O_RDONLY | _O_BINARY);
}

int open_output(const char* name) {
  return _wopen(system_path(name).c_str(), _O_WRONLY | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
}

bool may_write(const char* name) {
  const DWORD attributes = GetFileAttributesW(system_path(name).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) == 0;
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

bool empty(int fd, const FileInfo& info) {
  return !info.regular || info.size == 0 || _chsize_s(fd, 0) == 0;
}

std::int64_t read_some(int fd, char* to, std::int64_t count) {
  return _read(fd, to, static_cast<unsigned>(std::min(count, max_io)));
}

std::int64_t write_some(int fd, const char* from, std::int64_t count) {
  return _write(fd, from, static_cast<unsigned>(std::min(count, max_io)));
}

int close_file(int fd) { return _close(fd); }

const char* last_error() { return std::strerror(errno); }

// Ctrl-C ends the process from another thread, while the run may be writing:
// the output is not emptied then.
void empty_on_ending_signal(int /*fd*/) {}

int begin_replace(const char* new_file, const FileInfo& original) {
  current = Replacement{};
  current.original = original;
  // Found from a handle that can only ask about the file, so that what it
  // reached is the file checked, and nothing is opened for writing.
  const std::wstring name = system_path(new_file);
  const HANDLE out = look_at(name.c_str());
  if (out == INVALID_HANDLE_VALUE) return -1;
  const bool found = original.regular && final_path(out, name, current.target);
  CloseHandle(out);
  if (!found || !is_original(current.target.c_str(), original)) return -1;
  std::wstring temp;
  const HANDLE h = new_file_in(folder_of(current.target), temp);
  if (h == INVALID_HANDLE_VALUE) return -1;
  current.fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (current.fd < 0) {
    CloseHandle(h);
    DeleteFileW(temp.c_str());
    return -1;
  }
  current.temp = temp;
  return current.fd;
}

// ReplaceFileW gives the new file the original's attributes and ACL when it
// puts it in place (see put_in_place): here it only reaches the disk.
const char* seal_replacement(int /*in*/) {
  return _commit(current.fd) == 0 ? nullptr : std::strerror(errno);
}

// Windows replaces no file that is still open: the input is closed first.
// While it was open, no one could write it (open_input).
Replaced replace(int in, const FileInfo& /*baseline*/, const char*& reason) {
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

const char* abandon_replace() {
  if (current.fd >= 0) _close(current.fd);
  if (!current.temp.empty()) DeleteFileW(current.temp.c_str());
  current = Replacement{};
  return nullptr;
}

// The input is opened so that no one can write it meanwhile (open_input):
// its times are the check where that could not be had.
void watch(int /*in*/, const FileInfo& /*info*/, bool /*in_place*/) {}

bool changed_since(int in, const FileInfo& baseline, bool rights_too) {
  FileInfo now;
  return !file_info(in, now) || now.size != baseline.size || now.modified != baseline.modified ||
         (rights_too && now.changed != baseline.changed);
}

}  // namespace platform
