// The in-place replace on Windows, step by step:
//
//  1. prepare: the name is opened only to ask about the file; its final path,
//     links resolved, is the target, which must still be the original. The
//     caller reads the original up to its first CR: one with none is left
//     as it is. make: the new file is made beside it as .korvan-PID-TICKS
//     (CREATE_NEW) and marked for deletion while open: it goes when its
//     handle closes, however the process ends, on file systems that take the
//     mark.                                    Kill: the original; the new
//                                              file goes with the process.
//  2. The caller writes the converted bytes to it. A console event (Ctrl-C,
//     Ctrl-Break, the window closed) ends the process from its own thread
//     (signals_windows.cpp): the new file goes, the original stays.
//  3. seal: the new file is flushed (_commit). ReplaceFileW gives it the
//     original's attributes and ACL in step 5.
//  4. replace: the input is closed (Windows replaces no open file). From here
//     to the end of step 5 a console event waits (SignalsHeld). The new file
//     is unmarked, as ReplaceFileW cannot open a file pending deletion, and
//     closed; the target must still be the original.
//                                              Kill: the original, and the
//                                              whole new file beside it.
//  5. ReplaceFileW puts the new file at the target, keeping the original under
//     a backup name meanwhile; the backup is removed and the file, now at the
//     target, flushed. Where the file system has no ReplaceFileW, a
//     write-through move replaces the file instead. A replace that fails part
//     way is recovered: the original goes back from the backup, or, when it
//     cannot, the message says where each file is.
//                                              Kill inside ReplaceFileW: the
//                                              original may be under the
//                                              backup name, nothing at the name.
//
// A second name, the same way, less the flushes (the input survives):
//
//  1. begin_output: the name is looked at, links followed. A regular file
//     with one link, not read-only, which the caller may open for writing,
//     is the file found: its final path is the target. No file at all (not
//     even a link that leads nowhere): the name itself is the target.
//     Anything else (other links, a device such as NUL or CON, a pipe, a
//     dangling link, a folder) is written through by the caller, and so is
//     a new file that cannot be made. The new file is made beside the target
//     as in place, marked for deletion and recorded.
//                                              Kill: the old output; the new
//                                              file goes with the process.
//  2. The caller writes the converted bytes to it.
//  3. replace_output, with console events held: the new file is unmarked
//     and closed. A new name: MoveFileExW, never over a file; one that
//     appeared meanwhile is written through. An old output, if it is still
//     the file found: ReplaceFileW with a backup name, recovered as in place
//     when it fails part way; a move where the file system has no
//     ReplaceFileW; written through where a step is refused with both files
//     still where they were.               Kill: the old output, and the
//                                              whole new file beside it.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "files_windows.h"
#include "replace.h"
#include "signals.h"

namespace platform {

namespace {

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

// The folder of a path, with its final separator.
std::wstring folder_of(const std::wstring& path) {
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

// Makes a file of our own in folder, under a name that nobody uses, open for
// writing and for its removal; INVALID_HANDLE_VALUE when it cannot. CREATE_NEW
// never opens a file that is there already: a few names are tried.
HANDLE new_file_in(const std::wstring& folder, std::wstring& name) {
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

}  // namespace

Replacement::~Replacement() { abandon(); }

// Moves the new file over the target, durably; nullptr, or why not.
const char* Replacement::move_over() {
  if (MoveFileExW(temp_.c_str(), target_.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    return system_reason(GetLastError());
  }
  temp_.clear();
  return nullptr;
}

// After a replace that failed with error part way, when the original is no
// longer at its name: it goes back there from backup, where the system left
// it; where it is not there, the new file takes the name. When neither can
// be done, the new file is kept, and the reason says where it is, and where
// the original (so called) is when it is kept aside.
const char* Replacement::recover(unsigned long error, const std::wstring& backup,
                                 const char* original) {
  const char* reason = system_reason(error);
  if (is_original(target_.c_str(), original_)) {
    DeleteFileW(backup.c_str());  // what the system may have copied there
    return reason;
  }
  const bool aside = is_original(backup.c_str(), original_);
  if (GetFileAttributesW(target_.c_str()) == INVALID_FILE_ATTRIBUTES &&
      GetLastError() == ERROR_FILE_NOT_FOUND) {
    if (aside) {
      if (MoveFileExW(backup.c_str(), target_.c_str(), MOVEFILE_WRITE_THROUGH) != 0) {
        return reason;
      }
    } else if (move_over() == nullptr) {
      return nullptr;
    }
  }
  note_ = reason;
  note_ += "; the converted file is ";
  note_ += shown(temp_);
  if (aside) {
    note_ += "; ";
    note_ += original;
    note_ += " is ";
    note_ += shown(backup);
  }
  temp_.clear();
  return note_.c_str();
}

// Puts the closed new file in the target's place. ReplaceFileW keeps what the
// original has beyond its bytes: attributes, ACL, alternate streams, short name,
// time of creation. Where the file system cannot do that, a move replaces the
// file, which then has the folder's defaults, as any new file.
const char* Replacement::put_in_place() {
  // The system keeps the original under this name while the new file takes its
  // place, so that a replace that fails part way leaves it where it can be put
  // back. The name is made free again: the system need not take over a file.
  std::wstring backup;
  const HANDLE made = new_file_in(folder_of(target_), backup);
  if (made == INVALID_HANDLE_VALUE) return system_reason(GetLastError());
  CloseHandle(made);
  DeleteFileW(backup.c_str());
  if (system_replace(target_.c_str(), temp_.c_str(), backup.c_str()) == 0) {
    const DWORD error = GetLastError();
    if (replace_unsupported(error)) return move_over();
    return recover(error, backup, "the original");
  }
  temp_.clear();
  DeleteFileW(backup.c_str());
  // ReplaceFileW has no write-through: flush the file in its place, so that it
  // and its new name are on disk before success is reported.
  const HANDLE file = CreateFileW(target_.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return system_reason(GetLastError());
  const bool flushed = FlushFileBuffers(file) != 0;
  const DWORD error = GetLastError();
  CloseHandle(file);
  return flushed ? nullptr : system_reason(error);
}

bool Replacement::prepare(const char* new_file, const FileInfo& original, Folders* /*folders*/,
                          bool /*at_name*/) {
  abandon();
  original_ = original;
  // Found from a handle that can only ask about the file, so that what it
  // reached is the file checked, and nothing is opened for writing.
  const std::wstring name = system_path(new_file);
  const HANDLE out = look_at(name.c_str());
  if (out == INVALID_HANDLE_VALUE) return false;
  const bool found = original.regular && final_path(out, name, target_);
  CloseHandle(out);
  return found && is_original(target_.c_str(), original);
}

int Replacement::make() {
  catch_ending_signals();
  // Made, marked and recorded before a console event can end the process.
  const SignalsHeld held;
  std::wstring temp;
  const HANDLE h = new_file_in(folder_of(target_), temp);
  if (h == INVALID_HANDLE_VALUE) return -1;
  fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd_ < 0) {
    CloseHandle(h);
    DeleteFileW(temp.c_str());
    return -1;
  }
  temp_ = temp;
  // Where the file system refuses the mark, a kill leaves the new file.
  marked_ = mark_for_deletion(h, true);
  slot_ = remember_new_file(h);
  return fd_;
}

// ReplaceFileW gives the new file the original's attributes and ACL when it
// puts it in place (see put_in_place): here it only reaches the disk.
const char* Replacement::seal(int /*in*/) const {
  return _commit(fd_) == 0 ? nullptr : std::strerror(errno);
}

// Windows replaces no file that is still open: the input is closed first.
// While it was open, no one could write it (open_input).
Replaced Replacement::replace(int& in, const FileInfo& /*baseline*/, Watch& /*watch*/,
                              const char*& reason) {
  _close(in);
  in = -1;
  // A console event waits from here until the files are where they stay.
  const SignalsHeld held;
  reason = nullptr;
  // ReplaceFileW cannot open a file pending deletion. Left marked when the
  // mark cannot be lifted: abandon() then closes it, and it goes.
  if (marked_ && !mark_for_deletion(handle_of(fd_), false)) {
    reason = system_reason(GetLastError());
    abandon();
    return Replaced::failed;
  }
  marked_ = false;
  forget(slot_);
  slot_ = -1;
  if (_close(fd_) != 0) reason = std::strerror(errno);
  fd_ = -1;
  Replaced result = Replaced::failed;
  if (reason == nullptr && !is_original(target_.c_str(), original_)) {
    result = Replaced::elsewhere;
  } else if (reason == nullptr) {
    reason = put_in_place();
    if (reason == nullptr) result = Replaced::done;
  }
  abandon();
  return result;
}

namespace {

// Whether the new file could not be made or put at a second name for a
// reason that a write through the name itself may not meet: no right to the
// folder or to the old output, the old output held open by another program,
// no room for a second file, another volume.
bool refused(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
         error == ERROR_LOCK_VIOLATION || error == ERROR_DISK_FULL ||
         error == ERROR_HANDLE_DISK_FULL || error == ERROR_NOT_SAME_DEVICE ||
         error == ERROR_WRITE_PROTECT || error == ERROR_UNABLE_TO_REMOVE_REPLACED;
}

}  // namespace

Begun Replacement::begin_output(const char* new_file, const FileInfo& input, int& fd) {
  abandon();
  fd = -1;
  found_ = false;
  creating_ = false;
  const std::wstring name = system_path(new_file);
  if (name.empty()) return Begun::write_through;
  const HANDLE h = look_at(name.c_str());
  if (h == INVALID_HANDLE_VALUE) {
    // Nothing there at all: not even a link that leads nowhere, which
    // GetFileAttributesW sees as it does not follow it. A missing folder, a
    // name too long, no right to look: written through, to fail as before.
    if (GetLastError() != ERROR_FILE_NOT_FOUND ||
        GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES ||
        GetLastError() != ERROR_FILE_NOT_FOUND) {
      return Begun::write_through;
    }
    creating_ = true;
    target_ = name;
  } else {
    BY_HANDLE_FILE_INFORMATION fi{};
    FileInfo info;
    const bool known = handle_info(h, info) && GetFileInformationByHandle(h, &fi) != 0;
    if (known && same_file(info, input)) {
      CloseHandle(h);
      return Begun::is_input;
    }
    // Other links see a write through any one of them; a device (NUL, CON)
    // or a pipe has no bytes to replace; a read-only file is refused by the
    // open, as before.
    const bool replaceable = known && info.regular && fi.nNumberOfLinks == 1 &&
                             (fi.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0 &&
                             final_path(h, name, target_);
    CloseHandle(h);
    if (!replaceable) return Begun::write_through;
    // A folder the caller may change, but a file it may not write, is left
    // to the open to refuse: a replace must not get around the file's ACL.
    const HANDLE writable = CreateFileW(target_.c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
    if (writable == INVALID_HANDLE_VALUE) return Begun::write_through;
    CloseHandle(writable);
    found_ = true;
    original_ = info;
  }
  catch_ending_signals();
  // Made, marked and recorded before a console event can end the process.
  const SignalsHeld held;
  std::wstring temp;
  const HANDLE made = new_file_in(folder_of(target_), temp);
  if (made == INVALID_HANDLE_VALUE) return Begun::write_through;
  fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(made), _O_WRONLY | _O_BINARY);
  if (fd_ < 0) {
    CloseHandle(made);
    DeleteFileW(temp.c_str());
    return Begun::write_through;
  }
  temp_ = temp;
  marked_ = mark_for_deletion(made, true);
  slot_ = remember_new_file(made);
  fd = fd_;
  return Begun::ready;
}

int Replacement::open_found(const char* new_file) {
  abandon();
  // By its name, so that the system's own checks apply to the open; but
  // only the file found at the start may be written.
  const int fd = open_output(new_file);
  FileInfo info;
  if (fd >= 0 && found_ && (!file_info(fd, info) || !same_file(info, original_))) {
    _close(fd);
    errno = EBUSY;
    return -1;
  }
  return fd;
}

Replaced Replacement::replace_output(const char*& reason) {
  reason = nullptr;
  // A console event waits from here until the files are where they stay.
  const SignalsHeld held;
  // ReplaceFileW and MoveFileExW cannot take a file pending deletion; left
  // marked, abandon() closes it and it goes.
  if (marked_ && !mark_for_deletion(handle_of(fd_), false)) return Replaced::write_through;
  marked_ = false;
  forget(slot_);
  slot_ = -1;
  const int closed = _close(fd_);
  fd_ = -1;
  if (closed != 0) {
    reason = std::strerror(errno);
    return Replaced::failed;
  }
  return put_output(reason);
}

// Puts the closed new file at the second name: as the name of a new output,
// or in the old output's place, if that is still the file found at the
// start. No flush: the input is still there to convert again.
Replaced Replacement::put_output(const char*& reason) {
  if (creating_) {
    if (MoveFileExW(temp_.c_str(), target_.c_str(), 0) != 0) {
      temp_.clear();
      return Replaced::done;
    }
    // A file that appeared at the name meanwhile gets the result as any
    // output found there would: written through. So does a name the move
    // cannot take for any other reason (wine calls a name too long for its
    // file system not found): its own open then says why, as it would have.
    return Replaced::write_through;
  }
  if (!is_original(target_.c_str(), original_)) return Replaced::elsewhere;
  // As in place: the old output kept under a backup name while the new file
  // takes its place, and put back from there if the replace fails part way.
  std::wstring backup;
  const HANDLE made = new_file_in(folder_of(target_), backup);
  if (made == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (refused(error)) return Replaced::write_through;
    reason = system_reason(error);
    return Replaced::failed;
  }
  CloseHandle(made);
  DeleteFileW(backup.c_str());
  if (system_replace(target_.c_str(), temp_.c_str(), backup.c_str()) != 0) {
    temp_.clear();
    DeleteFileW(backup.c_str());
    return Replaced::done;
  }
  const DWORD error = GetLastError();
  if (replace_unsupported(error)) {
    // Moved over it instead: the new file keeps the folder's defaults.
    if (MoveFileExW(temp_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) {
      temp_.clear();
      return Replaced::done;
    }
    const DWORD moved = GetLastError();
    if (refused(moved)) return Replaced::write_through;
    reason = system_reason(moved);
    return Replaced::failed;
  }
  // Refused with both files where they were: the name is written through.
  if (refused(error) && is_original(target_.c_str(), original_)) {
    DeleteFileW(backup.c_str());
    return Replaced::write_through;
  }
  reason = recover(error, backup, "the old output");
  return reason == nullptr ? Replaced::done : Replaced::failed;
}

const char* Replacement::abandon() {
  // The record goes before the handle: the handler must not reach a handle
  // closed, and perhaps given to another file.
  const SignalsHeld held;
  forget(slot_);
  slot_ = -1;
  marked_ = false;
  if (fd_ >= 0) _close(fd_);
  if (!temp_.empty()) DeleteFileW(temp_.c_str());
  fd_ = -1;
  temp_.clear();
  target_.clear();
  return nullptr;
}

}  // namespace platform
