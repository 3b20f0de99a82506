// The new file beside the file it replaces, on POSIX systems: made, named,
// exchanged with it and dropped again. Private to the POSIX units.
#pragma once

#include <sys/stat.h>

#include <string>

#include "files.h"
#include "folders.h"
#include "posix/folder.h"

namespace platform {

// A new file beside the file it is to replace, from split() until it takes
// that file's place or is abandoned (also when destroyed).
class TempFile {
 public:
  TempFile() = default;
  ~TempFile() { abandon(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Takes the folder and name of path, and opens the folder, or takes it from
  // folders where it is open already; false where it cannot, or the name is
  // none a file can have.
  bool split(const std::string& path, Folders* folders = nullptr);
  // Makes the new file in the folder with mode (less the umask); -1 when it
  // cannot. Unnamed where the system can, else under a fresh name.
  int make(unsigned mode);
  // Gives an unnamed new file a name in the folder, so that it can be
  // renamed; the caller holds off the ending signals. true when named already.
  bool name();
  // Swaps the new file's name and the replaced one's; false with errno
  // EINVAL where the system cannot.
  bool exchange();
  // Renames the new file over the replaced name (no exchange to be had).
  bool rename_over();
  // Whether the new file's name now leads to original: after an exchange,
  // what came out.
  [[nodiscard]] bool holds(const FileInfo& original) const;
  // The same, and found what it is then.
  bool holds(const FileInfo& original, FileInfo& found) const;
  // Removes what the new file's name holds after an exchange: the file replaced.
  bool remove_replaced();
  // The name holds a file not ours, or not ours alone: never removed.
  void disown() { set_named(false); }
  // What the new file's name holds now; false where it cannot be looked at.
  bool stat_temp_file(struct stat& st) const;
  // reason, and where a file was left: "reason; what is now path", the path
  // as the user named its folder.
  const char* with_place(const char* reason, const char* what);
  // Closes the new file; nullptr, or why it failed.
  const char* close();
  // Drops the new file. nullptr, or, when it cannot be removed, a note that
  // says where it is left.
  const char* abandon();

  int dir = -1;           // the folder
  Folder* place = &own_;  // it, as looked at
  std::string folder;     // its name, as reached from the path: "" or ending in "/"
  std::string base;       // the replaced file's name in it
  int fd = -1;            // the new file
  bool named = false;     // whether it has a name of its own yet

 private:
  Folder own_;          // the folder, where no Folders are given
  char temp_[32] = {};  // the new file's name, in dir
  int slot_ = -1;       // its record for the signal handler
  std::string note_;    // a reason or note that says where files were left

  void set_named(bool named);
  void pick_name(unsigned attempt);
};

}  // namespace platform
