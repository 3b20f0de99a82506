// A file replaced in place rather than written: the result goes to a new
// file beside the original, given the original's owner, access rights and
// attributes, flushed, and only then put in the original's place. Each
// system has its own unit (src/posix/replace.cpp, src/windows/replace.cpp),
// whose opening comment is the protocol step by step; a second name is
// replaced the same way, less the flushes (second_name.h).
#pragma once

#include <memory>

#include "files.h"
#include "flushes.h"
#include "folders.h"
#include "watch.h"

namespace platform {

// How a put of the new file in a name's place ended.
enum class Put {
  done,              // the new file is in the original's place
  elsewhere,         // the name no longer leads to the original: nothing replaced
  original_changed,  // the original changed at the last moment: nothing replaced
  failed,            // see reason
  write_through,     // a second name's replace refused: write through the name instead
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
  // error: the errno of the call that refused, or 0 where the name no longer
  // leads to the original.
  bool prepare(const char* name, const FileInfo& original, Folders* folders, bool at_name,
               int& error);
  // Makes the new file beside the prepared original, and returns where to
  // write it; -1 when it cannot be made there, the errno of the call that
  // failed in error.
  int make(int& error);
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

  // The steps of seal() and replace(), for a program that replaces many files
  // together so that their flushes run at once (where flushes_shared()):
  // seal_attributes, then start_flush for every file, and the new file
  // (temp_fd) flushed; name_temp_file (with the ending signals held by the
  // caller from here to put), flushed again if it had no name before,
  // close_temp_file, put; then the
  // folder (folder_fd) flushed once for all its files, and done. Where each
  // file is replaced whole, put() is replace() and the rest do nothing.
  void start_flush() const;
  [[nodiscard]] int temp_fd() const;
  [[nodiscard]] int folder_fd() const;
  const char* name_temp_file();
  // Whether the new file has a name already: made named (where the system
  // has no unnamed files), or named since.
  [[nodiscard]] bool temp_file_named() const;
  const char* close_temp_file();
  Put put(int& in, const FileInfo& baseline, Watch& watch, const char*& reason);
  // The folder, as prepare found it, and how its files are flushed.
  FlushScope flush_scope();
  // Whether the original had no other name, so that removing it, once
  // closed, ends the file (and with it any watch on it).
  [[nodiscard]] bool was_only_name() const;

  struct State;  // each system's own

 private:
  std::unique_ptr<State> s_;
};

}  // namespace platform
