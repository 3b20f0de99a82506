// The run's input opened, and its baseline taken.
#include "input.h"

#include <cerrno>

#include "texts.h"

namespace korvan {

Ending Input::open(bool regular_only, bool watch_in_place, const platform::FileInfo* looked_first) {
  // Opening a FIFO lets a writer waiting on it go, and a device's open may
  // act on the device: where only regular files are taken, the name is
  // looked at first, and the file opened must be the one looked at. A name
  // that cannot be looked at is opened all the same, to be refused with its
  // open's own reason; a folder too, to be refused once it is known whether
  // it was named before. A file saved anew between the look and the open is
  // looked at again. A look just made (the walk of the name) is not made twice.
  platform::FileInfo opened;
  bool seen = false;
  for (int attempt = 0;; ++attempt) {
    platform::FileInfo looked;
    const bool first = attempt == 0 && looked_first != nullptr;
    if (first) looked = *looked_first;
    seen = regular_only && (first || platform::name_info(name, looked));
    if (seen && !looked.regular && !looked.directory) {
      return refusal_because(name, text::not_regular);
    }
    fd = platform::open_input(name);
    if (fd < 0) return refusal(name, errno);
    if (!seen) break;
    if (!platform::file_info(fd, opened)) return refusal(name, errno);
    if (platform::same_file(looked, opened)) break;
    if (attempt == 2) return refusal(name, 0);
    close();
  }
  // In place, the watch starts before the baseline is taken, so that no
  // change falls between the two.
  if (watch_in_place) watch.start(fd, baseline, true);
  // Without a watch to start, the look that checked the file opened is the baseline.
  if (seen && !watch_in_place) {
    baseline = opened;
  } else if (!platform::file_info(fd, baseline)) {
    return refusal(name, errno);
  }
  return go_on();
}

}  // namespace korvan
