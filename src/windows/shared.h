// What the Windows units share: names as the system's wide calls take them,
// its error texts, and what a handle says of its file.
#pragma once

#include <windows.h>

#include <string>

#include "files.h"

namespace platform {

// UTF-16 to UTF-8 and back; empty when the text cannot be converted.
std::string to_utf8(const wchar_t* text);
std::wstring to_utf16(const char* text);
// The system's description of error, as UTF-8 like the names beside it in a
// message, without the final full stop and line end.
const char* system_reason(DWORD error);
// The errno that says what error says, for the messages that take one (the
// wide calls set no errno); EIO where none says it.
int errno_of(DWORD error);
// The wide calls' spelling of name: a full path with the \\?\ prefix, which
// lifts the 260-character limit of classic paths.
std::wstring system_path(const char* name);
// The C runtime hands out its handles as integers.
HANDLE handle_of(int fd);
// A handle on name that allows no reading or writing, only questions about the
// file; INVALID_HANDLE_VALUE when there is no such file.
HANDLE look_at(const wchar_t* name);
bool handle_info(HANDLE h, FileInfo& info);
// The final path of the open file, a \\?\ path with links resolved and short
// names made long; name is the \\?\ path that opened it. false when not known.
bool final_path(HANDLE file, const std::wstring& name, std::wstring& path);
// Gives the console back the output code page it had before the run.
void restore_console();
// The arguments, given as UTF-16, as UTF-8 (every name files.h takes is).
char** utf8_arguments(int argc, wchar_t** argv);
// Makes a console that shows standard error show UTF-8, until the process ends.
void utf8_messages();
// Records a temporary file, an open handle marked for deletion, for the
// console event handler (signals.h: the record, forget). A slot for
// forget(), or -1 when full.
int remember_temp_file(HANDLE file);

}  // namespace platform
