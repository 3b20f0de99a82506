// What the conversion run asks of the system. Each system has its own unit
// (platform_posix.cpp, platform_windows.cpp), chosen by the build, so that
// convert.cpp reads as the run alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// What the run needs to know of an open file.
struct FileInfo {
  std::uint64_t device = 0;  // device and id together say which file it is,
  std::uint64_t id = 0;      // whatever name reached it
  bool regular = false;
  bool directory = false;
  std::int64_t size = 0;
  std::int64_t modified = 0;  // last change of the bytes, in the system's own units
  std::int64_t changed = 0;   // last change of the bytes, rights, owner or attributes
};

inline bool same_file(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.id == b.id;
}

#ifdef _WIN32
// On Windows every name below is UTF-8, which holds any name whole, and goes to
// the system's wide calls as UTF-16. The arguments, given as UTF-16, converted so.
char** utf8_arguments(int argc, wchar_t** argv);
// Makes a console that shows standard error show UTF-8, until the process ends.
void utf8_messages();
#endif

// Opens name for reading bytes as they are. -1 on failure.
int open_input(const char* name);
// Opens name for writing, creating it when missing, but does not empty it:
// only the file actually opened tells whether it is the input. Never used on
// the input's own name: in place, the name is only looked at. -1 on failure.
int open_output(const char* name);
// Whether the caller may write the file that name leads to, asked without
// opening it: a converted file takes its place only where it could be written.
bool may_write(const char* name);
bool file_info(int fd, FileInfo& info);
// What name leads to now, links followed. false when it leads nowhere.
bool name_info(const char* name, FileInfo& info);
std::int64_t seek(int fd, std::int64_t offset, int whence);
// Empties an output opened by open_output (a regular file; others have no length).
bool empty(int fd, const FileInfo& info);
// Reads and writes at most count bytes, as read() and write() do.
std::int64_t read_some(int fd, char* to, std::int64_t count);
std::int64_t write_some(int fd, const char* from, std::int64_t count);
int close_file(int fd);
// The text of the last failed call above, for "name: reason" messages.
const char* last_error();

// From now on, until called with -1, an ending signal (SIGINT, SIGTERM and the
// like) empties the output open as fd before the process ends, so that a
// second name is never left holding part of the result. POSIX only.
void empty_on_ending_signal(int fd);

// Converting in place: the result is written to a new file beside the
// original, given the original's owner, access rights and attributes, flushed,
// and only then put in the original's place. One at a time per process.
//
// Starts the new file for the original reached by new_file, and returns where
// to write it; -1 when new_file no longer leads to that original or the new
// file cannot be made there (refused like an output that cannot be opened).
// new_file is looked up, never opened for writing.
int begin_replace(const char* new_file, const FileInfo& original);
// Gives the new file the owner, group, access rights and attributes of the
// original (open as in) and flushes it. nullptr, or why not.
const char* seal_replacement(int in);
enum class Replaced {
  done,       // the new file is in the original's place, durably
  elsewhere,  // new_file no longer leads to the original: nothing replaced
  changed,    // the original changed at the last moment: nothing replaced
  failed,     // see reason
};
// Puts the new file in the original's place, and closes in, the original:
// held open until then, its identity cannot pass to another file. Where the
// original is still open after the names have changed, it is checked once
// more against baseline, and the names change back if it was written to.
Replaced replace(int in, const FileInfo& baseline, const char*& reason);
// Drops the new file; the original stays as it is. nullptr, or, when the new
// file cannot be removed, a note that says where it is left.
const char* abandon_replace();

// Watching the input for changes that its times may not show: a file
// system's clock may tick too slowly to tell two changes apart. Starts
// noticing writes to in, and in place changes of its rights, owner,
// attributes or links too, where the system can tell (Linux). The watch
// makes the process's end wait for the system to let it go (about 14 ms
// here), so a copy to a second name is watched only where the file's times
// (info, taken of in) are whole seconds, a clock that cannot tell a write
// made in the same second.
void watch(int in, const FileInfo& info, bool in_place);
// Whether in was written to since baseline was taken (its size and time of
// last write) or since watch(), or with rights_too its rights, owner,
// attributes or links changed (its time of change).
bool changed_since(int in, const FileInfo& baseline, bool rights_too);

}  // namespace platform
