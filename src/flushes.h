// Many files flushed at once: a journal commits flushes that arrive together
// in one go, so a group's files cost about as much as one, and no other
// program's unwritten data is forced out with them (as a flush of the whole
// file system would). Each system has its own unit (src/posix/flushes.cpp,
// src/windows/flushes.cpp).
#pragma once

#include <cstdint>
#include <vector>

namespace platform {

// How the temporary files of a folder are made durable.
enum class Flush {
  each,  // each temporary file, then the folder, flushed (fsync)
  none,  // nothing to flush: the file system lives in memory (tmpfs)
};

// The folder a flush of names covers, and how its files are flushed.
struct FlushScope {
  Flush kind = Flush::each;
  std::uint64_t device = 0;
  std::uint64_t folder = 0;  // the folder's id

  bool operator==(const FlushScope&) const = default;
};

// Whether the files a program replaces together wait for shared flushes
// (POSIX), or each is replaced whole, flushes and all, as it comes (Windows,
// where the system's replace flushes its own file).
bool flushes_shared();

// Flushes each of fds (fsync: its bytes, and what a power cut needs to find
// them), together where the system can (io_uring), else one after another.
// errors[i]: 0, or the error by which fds[i]'s flush failed. No signal is
// taken by anything but the calling thread.
void flush_together(const std::vector<int>& fds, std::vector<int>& errors);

}  // namespace platform
