// A folder of files being replaced, on POSIX systems, as opened and
// looked at once, and what the names in it lead to. Private to the POSIX
// units.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "files.h"
#include "flushes.h"
#include "folders.h"

namespace platform {

// A folder that holds files being replaced, as opened and looked at once.
struct Folder {
  int fd = -1;
  bool usable = false;  // may take new files that replace old ones
  // When not usable, why: EPERM where append-only or immutable, else faccessat's error.
  int unusable_error = 0;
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

// The folder dir, opened as name, looked at into folder.
void look_at_folder(int dir, const char* name, Folder& folder);
// How new files in folder are made durable.
Flush flush_kind(const Folder& folder);

// Follows symlinks from name to the file itself, by lstat and readlink only;
// false where it leads nowhere, with errno saying why.
bool resolve_links(std::string& name);
// Whether base in dir is the original file itself, not a link to it or
// another file; st is what was found there.
bool names_original(int dir, const std::string& base, const FileInfo& original, struct stat& st);
bool names_original(int dir, const std::string& base, const FileInfo& original);

}  // namespace platform
