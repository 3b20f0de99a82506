// The in-place replace on Linux and other POSIX systems, step by step. For
// each step: what it does, and what the file's name holds if a power cut or
// SIGKILL ends the process there (an ending signal is handled: it removes the
// new file, unless the name already holds it).
//
//  1. prepare: the name's links are followed to the file itself; its folder is
//     opened, and refused if append-only or immutable; the name there must
//     still be the original. The caller then reads the original up to its
//     first CR: one with none is left as it is, and the run ends here.
//     make: the new file is made in that folder, mode 0600: unnamed (O_TMPFILE) where the system
//     can, so that nothing is left whatever ends the process; else named .korvan-XXXXXX and
//     recorded for the signal handler.                      Cut or kill: the original; a
//                                              named new file may be left, in part.
//  2. The caller writes the converted bytes to it.
//  3. seal: the new file takes the original's owner and group, its ACL and
//     attributes, then its mode with set-id bits, and is flushed (fsync).
//  4. The caller checks the original against its baseline and watch.
//  5. replace, with the ending signals held: an unnamed new file is named
//     .korvan-XXXXXX and flushed again (btrfs can lose the bytes of a file
//     flushed only while unnamed); the new file is closed.
//                                              Kill: the original, and the
//                                              whole new file beside it.
//  6. The two names are exchanged (renameat2 RENAME_EXCHANGE): the name holds
//     the new file, .korvan-XXXXXX the original.
//                                              Kill: the converted file, and
//                                              the whole original beside it.
//  7. What came out is looked at: the original, unchanged (watch, size, time
//     of last write)? Then it is removed. If another file had taken the name,
//     or the original was written to, the names are exchanged back and the
//     new file removed.                        Kill after the removal: the
//                                              converted file alone.
//  8. The signals are let go, and the folder is flushed: only then is the
//     replace durable. Before that flush a power cut may leave the name
//     holding either file, each whole.
//
// Without the exchange (some FUSE file systems, vfat), step 6 checks that the
// name still leads to the original and renames the new file over it; a file
// moved over the name between the two is lost, the best such a system allows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#ifdef KORVAN_HAVE_LIBACL
#include <acl/libacl.h>
#include <attr/libattr.h>
#else
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "replace.h"
#include "signals.h"

namespace platform {

namespace {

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

// Whether base in dir is the original file itself, not a link to it or another file.
bool names_original(int dir, const std::string& base, const FileInfo& original) {
  struct stat st {};
  return fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_dev) == original.device &&
         static_cast<std::uint64_t>(st.st_ino) == original.id;
}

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

#ifndef KORVAN_HAVE_LIBACL
// Built without the ACL and attribute libraries: every extended attribute the
// caller can read, the ACL's included, copied as the system stores it. One the
// system will not set (such as one only the kernel writes) refuses the run.
int copy_attributes(int in, int out) {
  ssize_t size = flistxattr(in, nullptr, 0);
  if (size < 0) return errno == ENOTSUP ? 0 : -1;
  std::string names(static_cast<std::size_t>(size), '\0');
  size = flistxattr(in, names.data(), names.size());
  if (size < 0) return -1;
  names.resize(static_cast<std::size_t>(size));
  std::string value;
  for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const char* name = names.c_str() + at;
    ssize_t n = fgetxattr(in, name, nullptr, 0);
    if (n < 0) return -1;
    value.resize(static_cast<std::size_t>(n));
    n = fgetxattr(in, name, value.data(), value.size());
    if (n < 0 || fsetxattr(out, name, value.data(), static_cast<std::size_t>(n), 0) != 0) {
      return -1;
    }
  }
  // The new file took the folder's default ACL, if it has one, when it was
  // made: where the original has no ACL, neither may the new file.
  const char* const acl = "system.posix_acl_access";
  if (fgetxattr(in, acl, nullptr, 0) < 0 && errno == ENODATA && fremovexattr(out, acl) != 0 &&
      errno != ENODATA) {
    return -1;
  }
  return 0;
}
#else
// Access rights (the ACL, or the mode bits where there is none), then every
// other extended attribute the caller can read: labels, capabilities, user data.
int copy_attributes(int in, int out) {
  errno = 0;
  if (perm_copy_fd(nullptr, in, nullptr, out, nullptr) != 0 ||
      attr_copy_fd(nullptr, in, nullptr, out, nullptr, nullptr) != 0) {
    if (errno == 0) errno = EPERM;
    return -1;
  }
  return 0;
}
#endif

}  // namespace

Replacement::~Replacement() { abandon(); }

// Records whether the new file has the name temp_, for the signal handler.
void Replacement::set_named(bool named) {
  named_ = named;
  forget(slot_);
  slot_ = named ? remember_new_file(dir_, temp_) : -1;
}

// A new file's name that no one is likely to have chosen: ".korvan-" and six letters.
void Replacement::pick_temp_name(unsigned attempt) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t x = static_cast<std::uint64_t>(now.tv_nsec) ^
                    (static_cast<std::uint64_t>(getpid()) << 32) ^ (attempt * 0x9e3779b97f4a7c15u);
  std::memcpy(temp_, ".korvan-", 8);
  for (int i = 8; i < 14; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    temp_[i] = letters[(x >> 33) % (sizeof letters - 1)];
  }
  temp_[14] = '\0';
}

// Makes the new file in the original's folder, readable and writable by its
// owner only until it is sealed. Unnamed where the system can (Linux), so that
// nothing is left behind whatever ends the process; else under a fresh name.
int Replacement::make_temp() {
#ifdef O_TMPFILE
  const int fd = above_standard(openat(dir_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (fd >= 0) return fd;
  // Other errors (no space, no right to write the folder) would only repeat below.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
#endif
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const SignalsHeld held;
    pick_temp_name(attempt);
    const int fd =
        above_standard(openat(dir_, temp_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd >= 0) {
      set_named(true);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Gives an unnamed new file a name in the folder, so that it can be renamed.
// The caller holds off the ending signals.
bool Replacement::name_temp() {
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    pick_temp_name(attempt);
    // Naming a file by its descriptor needs a privilege; through /proc, none.
    bool linked = linkat(fd_, "", dir_, temp_, AT_EMPTY_PATH) == 0;
    if (!linked && errno != EEXIST) {
      const std::string self = "/proc/self/fd/" + std::to_string(fd_);
      linked = linkat(AT_FDCWD, self.c_str(), dir_, temp_, AT_SYMLINK_FOLLOW) == 0;
    }
    if (linked) {
      set_named(true);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// reason, and where a file was left by the replace: "reason; what is now path",
// the path as the user named its folder.
const char* Replacement::with_place(const char* reason, const char* what) {
  note_ = std::string(reason) + "; " + what + " is now " + folder_ + temp_;
  return note_.c_str();
}

bool Replacement::prepare(const char* new_file, const FileInfo& original) {
  abandon();
  std::string target = new_file;
  if (!original.regular || !resolve_links(target)) return -1;
  const std::size_t slash = target.rfind('/');
  folder_ = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  base_ = slash == std::string::npos ? target : target.substr(slash + 1);
  const char* const folder = folder_.empty() ? "." : folder_.c_str();
  dir_ = above_standard(open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder the caller may write but not list can still be written to.
  if (dir_ < 0) dir_ = above_standard(open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir_ < 0 || frozen(dir_) || !names_original(dir_, base_, original)) {
    abandon();
    return false;
  }
  return true;
}

int Replacement::make() {
  catch_ending_signals();
  fd_ = make_temp();
  if (fd_ < 0) abandon();
  return fd_;
}

const char* Replacement::seal(int in) const {
  struct stat st {};
  struct stat made {};
  if (fstat(in, &st) != 0 || fstat(fd_, &made) != 0) return std::strerror(errno);
  // The owner first: a change of owner clears the set-id bits and file
  // capabilities, so those are set after it. Where the owner or group cannot
  // be kept, the conversion is refused, never done with another owner. Where
  // the new file has them already, there is nothing to ask of the system
  // (some file systems cannot change an owner at all).
  // The same for the mode: a file system with fixed modes (FAT) refuses any change.
  const bool owned = made.st_uid == st.st_uid && made.st_gid == st.st_gid;
  if ((!owned && fchown(fd_, st.st_uid, st.st_gid) != 0) || copy_attributes(in, fd_) != 0 ||
      fstat(fd_, &made) != 0 ||
      ((made.st_mode & 07777) != (st.st_mode & 07777) && fchmod(fd_, st.st_mode & 07777) != 0) ||
      fsync(fd_) != 0) {
    return std::strerror(errno);
  }
  return nullptr;
}

// Swaps the names temp_ and base_ in the folder; false with errno EINVAL where
// the system cannot.
bool Replacement::exchange() {
#ifdef RENAME_EXCHANGE
  return renameat2(dir_, temp_, dir_, base_.c_str(), RENAME_EXCHANGE) == 0;
#else
  errno = EINVAL;
  return false;
#endif
}

// Puts the named new file in place of base_, if base_ is still the original.
// An exchange of the two names, then a look at what came out, leaves no
// moment in which another file moved over base_ could be lost; nor a write to
// the original made before the look.
Replaced Replacement::put_in_place(int in, const FileInfo& original, const FileInfo& baseline,
                                   Watch& watch, const char*& reason) {
  if (!exchange()) {
    if (errno == ENOENT) return Replaced::elsewhere;
    if (errno != EINVAL && errno != ENOSYS) {
      reason = std::strerror(errno);
      return Replaced::failed;
    }
    // A file system without the exchange: check, then rename.
    if (!names_original(dir_, base_, original)) return Replaced::elsewhere;
    if (renameat(dir_, temp_, dir_, base_.c_str()) != 0) {
      reason = std::strerror(errno);
      return Replaced::failed;
    }
    set_named(false);
    return Replaced::done;
  }
  // temp_ now names what was at base_.
  const bool original_out = names_original(dir_, temp_, original);
  // Its time of change is left out: moving the file to another name sets it.
  if (original_out && !watch.changed_since(in, baseline, false)) {
    set_named(false);
    if (unlinkat(dir_, temp_, 0) != 0) {
      reason = with_place(std::strerror(errno), "the original");
      return Replaced::failed;
    }
    return Replaced::done;
  }
  // Another file had taken the name, or the original was written to: it goes
  // back, and the new file goes.
  if (!exchange()) {
    set_named(false);  // temp_ holds that other file now: never remove it
    reason = with_place(std::strerror(errno),
                        original_out ? "the original" : "the file that had taken its name");
    return Replaced::failed;
  }
  return original_out ? Replaced::changed : Replaced::elsewhere;
}

Replaced Replacement::replace(int& in, const FileInfo& baseline, Watch& watch,
                              const char*& reason) {
  reason = nullptr;
  Replaced result = Replaced::failed;
  FileInfo original;
  if (!file_info(in, original)) reason = std::strerror(errno);
  {
    // From naming the new file to removing the original, the ending signals
    // wait: their handler then finds the new file named, to be removed, or
    // the work done, never the original under the new file's name.
    const SignalsHeld held;
    // A file flushed while it had no name, then named, can come back empty
    // after a power cut (btrfs): flushed again once named, it does not.
    if (reason == nullptr && !named_ && (!name_temp() || fsync(fd_) != 0)) {
      reason = std::strerror(errno);
    }
    if (close(fd_) != 0 && reason == nullptr) reason = std::strerror(errno);
    fd_ = -1;
    if (reason == nullptr) result = put_in_place(in, original, baseline, watch, reason);
  }
  // The replace is only durable once the folder is flushed too. A folder
  // opened only as a path cannot be, and says so with EBADF: nothing more to be done.
  if (result == Replaced::done && fsync(dir_) != 0 && errno != EBADF) {
    reason = std::strerror(errno);
    result = Replaced::failed;
  }
  // Otherwise the caller drops the new file, and learns whether it could.
  if (result == Replaced::done) abandon();
  close(in);
  in = -1;
  return result;
}

const char* Replacement::abandon() {
  if (!named_ && fd_ < 0 && dir_ < 0) return nullptr;
  const char* left = nullptr;
  {
    const SignalsHeld held;
    if (named_ && unlinkat(dir_, temp_, 0) != 0 && errno != ENOENT) {
      // A folder whose flags could not be learned (FUSE) may refuse it.
      note_ = std::string("new file left behind: ") + folder_ + temp_;
      left = note_.c_str();
    }
    set_named(false);
  }
  if (fd_ >= 0) close(fd_);
  if (dir_ >= 0) close(dir_);
  fd_ = -1;
  dir_ = -1;
  return left;
}

}  // namespace platform
