// The system's plain file calls, as the conversion run uses them. Each system
// has its own unit (src/posix/files.cpp, src/windows/files.cpp), chosen by
// the build; the replace, the watch and the signals have units of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// What the run needs to know of an open file.
struct FileInfo {
  std::uint64_t device = 0;  // device and id together say which file it is,
  std::uint64_t id = 0;      // whatever name reached it
  bool regular = false;
  bool directory = false;
  bool link = false;        // a symbolic link, looked at itself (name_entry)
  std::uint64_t links = 0;  // hard links
  std::int64_t size = 0;
  std::int64_t modified = 0;        // last change of the bytes, in the system's own units
  std::int64_t status_changed = 0;  // last change of the bytes, rights, owner or attributes
};

inline bool same_file(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.id == b.id;
}

// Every name below is as the arguments hold it: on Windows UTF-8, which holds
// any name whole, and goes to the system's wide calls as UTF-16.

// Opens name for reading bytes as they are. -1 on failure.
int open_input(const char* name);
// Opens name for writing, creating it when missing, but does not empty it:
// only the file actually opened tells whether it is the input. Never used on
// the input's own name: in place, the name is only looked at. -1 on failure.
// (SecondName::open_found opens a second name through what it found.)
int open_output(const char* name);
// Whether the caller may write the file that name leads to, asked without
// opening it: a converted file takes its place only where it could be written.
bool may_write(const char* name);
bool file_info(int fd, FileInfo& info);
// What name leads to now, links followed. false when it leads nowhere.
bool name_info(const char* name, FileInfo& info);
// What name itself is now: a link is not followed where the system tells
// links apart (POSIX); elsewhere as name_info.
bool name_entry(const char* name, FileInfo& info);
std::int64_t seek(int fd, std::int64_t offset, int whence);
// Cuts an output (info, taken of fd) to length bytes, whatever size the
// system says it has: a regular file; others have no length.
bool cut(int fd, const FileInfo& info, std::int64_t length);
// Reads and writes at most count bytes, as read() and write() do.
std::int64_t read_some(int fd, char* to, std::int64_t count);
std::int64_t write_some(int fd, const char* from, std::int64_t count);
// Reads at most count bytes of fd from offset, leaving its position as it is.
std::int64_t read_some_at(int fd, char* to, std::int64_t count, std::int64_t offset);
// Copies up to count bytes of in from offset to out's position, within the
// system where it can (no trip through the process), leaving in's position as
// it is; the count copied, 0 at the input's end, or -1 where the caller must
// read and write instead.
std::int64_t copy_some(int in, std::int64_t offset, int out, std::int64_t count);
int close_file(int fd);
// The text of the last failed call above, for "name: reason" messages.
const char* last_error();

// What name leads to, its folder's links and its own followed, as one text
// for every spelling of one file (on Windows its final path: letter case,
// short names, \\?\ and links resolved). Two hard links stay two names.
// Empty when name leads nowhere.
std::string file_key(const char* name);
// Whether two names of one file are told apart by file_key before the file
// is opened (Windows), rather than by the open file's identity.
bool files_known_by_name();
// How many descriptors the process may hold open at once.
std::uint64_t open_file_limit();
// What every program of the tool does first: a write to a pipe whose reader
// has gone, or past a file-size limit, is reported like any failed write,
// not the end of the process; on Windows, messages shown as UTF-8.
void start_program();

}  // namespace platform
