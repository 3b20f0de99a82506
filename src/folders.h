// The folders of the files a program replaces together, each opened and
// looked at once for all of them rather than once a file.
#pragma once

#include <memory>
#include <string>

#include "files.h"

namespace platform {

// How walk_own_links followed a name.
enum class Walk {
  found,         // info is the file the name leads to
  foreign_link,  // link names a symbolic link of another user, not followed
  failed,        // errno says why
  not_walked,    // the system makes no such walk (Windows): the name is opened as given
};

// Follows name to the file it leads to, each folder opened from the one
// before and looked at without following a link, so that a name another user
// can change on the way (a link planted in a tree they may write, a folder
// swapped for one) leads nowhere the caller did not choose: a symbolic link
// is followed only where it is the caller's own, whether it is the name's
// last part or a folder on the way. The caller then opens the name and
// checks that it reached the file found.
Walk walk_own_links(const char* name, FileInfo& info, std::string& link);

// The walk and the open in one, where the name holds no symbolic link at all
// and leads to a regular file: looked at (without following a link), then
// opened for reading in one call that follows no link either, and the file
// opened checked to be the one looked at. The descriptor, info the open
// file's look; -1 in any other case (a link on the way, something else than
// a regular file, no such call, any failure), where the caller walks the
// name and opens it as walk_own_links says, to meet the same failure with
// its own reason.
int open_regular_without_links(const char* name, FileInfo& info);

// Given to InPlace::prepare (replace.h); kept until those replacements are
// done.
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

}  // namespace platform
