// What the Windows replaces share: the new file beside the target, made,
// marked for deletion, put in place or recovered, and dropped.
#include "windows/temp_file.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "signals.h"
#include "texts.h"

namespace platform {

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

// The system's replace, keeping the original under backup meanwhile. The
// tests build the program once more with a stand-in that fails part way, as
// the system may (tests/windows/replace_double.cpp).
#ifndef KORVAN_REPLACE_DOUBLE
BOOL system_replace(const wchar_t* replaced, const wchar_t* replacement, const wchar_t* backup) {
  return ReplaceFileW(replaced, replacement, backup, 0, nullptr, nullptr);
}
#endif

// Errors by which ReplaceFileW says that the file system cannot do it at all.
bool replace_unsupported(DWORD error) {
  return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_INVALID_PARAMETER;
}

// The folder of a path, with its final separator.
std::wstring folder_of(const std::wstring& path) {
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

// Makes a file of our own in folder, under a name that nobody uses, open for
// writing and for its removal; INVALID_HANDLE_VALUE when it cannot. CREATE_NEW
// never opens a file that is there already: a few names are tried.
HANDLE temp_file_in(const std::wstring& folder, std::wstring& name) {
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    name = folder + L".korvan-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(GetTickCount() + attempt);
    const HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return h;
  }
  return INVALID_HANDLE_VALUE;
}

// Marks the open file to be removed when its last handle closes, or unmarks
// it; false where the file system refuses.
bool mark_for_deletion(HANDLE file, bool marked) {
  FILE_DISPOSITION_INFO disposition{static_cast<BOOLEAN>(marked)};
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) !=
         0;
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

bool TempFile::make() {
  // Made, marked and recorded before a console event can end the process.
  const SignalsHeld held;
  std::wstring made_name;
  const HANDLE h = temp_file_in(folder_of(target), made_name);
  if (h == INVALID_HANDLE_VALUE) {
    // The refusal's reason is errno's, which CreateFileW does not set.
    errno = errno_of(GetLastError());
    return false;
  }
  fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    DeleteFileW(made_name.c_str());
    return false;
  }
  temp = made_name;
  // Where the file system refuses the mark, a kill leaves the new file.
  marked = mark_for_deletion(h, true);
  slot = remember_temp_file(h);
  return true;
}

// Lifts the mark for deletion and the record, as a file put in a name's
// place must be, and closes the new file; nullptr, or why not. Left marked
// when the mark cannot be lifted: abandon() then closes it, and it goes.
const char* TempFile::unmark_and_close(bool& unmarked) {
  unmarked = !marked || mark_for_deletion(handle_of(fd), false);
  if (!unmarked) return system_reason(GetLastError());
  marked = false;
  forget(slot);
  slot = -1;
  const int closed = _close(fd);
  fd = -1;
  return closed == 0 ? nullptr : std::strerror(errno);
}

// Moves the new file over the target, durably; nullptr, or why not.
const char* TempFile::move_over() {
  if (MoveFileExW(temp.c_str(), target.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    return system_reason(GetLastError());
  }
  temp.clear();
  return nullptr;
}

// After a replace that failed with error part way, when the original is no
// longer at its name: it goes back there from backup, where the system left
// it; where it is not there, the new file takes the name. When neither can
// be done, the new file is kept, and the reason says where it is, and where
// the original (so called) is when it is kept aside.
const char* TempFile::recover(unsigned long error, const std::wstring& backup,
                              const char* original_name) {
  const char* reason = system_reason(error);
  if (is_original(target.c_str(), original)) {
    DeleteFileW(backup.c_str());  // what the system may have copied there
    return reason;
  }
  const bool aside = is_original(backup.c_str(), original);
  if (GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES &&
      GetLastError() == ERROR_FILE_NOT_FOUND) {
    if (aside) {
      if (MoveFileExW(backup.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH) != 0) {
        return reason;
      }
    } else if (move_over() == nullptr) {
      return nullptr;
    }
  }
  note = text::kept_apart(reason, shown(temp), original_name, aside ? shown(backup) : "");
  temp.clear();
  return note.c_str();
}

const char* TempFile::abandon() {
  // The record goes before the handle: the handler must not reach a handle
  // closed, and perhaps given to another file.
  const SignalsHeld held;
  forget(slot);
  slot = -1;
  marked = false;
  if (fd >= 0) _close(fd);
  if (!temp.empty()) DeleteFileW(temp.c_str());
  fd = -1;
  temp.clear();
  target.clear();
  return nullptr;
}

}  // namespace platform
