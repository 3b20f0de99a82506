// The new file beside the file it replaces, on POSIX systems: the folder
// looked at, the new file made, named, exchanged and dropped. The protocols
// that use them are in src/posix/replace.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#endif
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "posix/temp_file.h"
#include "signals.h"

namespace platform {

// Follows symlinks from name to the file itself, by lstat and readlink only, so
// the result is the file's own name relative to where name starts: a magic
// /proc link's text names no file of ours, and is caught by the identity check
// of the caller, and a path that is long only once resolved still works.
bool resolve_links(std::string& name) {
  // As many links as the system follows in one name (40), then the file.
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st {};
    if (lstat(name.c_str(), &st) != 0) return false;
    if (!S_ISLNK(st.st_mode)) return true;
    std::string text(static_cast<std::size_t>(st.st_size) + 256, '\0');
    const ssize_t n = readlink(name.c_str(), text.data(), text.size());
    if (n < 0 || static_cast<std::size_t>(n) >= text.size()) return false;
    text.resize(static_cast<std::size_t>(n));
    if (text.empty()) return false;
    if (text[0] == '/') {
      name = text;
    } else {
      // Relative to the link's own folder.
      const std::size_t slash = name.rfind('/');
      name.resize(slash == std::string::npos ? 0 : slash + 1);
      name += text;
    }
  }
  return false;
}

// Whether base in dir is the original file itself, not a link to it or
// another file; st is what was found there.
bool names_original(int dir, const std::string& base, const FileInfo& original, struct stat& st) {
  return fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_dev) == original.device &&
         static_cast<std::uint64_t>(st.st_ino) == original.id;
}

bool names_original(int dir, const std::string& base, const FileInfo& original) {
  struct stat st {};
  return names_original(dir, base, original, st);
}

namespace {

// Whether names in the folder can be added but not replaced or removed
// (append-only), or not changed at all (immutable): a new file made there
// could never take the original's place, nor be removed again. statx tells
// without any right to read the folder, and on a folder opened as a path
// only; the flags themselves are the answer where statx does not know them.
bool frozen(int dir) {
#ifdef STATX_ATTR_APPEND
  struct statx stx {};
  const auto attributes = std::uint64_t{STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE};
  if (statx(dir, "", AT_EMPTY_PATH, 0, &stx) == 0 &&
      (stx.stx_attributes_mask & attributes) == attributes) {
    return (stx.stx_attributes & attributes) != 0;
  }
#endif
#ifdef FS_IOC_GETFLAGS
  int flags = 0;
  return ioctl(dir, FS_IOC_GETFLAGS, &flags) == 0 &&
         (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
#else
  static_cast<void>(dir);
  return false;
#endif
}

// The folder dir, opened as name: which it is, its mode and group, whether it
// can take new files that replace old ones (not append-only or immutable,
// and writable by the caller), and whether a new file made there takes an
// ACL from the folder's default one.
void look_at_folder(int dir, const char* name, Folder& folder) {
  folder.fd = dir;
  struct stat st {};
  if (fstat(dir, &st) != 0) {
    folder.refusal = errno;
    return;
  }
  folder.info.device = static_cast<std::uint64_t>(st.st_dev);
  folder.info.id = static_cast<std::uint64_t>(st.st_ino);
  folder.info.directory = true;
  folder.mode = st.st_mode;
  folder.owner = st.st_uid;
  folder.group = st.st_gid;
  // A folder the caller may not write could take no new file: refused before
  // the file is read, so that a file with no CR is refused there too.
  const bool flagged = frozen(dir);
  folder.usable = !flagged && faccessat(AT_FDCWD, name, W_OK | X_OK, AT_EACCESS) == 0;
  // Kept, as the look at the ACL below sets errno anew.
  folder.refusal = folder.usable ? 0 : flagged ? EPERM : errno;
  // A folder opened only as a path, or one whose attributes cannot be read,
  // may have a default ACL for all we know.
  folder.inherits = fgetxattr(dir, "system.posix_acl_default", nullptr, 0) >= 0 ||
                    (errno != ENODATA && errno != ENOTSUP && errno != ENOSYS);
}

}  // namespace

// How new files in folder are made durable: each new file flushed, then the
// folder; or nothing, on a file system in memory, which has no disk.
Flush flush_kind(const Folder& folder) {
#ifdef __linux__
  struct statfs fs {};
  if (fstatfs(folder.fd, &fs) != 0) return Flush::each;
  const auto type = static_cast<unsigned long>(fs.f_type);
  if (type == 0x01021994 /* tmpfs */ || type == 0x858458F6 /* ramfs */) return Flush::none;
#else
  static_cast<void>(folder);
#endif
  return Flush::each;
}

Folders::Folders() : map_(std::make_unique<Map>()) {}

Folders::~Folders() { clear(); }

// NOLINTNEXTLINE(readability-make-member-function-const): it closes and forgets them
void Folders::clear() {
  for (auto& [name, folder] : map_->by_name) {
    if (folder.fd >= 0) close(folder.fd);
  }
  map_->by_name.clear();
}

void NewFile::set_named(bool is_named) {
  named = is_named;
  forget(slot_);
  slot_ = is_named ? remember_new_file(dir, temp_) : -1;
}

// A new file's name that no one is likely to have chosen: ".korvan-" and six letters.
void NewFile::pick_name(unsigned attempt) {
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

bool NewFile::split(const std::string& path, Folders* folders) {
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
int NewFile::make(unsigned mode) {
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

bool NewFile::name() {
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

bool NewFile::exchange() {
#ifdef RENAME_EXCHANGE
  return renameat2(dir, temp_, dir, base.c_str(), RENAME_EXCHANGE) == 0;
#else
  errno = EINVAL;
  return false;
#endif
}

bool NewFile::rename_over() {
  if (renameat(dir, temp_, dir, base.c_str()) != 0) return false;
  set_named(false);
  return true;
}

bool NewFile::holds(const FileInfo& original) const { return names_original(dir, temp_, original); }

bool NewFile::stat_new_file(struct stat& st) const {
  return fstatat(dir, temp_, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool NewFile::remove_replaced() {
  set_named(false);
  return unlinkat(dir, temp_, 0) == 0;
}

const char* NewFile::with_place(const char* reason, const char* what) {
  note_ = std::string(reason) + "; " + what + " is now " + folder + temp_;
  return note_.c_str();
}

const char* NewFile::close() {
  const int closed = ::close(fd);
  fd = -1;
  return closed == 0 ? nullptr : std::strerror(errno);
}

const char* NewFile::abandon() {
  if (!named && fd < 0 && dir < 0) return nullptr;
  const char* left = nullptr;
  if (named) {
    const SignalsHeld held;
    if (unlinkat(dir, temp_, 0) != 0 && errno != ENOENT) {
      // A folder whose flags could not be learned (FUSE) may refuse it.
      note_ = std::string("new file left behind: ") + folder + temp_;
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
