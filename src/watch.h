// Watching the input for changes that its times may not show: a file system's
// clock may tick too slowly to tell two changes apart. Each system has its
// own unit (src/posix/watch.cpp, src/windows/watch.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "files.h"

namespace platform {

// A fast 64-bit hash of a stream of bytes, the same however the stream is
// cut into pieces: not proof against an adversary, only against chance.
class ByteHash {
 public:
  void add(const char* p, std::size_t count);
  [[nodiscard]] std::uint64_t value() const;

 private:
  std::uint64_t state_ = 0x243f6a8885a308d3;
  std::uint64_t length_ = 0;
  unsigned char pending_[8] = {};  // the bytes short of a whole word
};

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
  // In place, where no watch can be had (the user's inotify instances or
  // watches used up, no /proc), the file's rights, owner and attributes are
  // kept as they are now, before the baseline is taken, to be compared
  // directly later, and its bytes are hashed as they are read.
  void start(int in, const FileInfo& info, bool in_place);
  // Each block of in as the run reads it, in order.
  void read(const char* p, std::int64_t count);
  // Whether in was written to since baseline was taken (its size and time of
  // last write) or since start(), or with rights_too its rights, owner,
  // attributes or links changed (its time of change). Without a watch, in
  // place, its rights, owner and attributes are compared too.
  // read_events: false where the events waiting were read moments ago, by
  // a later look that this one only anticipates.
  bool changed_since(int in, const FileInfo& baseline, bool rights_too, bool read_events = true);
  // The last look, once in has been moved to another name, which sets its
  // time of change: as changed_since without rights_too, and without a watch
  // its bytes are read again and compared with what was converted.
  // looked: what came out, just looked at by its new name, where that look
  // serves as the original's (in's) own.
  bool changed_once_moved(int in, const FileInfo& baseline, const FileInfo* looked = nullptr);
  // Whether the system watches in for this run.
  [[nodiscard]] bool watching() const { return wd_ >= 0; }
  // The file watched is gone, its last name removed and closed: the system
  // ends its watch itself, and nothing more is asked of it.
  void ended();

 private:
  int wd_ = -1;           // the watch, in the process's one inotify instance
  bool changed_ = false;  // an event has been seen

  static void drain();
  // Without a watch, in place: what in was at start(), and the hash of what was read.
  bool kept_ = false;
  std::uint64_t mode_ = 0;
  std::uint64_t owner_ = 0;
  std::uint64_t group_ = 0;
  bool attributes_read_ = false;
  std::string attributes_;  // each name, then its value's length and value
  ByteHash read_;           // of the bytes read
};

}  // namespace platform
