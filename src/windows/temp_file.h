// What the Windows replaces share: the new file beside the file it
// replaces. Private to the Windows units.
#pragma once

#include <windows.h>

#include <string>

#include "replace.h"
#include "windows/shared.h"

namespace platform {

// Whether the file at name is the original, as it was read.
bool is_original(const wchar_t* name, const FileInfo& original);
// ReplaceFileW, or the tests' stand-in for it.
BOOL system_replace(const wchar_t* replaced, const wchar_t* replacement, const wchar_t* backup);
// Whether ReplaceFileW failed because the file system has none.
bool replace_unsupported(DWORD error);
// The folder of a path, with its final separator.
std::wstring folder_of(const std::wstring& path);
// A file of our own in folder, under a name that nobody uses.
HANDLE temp_file_in(const std::wstring& folder, std::wstring& name);

// The new file beside the target, from make() until it takes the target's
// place or is abandoned (also when destroyed).
struct TempFile {
  int fd = -1;
  std::wstring temp;    // the new file
  std::wstring target;  // the file it replaces, links resolved
  FileInfo original;    // what target must still be
  std::string note;     // a reason that says where files were left
  int slot = -1;        // its record for the console event handler
  bool marked = false;  // marked for deletion, to go when its handle closes

  TempFile() = default;
  ~TempFile() { abandon(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Makes it beside target, marked for deletion while open and recorded;
  // false when it cannot be made. The caller catches the ending events.
  bool make();
  // Lifts the mark and the record, and closes it; unmarked false when the
  // mark could not be lifted.
  const char* unmark_and_close(bool& unmarked);
  // Moves it over the target, durably; nullptr, or why not.
  const char* move_over();
  // After a replace that failed with error part way: the original (so
  // called in the note) put back from backup, or the new file in its place.
  const char* recover(unsigned long error, const std::wstring& backup, const char* original_name);
  const char* abandon();
};

}  // namespace platform
