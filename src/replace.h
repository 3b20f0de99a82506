// Converting in place: the result is written to a new file beside the
// original, given the original's owner, access rights and attributes,
// flushed, and only then put in the original's place. A second name is
// replaced the same way, less the flushes: the input survives there. Each system has its
// own unit (replace_posix.cpp, replace_windows.cpp), whose opening comment
// is the protocol step by step.
#pragma once

#include <string>
#include <unordered_map>

#include "files.h"
#include "watch.h"

namespace platform {

enum class Replaced {
  done,           // the new file is in the original's place, durably
  elsewhere,      // new_file no longer leads to the original: nothing replaced
  changed,        // the original changed at the last moment: nothing replaced
  failed,         // see reason
  write_through,  // a second name's replace refused: write through the name instead
};

// How a second name is to be written.
enum class Begun {
  ready,          // a new file, to take the name's place once complete
  write_through,  // the name itself: Replacement::open_found
  is_input,       // the name leads to the input now: nothing to be done
};

class Folders;

#ifndef _WIN32
// How the new files of a folder are made durable.
enum class Flush {
  each,         // each new file, then the folder, flushed on its own
  file_system,  // one flush of the whole file system serves them all (syncfs)
  none,         // nothing to flush: the file system lives in memory (tmpfs)
};

// A folder that holds files being replaced, as opened and looked at once.
struct Folder {
  int fd = -1;
  bool usable = false;  // may take new files that replace old ones
  FileInfo info;
  unsigned mode = 0;
  std::uint64_t owner = 0;
  std::uint64_t group = 0;
  bool inherits = true;       // a new file may take an ACL from the folder's default one
  Flush flush = Flush::each;  // once flush_known
  bool flush_known = false;
};

// The folders of the files a program replaces together, each opened and
// looked at once for all of them rather than once a file. Given to
// Replacement::prepare; kept until those replacements are done.
class Folders {
 public:
  Folders() = default;
  ~Folders() { clear(); }
  Folders(const Folders&) = delete;
  Folders& operator=(const Folders&) = delete;
  // Closes every folder.
  void clear();

 private:
  friend class Replacement;
  std::unordered_map<std::string, Folder> by_name_;  // by the name the files reach them by
};
#endif

// One file's replacement, from begin() until it is done or abandoned. Many
// can be in flight at once; each holds its own folder, names and descriptors.
// Destroyed unfinished, it is abandoned.
class Replacement {
 public:
  Replacement() = default;
  ~Replacement();
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  // Checks that new_file still leads to the original and that a new file
  // could take its place there; false when not (refused like an output that
  // cannot be opened). new_file is looked up, never opened for writing.
  // Nothing is made yet: a file that needs no change is left as it is.
  // With folders, the folder is taken from there, opened and looked at once
  // for every file in it. at_name: new_file is known to be no link, so its
  // links need not be followed.
  bool prepare(const char* new_file, const FileInfo& original, Folders* folders = nullptr,
               bool at_name = false);
  // Makes the new file beside the prepared original, and returns where to
  // write it; -1 when it cannot be made there.
  int make();
  // Gives the new file the owner, group, access rights and attributes of the
  // original (open as in) and flushes it. nullptr, or why not.
  [[nodiscard]] const char* seal(int in) const;
  // Puts the new file in the original's place, then closes in, the original,
  // and sets it to -1: held open until then, its identity cannot pass to
  // another file. Where the original is still open after the names have
  // changed, it is checked once more against baseline and watch, and the
  // names change back if it was written to.
  Replaced replace(int& in, const FileInfo& baseline, Watch& watch, const char*& reason);
  // For a second name: starts a new file that takes new_file's place once
  // complete, where new_file is a regular file with no other hard links, or
  // does not exist yet; fd is where to write it. write_through where a
  // replace is not the right tool: other links (which a write updates too),
  // a file in a sticky folder that belongs to neither the caller nor the
  // folder's owner (renaming over it would bypass what the system refuses to
  // an open), a dangling link, not a regular file, or a step refused.
  Begun begin_output(const char* new_file, const FileInfo& input, int& fd);
  // Opens new_file for writing through it, created where missing: the file
  // begin_output found, never the name walked again where the system can
  // reopen what it found. -1 on failure.
  int open_found(const char* new_file);
  // Puts the complete new file in new_file's place: the old output's owner,
  // group, mode, ACL and attributes kept, less what belongs to its old bytes
  // (set-id bits a write would clear, file capabilities, content signatures).
  // elsewhere when another file took the name meanwhile (left as it is).
  Replaced replace_output(const char*& reason);
#ifndef _WIN32
  // The steps of seal() and replace(), for a program that replaces many files
  // together so that their flushes are shared: seal_attributes, then
  // start_flush for every file, flush each; name_new_file (with the ending
  // signals held by the caller from here to put), flush each again,
  // close_new_file, put; then flush_folder once per folder, and done.
  [[nodiscard]] const char* seal_attributes(int in) const;
  void start_flush() const;
  [[nodiscard]] const char* flush() const;
  const char* name_new_file();
  const char* close_new_file();
  Replaced put(int& in, const FileInfo& baseline, Watch& watch, const char*& reason);
  [[nodiscard]] const char* flush_folder() const;
  // The folder, as looked at by prepare: which it is and how its files are
  // flushed. With Flush::file_system, flush_file_system() flushes this new
  // file and its folder as well as their own flushes would, and reports a
  // failed write: one call serves every file on the same file system.
  const Folder& folder();
  [[nodiscard]] const char* flush_file_system() const;
  // Whether the original had no other name, so that removing it, once
  // closed, ends the file (and with it any watch on it).
  [[nodiscard]] bool was_only_name() const { return links_ == 1; }
#endif
  // Drops the new file; the original stays as it is. nullptr, or, when the
  // new file cannot be removed, a note that says where it is left.
  const char* abandon();

 private:
#ifdef _WIN32
  int fd_ = -1;
  std::wstring temp_;    // the new file
  std::wstring target_;  // the file it replaces, links resolved
  FileInfo original_;    // what target_ must still be
  std::string note_;     // a reason that says where files were left
  int slot_ = -1;        // the new file's record for the console event handler
  bool marked_ = false;  // whether it is marked for deletion, to go when its handle closes
  // A second name: whether a file was found there (original_, to be replaced
  // or written through), or none, so that the new file is only named.
  bool found_ = false;
  bool creating_ = false;

  const char* move_over();
  const char* recover(unsigned long error, const std::wstring& backup, const char* original);
  const char* put_in_place();
  Replaced put_output(const char*& reason);
#else
  int dir_ = -1;  // the folder that holds the original
  Folder own_;    // it, where no Folders are given
  Folder* place_ = &own_;
  std::string folder_;  // its name, as reached from new_file: "" or ending in "/"
  std::string base_;    // the original's name in it
  int fd_ = -1;         // the new file
  bool named_ = false;  // whether the new file has a name of its own yet
  char temp_[32] = {};  // that name, in dir_
  int slot_ = -1;       // its record for the signal handler
  std::string note_;    // a reason or note that says where files were left
  // A second name: what the name led to, looked at only (O_PATH), whether
  // there was a file at all, and the mode the new file takes.
  int found_ = -1;
  FileInfo found_info_;
  bool creating_ = false;
  unsigned mode_ = 0;
  // In place: the original's owner, group, mode and links, as prepare found
  // them; a later change is seen by the caller's checks.
  std::uint64_t owner_ = 0;
  std::uint64_t group_ = 0;
  unsigned links_ = 0;
  unsigned create_mode_ = 0600;

  void set_named(bool named);
  void pick_temp_name(unsigned attempt);
  int make_temp(unsigned mode);
  bool name_temp();
  bool exchange();
  bool split(const std::string& path, Folders* folders = nullptr);
  Replaced put_output(const char*& reason);
  const char* with_place(const char* reason, const char* what);
  Replaced put_in_place(int in, const FileInfo& original, const FileInfo& baseline, Watch& watch,
                        const char*& reason);
#endif
};

}  // namespace platform
