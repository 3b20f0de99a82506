// The watch on Linux (inotify); other POSIX systems have the input's times only.
#include "watch.h"

#include <sys/stat.h>
#include <unistd.h>

#include "posix/shared.h"
#ifdef __linux__
#include <sys/inotify.h>
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace platform {

namespace {

std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
  h ^= word * 0x9e3779b97f4a7c15u;
  h = (h << 27) | (h >> 37);
  return h * 0xbf58476d1ce4e5b9u + 0x94d049bb133111ebu;
}

// Every extended attribute of the open file fd, each name followed by its
// value's length and the value, into out; false when they cannot be read.
bool read_attributes(int fd, std::string& out) {
  out.clear();
#ifdef __linux__
  std::string names;
  ssize_t size;
  // A name added between the two calls makes the second fail with ERANGE: ask again.
  do {
    size = flistxattr(fd, nullptr, 0);
    if (size <= 0) return size == 0 || errno == ENOTSUP;
    names.resize(static_cast<std::size_t>(size));
    size = flistxattr(fd, names.data(), names.size());
  } while (size < 0 && errno == ERANGE);
  if (size < 0) return false;
  names.resize(static_cast<std::size_t>(size));
  std::string value;
  for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const char* name = names.c_str() + at;
    ssize_t n;
    do {
      n = fgetxattr(fd, name, nullptr, 0);
      if (n < 0) break;
      value.resize(static_cast<std::size_t>(n));
      n = fgetxattr(fd, name, value.data(), value.size());
    } while (n < 0 && errno == ERANGE);
    // One removed meanwhile reads as absent, a change like any other.
    if (n < 0 && errno != ENODATA) return false;
    out += name;
    out += '\0';
    if (n < 0) {
      out += "-";
    } else {
      value.resize(static_cast<std::size_t>(n));
      out += std::to_string(n) + ":" + value;
    }
  }
#else
  static_cast<void>(fd);
#endif
  return true;
}

#ifdef __linux__
// One inotify instance for each thread that converts files, each run's watch
// a watch in it: a program that converts many files adds and removes a watch
// per file, and never pays for an instance's start and end more than once;
// and a thread reads the events of its own runs' watches only.
thread_local int instance = -1;
// The watches in it that runs hold now, to which each event read is given.
thread_local std::vector<Watch*> watches;
#endif

}  // namespace

void ByteHash::add(const char* p, std::size_t count) {
  std::size_t have = length_ % 8;
  length_ += count;
  if (have != 0) {
    const std::size_t take = std::min(count, 8 - have);
    std::memcpy(pending_ + have, p, take);
    p += take;
    count -= take;
    have += take;
    if (have < 8) return;
    std::uint64_t word;
    std::memcpy(&word, pending_, 8);
    state_ = mix(state_, word);
  }
  for (; count >= 8; p += 8, count -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    state_ = mix(state_, word);
  }
  std::memcpy(pending_, p, count);
}

std::uint64_t ByteHash::value() const {
  std::uint64_t word = 0;
  std::memcpy(&word, pending_, length_ % 8);
  std::uint64_t h = mix(mix(state_, word), length_);
  h ^= h >> 31;
  h *= 0x94d049bb133111ebu;
  return h ^ (h >> 29);
}

Watch::~Watch() {
#ifdef __linux__
  if (wd_ < 0) return;
  std::erase(watches, this);
  // A file open in two runs at once (one about to be passed over) has one
  // watch, shared: it stays while the other run holds it.
  if (std::none_of(watches.begin(), watches.end(),
                   [this](const Watch* w) { return w->wd_ == wd_; })) {
    inotify_rm_watch(instance, wd_);
  }
#endif
}

void Watch::ended() {
#ifdef __linux__
  if (wd_ < 0) return;
  std::erase(watches, this);
  wd_ = -1;
#endif
}

#ifdef __linux__
// Reads every event waiting, and marks the watches they are for as changed:
// any event at all is a change, as only changes were asked for, and a
// watch's end (IN_IGNORED) means the file is gone. Events lost to a full
// queue may have been anyone's.
void Watch::drain() {
  alignas(inotify_event) char events[4096];
  for (;;) {
    const ssize_t n = ::read(instance, events, sizeof events);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      inotify_event event{};
      std::memcpy(&event, events + at, sizeof event);
      at += static_cast<ssize_t>(sizeof event + event.len);
      for (Watch* w : watches) {
        if ((event.mask & IN_Q_OVERFLOW) != 0 || event.wd == w->wd_) w->changed_ = true;
      }
    }
    // A read takes every event that fits: room left for the largest one
    // means none was waiting beyond those read.
    if (static_cast<std::size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof events) return;
  }
}
#endif

void Watch::start(int in, const FileInfo& info, bool in_place) {
#ifdef __linux__
  const std::int64_t second = 1000000000;
  const bool whole_seconds = info.modified % second == 0 && info.status_changed % second == 0;
  if (!in_place && !whole_seconds) return;
  if (instance < 0) instance = above_standard(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  // Through /proc, the watch is on the file open as in, whatever its name now.
  const std::string self = "/proc/self/fd/" + std::to_string(in);
  if (instance >= 0) {
    wd_ = inotify_add_watch(instance, self.c_str(), IN_MODIFY | (in_place ? IN_ATTRIB : 0));
  }
  if (wd_ >= 0) {
    watches.push_back(this);
    return;
  }
#else
  static_cast<void>(info);
#endif
  // No watch: in place, what the new file would undo is kept to compare
  // with. A copy to a second name copies none of it, and the second read
  // that its bytes would need is not paid there.
  if (!in_place) return;
  struct stat st {};
  if (fstat(in, &st) != 0) return;
  kept_ = true;
  mode_ = st.st_mode;
  owner_ = st.st_uid;
  group_ = st.st_gid;
  attributes_read_ = read_attributes(in, attributes_);
}

void Watch::read(const char* p, std::int64_t count) {
  // Even where the clock is fine: a write that keeps the size, with its time
  // of last write set back, is seen after the move by nothing else.
  if (kept_) read_.add(p, static_cast<std::size_t>(count));
}

bool Watch::changed_since(int in, const FileInfo& baseline, bool rights_too, bool read_events) {
#ifdef __linux__
  if (wd_ >= 0 && !changed_ && read_events) drain();
#else
  static_cast<void>(read_events);
#endif
  if (changed_) return true;
  // Without a watch, the attributes first, the file's stat last: what changes
  // after its part of the look goes unseen, and the stat's part is one call.
  std::string attributes;
  if (kept_ &&
      (!attributes_read_ || !read_attributes(in, attributes) || attributes != attributes_)) {
    return true;
  }
  struct stat st {};
  FileInfo now;
  return !file_info(in, now) || now.size != baseline.size || now.modified != baseline.modified ||
         (rights_too && now.status_changed != baseline.status_changed) ||
         (kept_ && (fstat(in, &st) != 0 || st.st_mode != mode_ || st.st_uid != owner_ ||
                    st.st_gid != group_));
}

bool Watch::changed_once_moved(int in, const FileInfo& baseline, const FileInfo* looked) {
  // With a watch, the look just made at what came out is the file's: a
  // write since is the watch's to tell, read after it.
  if (looked != nullptr && wd_ >= 0) {
#ifdef __linux__
    if (!changed_) drain();
#endif
    return changed_ || looked->size != baseline.size || looked->modified != baseline.modified;
  }
  // The bytes first, as they take longest: the rest is looked at after them.
  if (kept_) {
    // Read from the start as the run did, to the size it converted.
    const std::size_t piece = std::size_t{64} << 10;
    const std::unique_ptr<char[]> buffer(new char[piece]);
    ByteHash again;
    for (std::int64_t done = 0; done < baseline.size;) {
      const auto count =
          static_cast<std::size_t>(std::min<std::int64_t>(piece, baseline.size - done));
      const ssize_t n = pread(in, buffer.get(), count, done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return true;
      again.add(buffer.get(), static_cast<std::size_t>(n));
      done += n;
    }
    if (again.value() != read_.value()) return true;
  }
  return changed_since(in, baseline, false);
}

}  // namespace platform
