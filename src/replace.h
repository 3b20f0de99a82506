// Where a file is replaced rather than written: the result goes to a new file
// beside the original, given the original's owner, access rights and
// attributes, and only then put in the original's place; in place it is
// flushed first. A second name is replaced the same way, less the flushes:
// the input survives there. Each system has its own units (src/posix/replace.cpp
// and src/posix/temp_file.cpp, src/windows/replace.cpp), whose opening comments are
// the protocol step by step.
#pragma once

#include <cstdint>
#include <memory>

#include "files.h"
#include "watch.h"

namespace platform {

// How a put of the new file in a name's place ended.
enum class Put {
  done,           // the new file is in the original's place
  elsewhere,      // the name no longer leads to the original: nothing replaced
  changed,        // the original changed at the last moment: nothing replaced
  failed,         // see reason
  write_through,  // a second name's replace refused: write through the name instead
};

// How a second name is to be written.
enum class Begun {
  ready,          // a new file, to take the name's place once complete
  write_through,  // the name itself: SecondName::open_found
  is_input,       // the name leads to the input now: nothing to be done
};

// How the new files of a folder are made durable.
enum class Flush {
  each,  // each new file, then the folder, flushed (fsync)
  none,  // nothing to flush: the file system lives in memory (tmpfs)
};

// The folder a flush of names covers, and how its files are flushed.
struct FlushScope {
  Flush kind = Flush::each;
  std::uint64_t device = 0;
  std::uint64_t folder = 0;  // the folder's id

  bool operator==(const FlushScope&) const = default;
};

// The folders of the files a program replaces together, each opened and
// looked at once for all of them rather than once a file. Given to
// InPlace::prepare; kept until those replacements are done.
class Folders {
 public:
  Folders();
  ~Folders();
  Folders(const Folders&) = delete;
  Folders& operator=(const Folders&) = delete;
  // Closes every folder.
  void clear();

  struct Map;  // each system's own
  std::unique_ptr<Map> map_;
};

// One file's replacement in place, from prepare() until it is done or
// abandoned. Many can be in flight at once; each holds its own folder, names
// and descriptors. Destroyed unfinished, it is abandoned.
class InPlace {
 public:
  InPlace();
  ~InPlace();
  InPlace(const InPlace&) = delete;
  InPlace& operator=(const InPlace&) = delete;

  // Checks that name still leads to the original and that a new file could
  // take its place there; false when not (refused like an output that cannot
  // be opened). name is looked up, never opened for writing. Nothing is made
  // yet: a file that needs no change is left as it is. With folders, the
  // folder is taken from there, opened and looked at once for every file in
  // it. at_name: name is known to be no link, so its links need not be followed.
  bool prepare(const char* name, const FileInfo& original, Folders* folders, bool at_name);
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
  Put replace(int& in, const FileInfo& baseline, Watch& watch, const char*& reason);
  // Drops the new file; the original stays as it is. nullptr, or, when the
  // new file cannot be removed, a note that says where it is left.
  const char* abandon();
  // seal() less the flush: the first of the steps below.
  [[nodiscard]] const char* seal_attributes(int in) const;

#ifndef _WIN32
  // The steps of seal() and replace(), for a program that replaces many files
  // together so that their flushes run at once: seal_attributes, then
  // start_flush for every file, and the new file (new_file_fd) flushed;
  // name_new_file (with the ending signals held by the caller from here to
  // put), flushed again, close_new_file, put; then the folder (folder_fd)
  // flushed once for all its files, and done.
  void start_flush() const;
  [[nodiscard]] int new_file_fd() const;
  [[nodiscard]] int folder_fd() const;
  const char* name_new_file();
  const char* close_new_file();
  Put put(int& in, const FileInfo& baseline, Watch& watch, const char*& reason);
  // The folder, as prepare found it, and how its files are flushed.
  FlushScope flush_scope();
  // Whether the original had no other name, so that removing it, once
  // closed, ends the file (and with it any watch on it).
  [[nodiscard]] bool was_only_name() const;
#endif

  struct State;  // each system's own

 private:
  std::unique_ptr<State> s_;
};

// A second name's replacement: a new file that takes the name's place once
// complete, or the word to write through the name instead.
class SecondName {
 public:
  SecondName();
  ~SecondName();
  SecondName(const SecondName&) = delete;
  SecondName& operator=(const SecondName&) = delete;

  // Starts a new file that takes name's place once complete, where name is a
  // regular file with no other hard links, or does not exist yet; fd is
  // where to write it. write_through where a replace is not the right tool:
  // other links (which a write updates too), a file in a sticky folder that
  // belongs to neither the caller nor the folder's owner (renaming over it
  // would bypass what the system refuses to an open), a dangling link, not a
  // regular file, or a step refused.
  Begun begin(const char* name, const FileInfo& input, int& fd);
  // Opens name for writing through it, created where missing: the file
  // begin found, never the name walked again where the system can reopen
  // what it found. -1 on failure.
  int open_found(const char* name);
  // Puts the complete new file in name's place: the old output's owner,
  // group, mode, ACL and attributes kept, less what belongs to its old bytes
  // (set-id bits a write would clear, file capabilities, content signatures).
  // elsewhere when another file took the name meanwhile (left as it is).
  Put replace(const char*& reason);
  // Drops the new file, as InPlace::abandon.
  const char* abandon();

  struct State;  // each system's own

 private:
  std::unique_ptr<State> s_;
};

}  // namespace platform
