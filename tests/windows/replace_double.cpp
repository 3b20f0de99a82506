// Built into korvan_replace_double.exe in place of the system's replace. With
// KORVAN_REPLACE_FAULT set, it leaves the files as ReplaceFileW may leave them
// when it fails part way, and fails with the error that it gives then;
// without, it is ReplaceFileW.
#include <windows.h>

#include <cstdlib>
#include <string>

namespace platform {

namespace {

// Another file written at name, as another program may do meanwhile.
void take_name(const wchar_t* name) {
  const HANDLE h = CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  DWORD done = 0;
  WriteFile(h, "another file\n", 13, &done, nullptr);
  CloseHandle(h);
}

// Where the original goes when no backup name is given: the system picks one.
std::wstring aside_name(const wchar_t* replaced, const wchar_t* backup) {
  return backup != nullptr ? backup : std::wstring(replaced) + L"~aside";
}

}  // namespace

BOOL system_replace(const wchar_t* replaced, const wchar_t* replacement, const wchar_t* backup) {
  const char* fault = std::getenv("KORVAN_REPLACE_FAULT");
  if (fault == nullptr) return ReplaceFileW(replaced, replacement, backup, 0, nullptr, nullptr);
  const std::string f = fault;
  DWORD error = ERROR_UNABLE_TO_MOVE_REPLACEMENT;
  if (f == "denied") {
    // Refused before anything was moved, as for a file whose ACL allows no
    // replace, or one held open by a program that allows no deletion.
    error = ERROR_ACCESS_DENIED;
  } else if (f == "aside" || f == "aside, name taken") {
    // The original was moved aside; the new file could not take its name.
    MoveFileExW(replaced, aside_name(replaced, backup).c_str(), 0);
    error = ERROR_UNABLE_TO_MOVE_REPLACEMENT_2;
  } else if (f == "removed" || f == "removed, name taken") {
    // Without a backup name: the original is gone, the new file not in its place.
    DeleteFileW(replaced);
  }
  if (f.ends_with("name taken")) take_name(replaced);
  SetLastError(error);
  return FALSE;
}

}  // namespace platform
