// A second name replaced on Windows: see src/windows/replace.cpp.
#include "second_name.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "signals.h"
#include "texts.h"
#include "windows/temp_file.h"

namespace platform {

namespace {

// Whether the new file could not be made or put at a second name for a
// reason that a write through the name itself may not meet: no right to the
// folder or to the old output, the old output held open by another program,
// no room for a second file, another volume.
bool may_write_through(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
         error == ERROR_LOCK_VIOLATION || error == ERROR_DISK_FULL ||
         error == ERROR_HANDLE_DISK_FULL || error == ERROR_NOT_SAME_DEVICE ||
         error == ERROR_WRITE_PROTECT || error == ERROR_UNABLE_TO_REMOVE_REPLACED;
}

}  // namespace

struct SecondName::State {
  TempFile file;
  // Whether a file was found at the name (file.original, to be replaced or
  // written through), or none, so that the new file is only named.
  bool found = false;
  bool creating = false;

  Put put(const char*& reason);
};

SecondName::SecondName() : s_(std::make_unique<State>()) {}

SecondName::~SecondName() = default;

Begun SecondName::begin(const char* name, const FileInfo& input, int& fd) {
  State& s = *s_;
  s.file.abandon();
  fd = -1;
  s.found = false;
  s.creating = false;
  const std::wstring path = system_path(name);
  if (path.empty()) return Begun::write_through;
  const HANDLE h = look_at(path.c_str());
  if (h == INVALID_HANDLE_VALUE) {
    // Nothing there at all: not even a link that leads nowhere, which
    // GetFileAttributesW sees as it does not follow it. A missing folder, a
    // name too long, no right to look: written through, to fail as before.
    if (GetLastError() != ERROR_FILE_NOT_FOUND ||
        GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES ||
        GetLastError() != ERROR_FILE_NOT_FOUND) {
      return Begun::write_through;
    }
    s.creating = true;
    s.file.target = path;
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
                             final_path(h, path, s.file.target);
    CloseHandle(h);
    if (!replaceable) return Begun::write_through;
    // A folder the caller may change, but a file it may not write, is left
    // to the open to refuse: a replace must not get around the file's ACL.
    const HANDLE writable = CreateFileW(s.file.target.c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
    if (writable == INVALID_HANDLE_VALUE) return Begun::write_through;
    CloseHandle(writable);
    s.found = true;
    s.file.original = info;
  }
  catch_ending_signals();
  if (!s.file.make()) return Begun::write_through;
  fd = s.file.fd;
  return Begun::ready;
}

int SecondName::open_found(const char* name) {
  s_->file.abandon();
  // By its name, so that the system's own checks apply to the open; but
  // only the file found at the start may be written.
  const int fd = open_output(name);
  FileInfo info;
  if (fd >= 0 && s_->found && (!file_info(fd, info) || !same_file(info, s_->file.original))) {
    _close(fd);
    errno = EBUSY;
    return -1;
  }
  return fd;
}

Put SecondName::replace(const char*& reason) {
  reason = nullptr;
  // A console event waits from here until the files are where they stay.
  const SignalsHeld held;
  // ReplaceFileW and MoveFileExW cannot take a file pending deletion; left
  // marked, abandon() closes it and it goes.
  bool unmarked = false;
  const char* error = s_->file.unmark_and_close(unmarked);
  if (!unmarked) return Put::write_through;
  if (error != nullptr) {
    reason = error;
    return Put::failed;
  }
  return s_->put(reason);
}

// Puts the closed new file at the second name: as the name of a new output,
// or in the old output's place, if that is still the file found at the
// start. No flush: the input is still there to convert again.
Put SecondName::State::put(const char*& reason) {
  if (creating) {
    if (MoveFileExW(file.temp.c_str(), file.target.c_str(), 0) != 0) {
      file.temp.clear();
      return Put::done;
    }
    // A file that appeared at the name meanwhile gets the result as any
    // output found there would: written through. So does a name the move
    // cannot take for any other reason (wine calls a name too long for its
    // file system not found): its own open then says why, as it would have.
    return Put::write_through;
  }
  if (!is_original(file.target.c_str(), file.original)) return Put::elsewhere;
  // As in place: the old output kept under a backup name while the new file
  // takes its place, and put back from there if the replace fails part way.
  std::wstring backup;
  const HANDLE made = temp_file_in(folder_of(file.target), backup);
  if (made == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (may_write_through(error)) return Put::write_through;
    reason = system_reason(error);
    return Put::failed;
  }
  CloseHandle(made);
  DeleteFileW(backup.c_str());
  if (system_replace(file.target.c_str(), file.temp.c_str(), backup.c_str()) != 0) {
    file.temp.clear();
    DeleteFileW(backup.c_str());
    return Put::done;
  }
  const DWORD error = GetLastError();
  if (replace_unsupported(error)) {
    // Moved over it instead: the new file keeps the folder's defaults.
    if (MoveFileExW(file.temp.c_str(), file.target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) {
      file.temp.clear();
      return Put::done;
    }
    const DWORD moved = GetLastError();
    if (may_write_through(moved)) return Put::write_through;
    reason = system_reason(moved);
    return Put::failed;
  }
  // Refused with both files where they were: the name is written through.
  if (may_write_through(error) && is_original(file.target.c_str(), file.original)) {
    DeleteFileW(backup.c_str());
    return Put::write_through;
  }
  reason = file.recover(error, backup, text::the_old_output);
  return reason == nullptr ? Put::done : Put::failed;
}

const char* SecondName::abandon() { return s_->file.abandon(); }

}  // namespace platform
