// The in-place replace on Linux and other POSIX systems, step by step. For
// each step: what it does, and what the file's name holds if a power cut or
// SIGKILL ends the process there (an ending signal is handled: it removes the
// new file, unless the name already holds it).
//
//  1. prepare: the name's links are followed to the file itself; its folder is
//     opened (once for all the files of a group that share it), and refused
//     if append-only or immutable; the name there must still be the
//     original. The caller then reads the original up to its first CR: one
//     with none is left as it is, and the run ends here.
//     make: the new file is made in that folder, mode 0600 (or the
//     original's, less set-id bits, where it gets the original's owner and
//     group at once): unnamed (O_TMPFILE) where the system can, so that
//     nothing is left whatever ends the process; else named .korvan-XXXXXX
//     and recorded for the signal handler.      Cut or kill: the original; a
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
//     of last write; with no watch, its rights, owner, attributes and bytes
//     too)? Then it is removed. If another file had taken the name,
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
//
// A group of files (Batch, src/convert.cpp) takes steps 1 to 3 file by file,
// less the flush, then each later step for every file of the group before
// the next: its flushes are shared, one syncfs per file system where that is
// as good (Flush::file_system). A file system in memory (tmpfs, ramfs) has
// no disk to flush to: a group there makes no flush at all.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/vfs.h>
#endif
#include <sys/xattr.h>
#ifdef KORVAN_HAVE_LIBACL
#include <acl/libacl.h>
#include <attr/libattr.h>
#endif

#include <cerrno>
#include <cstdio>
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
  if (fstat(dir, &st) != 0) return;
  folder.info.device = static_cast<std::uint64_t>(st.st_dev);
  folder.info.id = static_cast<std::uint64_t>(st.st_ino);
  folder.info.directory = true;
  folder.mode = st.st_mode;
  folder.owner = st.st_uid;
  folder.group = st.st_gid;
  // A folder the caller may not write could take no new file: refused before
  // the file is read, so that a file with no CR is refused there too.
  folder.usable = !frozen(dir) && faccessat(AT_FDCWD, name, W_OK | X_OK, AT_EACCESS) == 0;
  // A folder opened only as a path, or one whose attributes cannot be read,
  // may have a default ACL for all we know.
  folder.inherits = fgetxattr(dir, "system.posix_acl_default", nullptr, 0) >= 0 ||
                    (errno != ENODATA && errno != ENOTSUP && errno != ENOSYS);
}

// How new files in folder are made durable: one flush of the whole file system
// where that does what the flushes of each new file and folder would, on a
// local disk's file system, and Linux 5.8 or later, whose syncfs reports a
// write that failed since the file was opened (before, it reported none).
// FUSE and network file systems may flush nothing that way, so they are
// flushed file by file. A file system in memory has nothing to flush.
Flush flush_kind(const Folder& folder) {
#ifdef __linux__
  static const bool recent = [] {
    utsname system{};
    int major = 0;
    int minor = 0;
    return uname(&system) == 0 && std::sscanf(system.release, "%d.%d", &major, &minor) == 2 &&
           (major > 5 || (major == 5 && minor >= 8));
  }();
  struct statfs fs {};
  // A folder opened only as a path cannot be flushed by syncfs either.
  const int flags = fcntl(folder.fd, F_GETFL);
  if (flags < 0 || (flags & O_PATH) != 0 || fstatfs(folder.fd, &fs) != 0) return Flush::each;
  const auto type = static_cast<unsigned long>(fs.f_type);
  if (type == 0x01021994 /* tmpfs */ || type == 0x858458F6 /* ramfs */) return Flush::none;
  if (recent && (type == 0xEF53 /* ext2, 3, 4 */ || type == 0x58465342 /* xfs */ ||
                 type == 0x9123683E /* btrfs */ || type == 0xF2F52010 /* f2fs */)) {
    return Flush::file_system;
  }
#else
  static_cast<void>(folder);
#endif
  return Flush::each;
}

// Attributes that belong to a file's bytes, not to the file: a capability,
// which any write clears, and the signatures of its content. A second name's
// new file does not take them from the file it replaces.
bool content_bound(const char* name) {
  return std::strcmp(name, "security.capability") == 0 || std::strcmp(name, "security.ima") == 0 ||
         std::strcmp(name, "security.evm") == 0;
}

// Where the original has no ACL beyond its mode: drops an ACL the new file
// out took from its folder's default one when it was made (inherited: the
// folder may have one), which may change its mode too.
int drop_inherited_acl(int out, bool inherited, bool& mode_touched) {
  if (!inherited) return 0;
  mode_touched = true;
  return fremovexattr(out, "system.posix_acl_access") == 0 || errno == ENODATA ||
                 errno == ENOTSUP || errno == ENOSYS
             ? 0
             : -1;
}

#ifndef KORVAN_HAVE_LIBACL
// Built without the ACL and attribute libraries: every extended attribute the
// caller can read, the ACL's included, copied as the system stores it. One the
// system will not set (such as one only the kernel writes) refuses the run.
// With for_output, less those that belong to the old bytes.
int copy_attributes(int in, int out, bool for_output, bool inherited, bool& mode_touched) {
  mode_touched = false;
  ssize_t size = flistxattr(in, nullptr, 0);
  if (size < 0) return errno == ENOTSUP ? 0 : -1;
  if (size == 0) return drop_inherited_acl(out, inherited, mode_touched);
  std::string names(static_cast<std::size_t>(size), '\0');
  size = flistxattr(in, names.data(), names.size());
  if (size < 0) return -1;
  names.resize(static_cast<std::size_t>(size));
  std::string value;
  for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const char* name = names.c_str() + at;
    if (for_output && content_bound(name)) continue;
    ssize_t n = fgetxattr(in, name, nullptr, 0);
    if (n < 0) return -1;
    value.resize(static_cast<std::size_t>(n));
    n = fgetxattr(in, name, value.data(), value.size());
    if (n < 0 || fsetxattr(out, name, value.data(), static_cast<std::size_t>(n), 0) != 0) {
      return -1;
    }
  }
  mode_touched = true;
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
// The attributes libattr copies (less what /etc/xattr.conf leaves out), and
// for a second name less those that belong to the old bytes.
int copy_for_output(const char* name, struct error_context* context) {
  return content_bound(name) ? 0 : attr_copy_check_permissions(name, context);
}

// Access rights (the ACL, or the mode bits where there is none), then every
// other extended attribute the caller can read: labels, capabilities, user data.
int copy_attributes(int in, int out, bool for_output, bool inherited, bool& mode_touched) {
  mode_touched = false;
  // Most files have no extended attribute at all, an ACL included: one call says so.
  const ssize_t listed = flistxattr(in, nullptr, 0);
  if (listed == 0 || (listed < 0 && (errno == ENOTSUP || errno == ENOSYS))) {
    return drop_inherited_acl(out, inherited, mode_touched);
  }
  mode_touched = true;
  errno = 0;
  // Where the original has no ACL beyond its mode, nothing is asked of the
  // system but to drop an ACL the new file took from its folder's default:
  // the mode is set apart, and only where it differs (a file system with
  // fixed modes refuses every fchmod, even to the mode a file has).
  const int extended = acl_extended_fd(in);
  const bool acl_copied = extended == 1
                              ? perm_copy_fd(nullptr, in, nullptr, out, nullptr) == 0
                              : (extended == 0 || errno == ENOTSUP || errno == ENOSYS) &&
                                    (fremovexattr(out, "system.posix_acl_access") == 0 ||
                                     errno == ENODATA || errno == ENOTSUP || errno == ENOSYS);
  if (!acl_copied || attr_copy_fd(nullptr, in, nullptr, out, for_output ? copy_for_output : nullptr,
                                  nullptr) != 0) {
    if (errno == 0) errno = EPERM;
    return -1;
  }
  return 0;
}
#endif

// Whether a write into a file keeps its set-user-ID and set-group-ID bits:
// only for a caller with CAP_FSETID.
bool keeps_set_id() {
#if defined(__linux__) && defined(SYS_capget)
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) == 0) {
    return (data[CAP_FSETID / 32].effective & (1u << (CAP_FSETID % 32))) != 0;
  }
#endif
  return geteuid() == 0;
}

}  // namespace

Replacement::~Replacement() {
  abandon();
  if (found_ >= 0) close(found_);
}

// Records whether the new file has the name temp_, for the signal handler.
void Replacement::set_named(bool named) {
  named_ = named;
  forget(slot_);
  slot_ = named ? remember_new_file(dir_, temp_) : -1;
}

// A new file's name that no one is likely to have chosen: ".korvan-" and six letters.
void Replacement::pick_temp_name(unsigned attempt) {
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

// Makes the new file in the original's folder with mode (less the umask): in
// place readable and writable by its owner only until it is sealed. Unnamed where the system can
// (Linux), so that nothing is left behind whatever ends the process; else under a fresh name.
int Replacement::make_temp(unsigned mode) {
#ifdef O_TMPFILE
  const int fd = above_standard(openat(dir_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (fd >= 0) return fd;
  // Other errors (no space, no right to write the folder) would only repeat below.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
#endif
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const SignalsHeld held;
    pick_temp_name(attempt);
    const int fd =
        above_standard(openat(dir_, temp_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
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

void Folders::clear() {
  for (auto& [name, folder] : by_name_) {
    if (folder.fd >= 0) close(folder.fd);
  }
  by_name_.clear();
}

// Takes the folder and name of path, and opens the folder, or takes it from
// folders where it is open already; false where it cannot, or the name is
// none a file can have.
bool Replacement::split(const std::string& path, Folders* folders) {
  const std::size_t slash = path.rfind('/');
  folder_ = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  base_ = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base_.empty() || base_ == "." || base_ == "..") return false;
  if (folders != nullptr) {
    if (const auto known = folders->by_name_.find(folder_); known != folders->by_name_.end()) {
      place_ = &known->second;
      dir_ = place_->fd;
      return dir_ >= 0;
    }
  }
  const char* const folder = folder_.empty() ? "." : folder_.c_str();
  dir_ = above_standard(open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder the caller may write but not list can still be written to.
  if (dir_ < 0) dir_ = above_standard(open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC));
  own_ = Folder{};
  own_.fd = dir_;
  if (dir_ >= 0) look_at_folder(dir_, folder, own_);
  if (folders != nullptr && dir_ >= 0) {
    // Kept for the folder's other files; the Folders closes it.
    place_ = &folders->by_name_.emplace(folder_, own_).first->second;
    own_ = Folder{};
  }
  return dir_ >= 0;
}

bool Replacement::prepare(const char* new_file, const FileInfo& original, Folders* folders,
                          bool at_name) {
  abandon();
  std::string target = new_file;
  struct stat st {};
  if (!original.regular || (!at_name && !resolve_links(target)) || !split(target, folders) ||
      !place_->usable || !names_original(dir_, base_, original, st)) {
    abandon();
    return false;
  }
  owner_ = st.st_uid;
  group_ = st.st_gid;
  mode_ = st.st_mode & 07777;
  links_ = static_cast<unsigned>(st.st_nlink);
  // The new file is readable by its owner only while it is written, unless
  // it is made with the original's owner and group already (the folder's own
  // group where the folder passes it on): then the original's rights, less
  // the set-id bits, give away nothing the original does not.
  static const uid_t user = geteuid();
  static const gid_t group = getegid();
  const std::uint64_t made_group = (place_->mode & S_ISGID) != 0 ? place_->group : group;
  create_mode_ = owner_ == user && group_ == made_group ? mode_ & 0777 : 0600;
  return true;
}

int Replacement::make() {
  catch_ending_signals();
  fd_ = make_temp(create_mode_);
  if (fd_ < 0) abandon();
  return fd_;
}

const char* Replacement::seal(int in) const {
  if (const char* error = seal_attributes(in)) return error;
  return fsync(fd_) == 0 ? nullptr : std::strerror(errno);
}

const char* Replacement::seal_attributes(int in) const {
  struct stat made {};
  if (fstat(fd_, &made) != 0) return std::strerror(errno);
  // The owner first: a change of owner clears the set-id bits and file
  // capabilities, so those are set after it. Where the owner or group cannot
  // be kept, the conversion is refused, never done with another owner. Where
  // the new file has them already, there is nothing to ask of the system
  // (some file systems cannot change an owner at all).
  // The same for the mode: a file system with fixed modes (FAT) refuses any
  // change. The mode is looked at again only where an ACL may have changed it.
  const bool owned = made.st_uid == owner_ && made.st_gid == group_;
  bool mode_touched = false;
  if ((!owned && fchown(fd_, static_cast<uid_t>(owner_), static_cast<gid_t>(group_)) != 0) ||
      copy_attributes(in, fd_, false, place_->inherits, mode_touched) != 0 ||
      (mode_touched && fstat(fd_, &made) != 0) ||
      ((made.st_mode & 07777) != mode_ && fchmod(fd_, mode_) != 0)) {
    return std::strerror(errno);
  }
  return nullptr;
}

void Replacement::start_flush() const {
#ifdef SYNC_FILE_RANGE_WRITE
  sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

const char* Replacement::flush() const { return fsync(fd_) == 0 ? nullptr : std::strerror(errno); }

const char* Replacement::name_new_file() {
  return named_ || name_temp() ? nullptr : std::strerror(errno);
}

const char* Replacement::close_new_file() {
  const int closed = close(fd_);
  fd_ = -1;
  return closed == 0 ? nullptr : std::strerror(errno);
}

Replaced Replacement::put(int& in, const FileInfo& baseline, Watch& watch, const char*& reason) {
  reason = nullptr;
  // Which file the original is: as at the baseline, held open since.
  const Replaced result = put_in_place(in, baseline, baseline, watch, reason);
  close(in);
  in = -1;
  return result;
}

const char* Replacement::flush_folder() const {
  // A folder opened only as a path cannot be flushed, and says so with EBADF.
  return fsync(dir_) == 0 || errno == EBADF ? nullptr : std::strerror(errno);
}

const Folder& Replacement::folder() {
  if (!place_->flush_known) {
    place_->flush = flush_kind(*place_);
    place_->flush_known = true;
  }
  return *place_;
}

const char* Replacement::flush_file_system() const {
#ifdef __linux__
  // The new file while it is open; the folder once it is closed.
  if (syncfs(fd_ >= 0 ? fd_ : dir_) == 0) return nullptr;
  return std::strerror(errno);
#else
  return flush();
#endif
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
  if (original_out && !watch.changed_once_moved(in, baseline)) {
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

Begun Replacement::begin_output(const char* new_file, const FileInfo& input, int& fd) {
  abandon();
  if (found_ >= 0) close(found_);
  fd = -1;
  creating_ = false;
  // The system follows the links, as an open for writing would, with the
  // protections it gives such an open (fs.protected_symlinks); the file is
  // only looked at.
  found_ = above_standard(open(new_file, O_PATH | O_CLOEXEC));
  struct stat st {};
  if (found_ < 0) {
    // Nothing there, not even a link that leads nowhere (which a write
    // through it creates): a new file, named only once complete.
    if (errno != ENOENT || lstat(new_file, &st) == 0 || errno != ENOENT) {
      return Begun::write_through;
    }
    creating_ = true;
    if (!split(new_file)) return Begun::write_through;
    mode_ = 0666;
  } else {
    if (fstat(found_, &st) != 0) return Begun::write_through;
    FileInfo info;
    if (!file_info(found_, info)) return Begun::write_through;
    found_info_ = info;
    if (same_file(info, input)) return Begun::is_input;
    // Other links see a write through any one of them, and scripts rely on it.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return Begun::write_through;
    // Where the file is, as the system reached it.
    const std::string self = "/proc/self/fd/" + std::to_string(found_);
    std::string path(4096, '\0');
    const ssize_t n = readlink(self.c_str(), path.data(), path.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size() || path[0] != '/') {
      return Begun::write_through;
    }
    path.resize(static_cast<std::size_t>(n));
    if (!split(path) || !names_original(dir_, base_, info) ||
        faccessat(AT_FDCWD, self.c_str(), W_OK, AT_EACCESS) != 0) {
      return Begun::write_through;
    }
    // In a sticky folder others may write, a file of a third user is one the
    // system refuses to open for writing (fs.protected_regular): a rename
    // over it would get around that.
    if ((place_->mode & S_ISVTX) != 0 && (place_->mode & S_IWOTH) != 0 && st.st_uid != geteuid() &&
        st.st_uid != place_->owner) {
      return Begun::write_through;
    }
    // A write would clear the set-id bits, for a caller without the right to keep them.
    mode_ = st.st_mode & 07777;
    if (!keeps_set_id()) {
      if ((mode_ & S_ISUID) != 0) mode_ &= ~unsigned{S_ISUID};
      if ((mode_ & S_ISGID) != 0 && (mode_ & S_IXGRP) != 0) mode_ &= ~unsigned{S_ISGID};
    }
  }
  if (!place_->usable) return Begun::write_through;
  catch_ending_signals();
  fd_ = make_temp(creating_ ? 0666 : 0600);
  if (fd_ < 0) return Begun::write_through;
  if (!creating_) {
    // The owner first, then the ACL and attributes, as in place.
    const std::string self = "/proc/self/fd/" + std::to_string(found_);
    const int old = above_standard(open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat made {};
    bool touched = false;
    const bool kept = old >= 0 && fstat(fd_, &made) == 0 &&
                      ((made.st_uid == st.st_uid && made.st_gid == st.st_gid) ||
                       fchown(fd_, st.st_uid, st.st_gid) == 0) &&
                      copy_attributes(old, fd_, true, place_->inherits, touched) == 0;
    if (old >= 0) close(old);
    if (!kept) return Begun::write_through;
  }
  fd = fd_;
  return Begun::ready;
}

int Replacement::open_found(const char* new_file) {
  abandon();
  // Opened by its name, so that every protection the system gives an open
  // applies; but only the file found before may be written.
  const int fd = above_standard(open(new_file, O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  FileInfo info;
  if (fd >= 0 && found_ >= 0 && (!file_info(fd, info) || !same_file(info, found_info_))) {
    close(fd);
    errno = EBUSY;
    return -1;
  }
  return fd;
}

// Errors by which a step of the replace says it cannot be done here, where a
// write through the name can: no right, no room for two files, a file that
// is a mount point, another file system.
static bool refused(int error) {
  return error == EACCES || error == EPERM || error == EBUSY || error == ENOSPC ||
         error == EDQUOT || error == EXDEV || error == EROFS || error == EMLINK;
}

Replaced Replacement::replace_output(const char*& reason) {
  reason = nullptr;
  struct stat made {};
  // The mode last: a change of owner, and a write, clear the set-id bits.
  if (fstat(fd_, &made) != 0 ||
      ((made.st_mode & 07777) != mode_ && !creating_ && fchmod(fd_, mode_) != 0)) {
    if (refused(errno) || errno == ENOSYS) return Replaced::write_through;
    reason = std::strerror(errno);
    return Replaced::failed;
  }
  const SignalsHeld held;
  if (!named_ && !name_temp()) {
    if (refused(errno) || errno == ENOENT) return Replaced::write_through;
    reason = std::strerror(errno);
    return Replaced::failed;
  }
  const int closed = close(fd_);
  fd_ = -1;
  if (closed != 0) {
    reason = std::strerror(errno);
    return Replaced::failed;
  }
  return put_output(reason);
}

// Puts the named new file at base_: the name of a new output, or in place of
// the file found there, if it is still there. As in place, an exchange of
// the two names, then a look at what came out.
Replaced Replacement::put_output(const char*& reason) {
  if (creating_ || !exchange()) {
    if (!creating_ && errno == ENOENT) return Replaced::elsewhere;
    if (!creating_ && errno != EINVAL && errno != ENOSYS) {
      if (refused(errno)) return Replaced::write_through;
      reason = std::strerror(errno);
      return Replaced::failed;
    }
    // Without the exchange: check, then rename.
    if (!creating_ && !names_original(dir_, base_, found_info_)) return Replaced::elsewhere;
    if (renameat(dir_, temp_, dir_, base_.c_str()) != 0) {
      if (refused(errno)) return Replaced::write_through;
      reason = std::strerror(errno);
      return Replaced::failed;
    }
    set_named(false);
    return Replaced::done;
  }
  // temp_ now names what was at base_.
  if (names_original(dir_, temp_, found_info_)) {
    set_named(false);
    if (unlinkat(dir_, temp_, 0) != 0) {
      reason = with_place(std::strerror(errno), "the old output");
      return Replaced::failed;
    }
    return Replaced::done;
  }
  // Another file had taken the name: it goes back, and the new file goes.
  if (!exchange()) {
    set_named(false);  // temp_ holds that other file now: never remove it
    reason = with_place(std::strerror(errno), "the file that had taken its name");
    return Replaced::failed;
  }
  return Replaced::elsewhere;
}

const char* Replacement::abandon() {
  if (!named_ && fd_ < 0 && dir_ < 0) return nullptr;
  const char* left = nullptr;
  if (named_) {
    const SignalsHeld held;
    if (unlinkat(dir_, temp_, 0) != 0 && errno != ENOENT) {
      // A folder whose flags could not be learned (FUSE) may refuse it.
      note_ = std::string("new file left behind: ") + folder_ + temp_;
      left = note_.c_str();
    }
    set_named(false);
  }
  if (fd_ >= 0) close(fd_);
  if (dir_ >= 0 && place_ == &own_) close(dir_);
  fd_ = -1;
  dir_ = -1;
  own_ = Folder{};
  place_ = &own_;
  return left;
}

}  // namespace platform
