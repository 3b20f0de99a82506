// Many files flushed at once: a journal commits flushes that arrive together
// in one go, so a group's files cost about as much as one, and no other
// program's unwritten data is forced out with them (as a flush of the whole
// file system would). POSIX only (src/posix/flushes.cpp).
#pragma once

#include <vector>

namespace platform {

// Flushes each of fds (fsync: its bytes, and what a power cut needs to find
// them), together where the system can (io_uring), else one after another.
// errors[i]: 0, or the error by which fds[i]'s flush failed. No signal is
// taken by anything but the calling thread.
void flush_together(const std::vector<int>& fds, std::vector<int>& errors);

}  // namespace platform
