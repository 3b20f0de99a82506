// The input of a run: its name, the open file, the baseline of later checks
// and the watch on it.
#pragma once

#include "files.h"
#include "outcome.h"
#include "watch.h"

namespace korvan {

struct Input {
  const char* name = nullptr;
  int fd = -1;
  platform::FileInfo baseline;  // the input as first read
  platform::Watch watch;

  explicit Input(const char* name_) : name(name_) {}
  ~Input() { close(); }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  // Opens the file and takes its baseline; refused where it cannot, or,
  // with regular_only, where the name leads to no regular file, then never
  // opened. watch_in_place: the watch of a file converted in place starts.
  // looked: what a look at the name just found (a walk of it), which then
  // serves as the first look.
  Ending open(bool regular_only, bool watch_in_place, const platform::FileInfo* looked = nullptr);
  // Whether it was written to, or its rights, owner or attributes changed,
  // since the baseline: a torn copy, or a change the new file would undo.
  // read_events: as Watch::changed_since's.
  bool changed_since_read(bool read_events = true) {
    return watch.changed_since(fd, baseline, true, read_events);
  }
  void close() {
    if (fd >= 0) platform::close_file(fd);
    fd = -1;
  }
};

}  // namespace korvan
