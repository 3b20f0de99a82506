// The folders of the files a program replaces together, each opened and
// looked at once for all of them rather than once a file.
#pragma once

#include <memory>

namespace platform {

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
