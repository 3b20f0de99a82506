// What the POSIX replaces share: the folder of the file replaced, looked at
// once, and the new file made beside it, named, exchanged with it and
// dropped again. Private to the POSIX units.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "replace.h"

namespace platform {

// A folder that holds files being replaced, as opened and looked at once.
struct Folder {
  int fd = -1;
  bool usable = false;  // may take new files that replace old ones
  int refusal = 0;      // when not usable: why (EPERM append-only or immutable, else faccessat's)
  FileInfo info;
  unsigned mode = 0;
  std::uint64_t owner = 0;
  std::uint64_t group = 0;
  bool inherits = true;       // a new file may take an ACL from the folder's default one
  Flush flush = Flush::each;  // once flush_known
  bool flush_known = false;
};

struct Folders::Map {
  std::unordered_map<std::string, Folder> by_name;  // by the name the files reach them by
};

// A new file beside the file it is to replace, from split() until it takes
// that file's place or is abandoned (also when destroyed).
class NewFile {
 public:
  NewFile() = default;
  ~NewFile() { abandon(); }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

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
  // Removes what the new file's name holds after an exchange: the file replaced.
  bool remove_replaced();
  // The name holds a file not ours, or not ours alone: never removed.
  void disown() { set_named(false); }
  // What the new file's name holds now; false where it cannot be looked at.
  bool stat_new_file(struct stat& st) const;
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

// Follows symlinks from name to the file itself, by lstat and readlink only;
// false where it leads nowhere.
bool resolve_links(std::string& name);
// Whether base in dir is the original file itself, not a link to it or
// another file; st is what was found there.
bool names_original(int dir, const std::string& base, const FileInfo& original, struct stat& st);
bool names_original(int dir, const std::string& base, const FileInfo& original);
// How new files in folder are made durable.
Flush flush_kind(const Folder& folder);

// Copies the access rights (the ACL, or none beyond the mode) and every other
// extended attribute the caller can read from in to out; with for_output,
// less those that belong to the old bytes. inherited: out may have taken an
// ACL from its folder's default one, to be dropped where in has none.
// mode_touched: out's mode may have changed. -1, errno set, on failure.
int copy_attributes(int in, int out, bool for_output, bool inherited, bool& mode_touched);
// Whether a write into a file keeps its set-user-ID and set-group-ID bits:
// only for a caller with CAP_FSETID.
bool keeps_set_id();

}  // namespace platform
