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
//     (src/windows/signals.cpp): the new file goes, the original stays.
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
//  1. begin: the name is looked at, links followed. A regular file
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
//  3. replace, with console events held: the new file is unmarked
//     and closed. A new name: MoveFileExW, never over a file; one that
//     appeared meanwhile is written through. An old output, if it is still
//     the file found: ReplaceFileW with a backup name, recovered as in place
//     when it fails part way; a move where the file system has no
//     ReplaceFileW; written through where a step is refused with both files
//     still where they were.               Kill: the old output, and the
//                                              whole new file beside it.
#include "replace.h"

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

struct InPlace::State {
  TempFile file;

  const char* put_in_place();
};

InPlace::InPlace() : s_(std::make_unique<State>()) {}

InPlace::~InPlace() = default;

// Puts the closed new file in the target's place. ReplaceFileW keeps what the
// original has beyond its bytes: attributes, ACL, alternate streams, short name,
// time of creation. Where the file system cannot do that, a move replaces the
// file, which then has the folder's defaults, as any new file.
const char* InPlace::State::put_in_place() {
  // The system keeps the original under this name while the new file takes its
  // place, so that a replace that fails part way leaves it where it can be put
  // back. The name is made free again: the system need not take over a file.
  std::wstring backup;
  const HANDLE made = temp_file_in(folder_of(file.target), backup);
  if (made == INVALID_HANDLE_VALUE) return system_reason(GetLastError());
  CloseHandle(made);
  DeleteFileW(backup.c_str());
  if (system_replace(file.target.c_str(), file.temp.c_str(), backup.c_str()) == 0) {
    const DWORD error = GetLastError();
    if (replace_unsupported(error)) return file.move_over();
    return file.recover(error, backup, text::the_original);
  }
  file.temp.clear();
  DeleteFileW(backup.c_str());
  // ReplaceFileW has no write-through: flush the file in its place, so that it
  // and its new name are on disk before success is reported.
  const HANDLE placed = CreateFileW(file.target.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  if (placed == INVALID_HANDLE_VALUE) return system_reason(GetLastError());
  const bool flushed = FlushFileBuffers(placed) != 0;
  const DWORD error = GetLastError();
  CloseHandle(placed);
  return flushed ? nullptr : system_reason(error);
}

bool InPlace::prepare(const char* name_given, const FileInfo& original, Folders* /*folders*/,
                      bool /*at_name*/, int& error) {
  abandon();
  error = 0;
  s_->file.original = original;
  // Found from a handle that can only ask about the file, so that what it
  // reached is the file checked, and nothing is opened for writing.
  const std::wstring name = system_path(name_given);
  const HANDLE out = look_at(name.c_str());
  if (out == INVALID_HANDLE_VALUE) {
    const DWORD why = GetLastError();
    error = why == ERROR_FILE_NOT_FOUND || why == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
    return false;
  }
  const bool found = original.regular && final_path(out, name, s_->file.target);
  CloseHandle(out);
  // Otherwise the name leads elsewhere now: no reason of its own.
  return found && is_original(s_->file.target.c_str(), original);
}

int InPlace::make(int& error) {
  catch_ending_signals();
  if (s_->file.make()) return s_->file.fd;
  error = errno;
  return -1;
}

// ReplaceFileW gives the new file the original's attributes and ACL when it
// puts it in place (see put_in_place): here it only reaches the disk.
const char* InPlace::seal(int /*in*/) const {
  return _commit(s_->file.fd) == 0 ? nullptr : std::strerror(errno);
}

// Windows replaces no file that is still open: the input is closed first.
// While it was open, no one could write it (open_input).
Put InPlace::replace(int& in, const FileInfo& /*baseline*/, Watch& /*watch*/, const char*& reason) {
  _close(in);
  in = -1;
  // A console event waits from here until the files are where they stay.
  const SignalsHeld held;
  // ReplaceFileW cannot open a file pending deletion.
  bool unmarked = false;
  reason = s_->file.unmark_and_close(unmarked);
  if (!unmarked) {
    abandon();
    return Put::failed;
  }
  Put result = Put::failed;
  if (reason == nullptr && !is_original(s_->file.target.c_str(), s_->file.original)) {
    result = Put::elsewhere;
  } else if (reason == nullptr) {
    reason = s_->put_in_place();
    if (reason == nullptr) result = Put::done;
  }
  abandon();
  return result;
}

// Nothing to give before ReplaceFileW, which gives it all.
// NOLINTNEXTLINE(readability-convert-member-functions-to-static): a member on every system
const char* InPlace::seal_attributes(int /*in*/) const { return nullptr; }

const char* InPlace::abandon() { return s_->file.abandon(); }

// Each file is replaced whole as it comes (flushes_shared() is false): of a
// group's steps, put() is replace() and the rest have nothing to do.
// NOLINTBEGIN(readability-convert-member-functions-to-static): members on every system
void InPlace::start_flush() const {}

int InPlace::temp_fd() const { return s_->file.fd; }

int InPlace::folder_fd() const { return -1; }

const char* InPlace::name_temp_file() { return nullptr; }

bool InPlace::temp_file_named() const { return true; }

const char* InPlace::close_temp_file() { return nullptr; }

Put InPlace::put(int& in, const FileInfo& baseline, Watch& watch, const char*& reason) {
  return replace(in, baseline, watch, reason);
}

FlushScope InPlace::flush_scope() { return {Flush::none}; }

bool InPlace::was_only_name() const { return false; }
// NOLINTEND(readability-convert-member-functions-to-static)

}  // namespace platform
