// The new file beside the file it replaces, on POSIX systems: made, named,
// exchanged and dropped. The protocols that use it are in
// src/posix/replace.cpp; its folder is looked at in src/posix/folders.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "posix/shared.h"
#include "posix/temp_file.h"
#include "signals.h"
#include "texts.h"

namespace platform {

void TempFile::set_named(bool is_named) {
  named = is_named;
  forget(slot_);
  slot_ = is_named ? remember_temp_file(dir, temp_) : -1;
}

// A new file's name that no one is likely to have chosen: ".korvan-" and six letters.
void TempFile::pick_name(unsigned attempt) {
  static const pid_t pid = getpid();
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t x = static_cast<std::uint64_t>(now.tv_nsec) ^
                    (static_cast<std::uint64_t>(pid) << 32) ^ (attempt * 0x9e3779b97f4a7c15u);
  std::memcpy(temp_, ".korvan-", 8);
  for (int i = 8; i < 14; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    temp_[i] = letters[(x >> 33) % (sizeof letters - 1)];
  }
  temp_[14] = '\0';
}

bool TempFile::split(const std::string& path, Folders* folders) {
  const std::size_t slash = path.rfind('/');
  folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return false;
  if (folders != nullptr) {
    auto& known = folders->map_->by_name;
    if (const auto found = known.find(folder); found != known.end()) {
      place = &found->second;
      dir = place->fd;
      return dir >= 0;
    }
  }
  const char* const name = folder.empty() ? "." : folder.c_str();
  dir = above_standard(open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder the caller may write but not list can still be written to.
  if (dir < 0) dir = above_standard(open(name, O_PATH | O_DIRECTORY | O_CLOEXEC));
  own_ = Folder{};
  own_.fd = dir;
  if (dir >= 0) look_at_folder(dir, name, own_);
  if (folders != nullptr && dir >= 0) {
    // Kept for the folder's other files; the Folders closes it.
    place = &folders->map_->by_name.emplace(folder, own_).first->second;
    own_ = Folder{};
  }
  return dir >= 0;
}

// In place readable and writable by its owner only until it is sealed.
// Unnamed (O_TMPFILE) so that nothing is left behind whatever ends the process.
int TempFile::make(unsigned mode) {
#ifdef O_TMPFILE
  fd = above_standard(openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (fd >= 0) return fd;
  // Other errors (no space, no right to write the folder) would only repeat below.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
#endif
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const SignalsHeld held;
    pick_name(attempt);
    fd = above_standard(openat(dir, temp_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd >= 0) {
      set_named(true);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

bool TempFile::name() {
  if (named) return true;
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    pick_name(attempt);
    // Naming a file by its descriptor needs a privilege; through /proc, none.
    bool linked = linkat(fd, "", dir, temp_, AT_EMPTY_PATH) == 0;
    if (!linked && errno != EEXIST) {
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      linked = linkat(AT_FDCWD, self.c_str(), dir, temp_, AT_SYMLINK_FOLLOW) == 0;
    }
    if (linked) {
      set_named(true);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool TempFile::exchange() {
#ifdef RENAME_EXCHANGE
  return renameat2(dir, temp_, dir, base.c_str(), RENAME_EXCHANGE) == 0;
#else
  errno = EINVAL;
  return false;
#endif
}

bool TempFile::rename_over() {
  if (renameat(dir, temp_, dir, base.c_str()) != 0) return false;
  set_named(false);
  return true;
}

bool TempFile::holds(const FileInfo& original) const {
  return names_original(dir, temp_, original);
}

bool TempFile::holds(const FileInfo& original, FileInfo& found) const {
  struct stat st {};
  if (!names_original(dir, temp_, original, st)) return false;
  fill_info(st, found);
  return true;
}

bool TempFile::stat_temp_file(struct stat& st) const {
  return fstatat(dir, temp_, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool TempFile::remove_replaced() {
  set_named(false);
  return unlinkat(dir, temp_, 0) == 0;
}

const char* TempFile::with_place(const char* reason, const char* what) {
  note_ = text::now_at(reason, what, folder + temp_);
  return note_.c_str();
}

const char* TempFile::close() {
  const int closed = ::close(fd);
  fd = -1;
  return closed == 0 ? nullptr : std::strerror(errno);
}

const char* TempFile::abandon() {
  if (!named && fd < 0 && dir < 0) return nullptr;
  const char* left = nullptr;
  if (named) {
    const SignalsHeld held;
    if (unlinkat(dir, temp_, 0) != 0 && errno != ENOENT) {
      // A folder whose flags could not be learned (FUSE) may refuse it.
      note_ = text::left_behind(folder + temp_);
      left = note_.c_str();
    }
    set_named(false);
  }
  if (fd >= 0) ::close(fd);
  if (dir >= 0 && place == &own_) ::close(dir);
  fd = -1;
  dir = -1;
  own_ = Folder{};
  place = &own_;
  return left;
}

}  // namespace platform
