// Files flushed on Windows, one after another: each file is replaced whole
// as it comes, its flush in the system's replace, so none wait to share one.
#include "flushes.h"

#include <io.h>

#include <cerrno>

namespace platform {

bool flushes_shared() { return false; }

void flush_together(const std::vector<int>& fds, std::vector<int>& errors) {
  errors.assign(fds.size(), 0);
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (_commit(fds[i]) != 0) errors[i] = errno;
  }
}

}  // namespace platform
