// The watch on Linux (inotify); other POSIX systems have the input's times only.
#include <unistd.h>

#include "watch.h"
#ifdef __linux__
#include <sys/inotify.h>
#endif

#include <cerrno>
#include <string>

namespace platform {

Watch::~Watch() {
  if (fd_ >= 0) close(fd_);
}

void Watch::start(int in, const FileInfo& info, bool in_place) {
#ifdef __linux__
  const std::int64_t second = 1000000000;
  const bool whole_seconds = info.modified % second == 0 && info.changed % second == 0;
  if (!in_place && !whole_seconds) return;
  fd_ = above_standard(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (fd_ < 0) return;
  // Through /proc, the watch is on the file open as in, whatever its name now.
  const std::string self = "/proc/self/fd/" + std::to_string(in);
  if (inotify_add_watch(fd_, self.c_str(), IN_MODIFY | (in_place ? IN_ATTRIB : 0)) < 0) {
    close(fd_);
    fd_ = -1;
  }
#else
  static_cast<void>(in);
  static_cast<void>(info);
  static_cast<void>(in_place);
#endif
}

bool Watch::changed_since(int in, const FileInfo& baseline, bool rights_too) {
  // Any event at all is a change: only changes were asked for, and the watch
  // ending (IN_IGNORED) means the file is gone.
  alignas(8) char events[4096];
  while (fd_ >= 0 && !changed_) {
    const ssize_t n = read(fd_, events, sizeof events);
    if (n > 0) changed_ = true;
    if (n <= 0 && errno != EINTR) break;
  }
  FileInfo now;
  return changed_ || !file_info(in, now) || now.size != baseline.size ||
         now.modified != baseline.modified || (rights_too && now.changed != baseline.changed);
}

}  // namespace platform
