// Watching the input for changes that its times may not show: a file system's
// clock may tick too slowly to tell two changes apart. Each system has its
// own unit (watch_posix.cpp, watch_windows.cpp).
#pragma once

#include "files.h"

namespace platform {

// One run's watch on its input, from start() until it is destroyed.
class Watch {
 public:
  Watch() = default;
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Starts noticing writes to in, and in place changes of its rights, owner,
  // attributes or links too, where the system can tell (Linux). The watch
  // makes the process's end wait for the system to let it go, so a copy to a
  // second name is watched only where the file's times (info, taken of in)
  // are whole seconds, a clock that cannot tell a write made in the same second.
  void start(int in, const FileInfo& info, bool in_place);
  // Whether in was written to since baseline was taken (its size and time of
  // last write) or since start(), or with rights_too its rights, owner,
  // attributes or links changed (its time of change).
  bool changed_since(int in, const FileInfo& baseline, bool rights_too);

 private:
  int fd_ = -1;
  bool changed_ = false;  // an event has been seen
};

}  // namespace platform
