// The conversion run's file operations on Linux and other POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#endif
#ifdef KORVAN_HAVE_LIBACL
#include <acl/libacl.h>
#include <attr/libattr.h>
#else
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform.h"

namespace platform {

namespace {

// Largest count handed to one read() or write(): the system caps a single call.
const std::int64_t max_io = std::int64_t{1} << 30;

// The signals that end a process unless handled, as a user, a timer or a
// resource limit sends them. A run ended by one of them must not leave its
// unfinished new file behind. The faults of the program itself (SIGSEGV and
// the like) are left to their default action; SIGPIPE and SIGXFSZ are ignored.
const int ending_signals[] = {
    SIGHUP,    SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// The set of them, and of the real-time signals, which also end a process.
sigset_t ending_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : ending_signals) sigaddset(&set, sig);
#ifdef SIGRTMIN
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
#endif
  return set;
}

// The in-place conversion under way. The name is kept where the signal handler
// can reach it without allocating.
struct Replacement {
  int dir = -1;        // the folder that holds the original
  std::string folder;  // its name, as reached from new_file: "" or ending in "/"
  std::string base;    // the original's name in it
  int fd = -1;         // the new file
  bool named = false;  // whether the new file has a name of its own yet
  char temp[32] = {};  // that name, in dir
};
Replacement current;
volatile std::sig_atomic_t signal_dir = -1;  // where the handler removes temp from
char signal_temp[sizeof current.temp];
volatile std::sig_atomic_t signal_output = -1;  // a second name, emptied by the handler

// Removes the unfinished new file, or empties the output, then ends the
// process by the same signal, so whatever started the tool still sees how it ended.
void on_ending_signal(int sig) {
  if (signal_dir >= 0) unlinkat(signal_dir, signal_temp, 0);
  if (signal_output >= 0) ftruncate(signal_output, 0);
  // The handler was reset to the default on entry; the signal stays blocked
  // until the handler returns, and then ends the process.
  raise(sig);
}

// Holds off the ending signals while the new file's name and its record change together.
class SignalsHeld {
 public:
  SignalsHeld() {
    const sigset_t set = ending_set();
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_{};
};

// Handles the ending signals that are not ignored (a shell's background job
// ignores SIGINT, and must keep doing so).
void catch_ending_signals() {
  const sigset_t set = ending_set();
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (sigismember(&set, sig) != 1 || sigaction(sig, nullptr, &old) != 0 ||
        old.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction act {};
    act.sa_handler = on_ending_signal;
    act.sa_flags = SA_RESETHAND;
    act.sa_mask = set;
    sigaction(sig, &act, nullptr);
  }
}

// Records that the new file has the name current.temp (or none), for the handler.
void set_named(bool named) {
  current.named = named;
  if (named) std::memcpy(signal_temp, current.temp, sizeof signal_temp);
  signal_dir = named ? current.dir : -1;
}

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

// Started with a standard stream closed, a file the tool opens would take its
// number, and a message meant for standard error could land in the output.
// So each file opened goes above 2, and the closed numbers stay closed: a name
// such as /dev/stdout then leads nowhere, as it would for any program.
int above_standard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int error = errno;
  close(fd);
  errno = error;
  return moved;
}

void fill_info(const struct stat& st, FileInfo& info) {
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.id = static_cast<std::uint64_t>(st.st_ino);
  info.regular = S_ISREG(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  info.size = st.st_size;
  info.modified = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  info.changed = std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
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

// Where temp is, as the user named its folder, for a message.
std::string temp_path() { return current.folder + current.temp; }

// reason, and where a file was left by the replace: "reason; what is now path".
const char* with_place(const char* reason, const char* what) {
  static std::string text;
  text = reason;
  text += "; ";
  text += what;
  text += " is now ";
  text += temp_path();
  return text.c_str();
}

// A new file's name that no one is likely to have chosen: ".korvan-" and six letters.
void pick_temp_name(unsigned attempt) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t x = static_cast<std::uint64_t>(now.tv_nsec) ^
                    (static_cast<std::uint64_t>(getpid()) << 32) ^ (attempt * 0x9e3779b97f4a7c15u);
  std::memcpy(current.temp, ".korvan-", 8);
  for (int i = 8; i < 14; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    current.temp[i] = letters[(x >> 33) % (sizeof letters - 1)];
  }
  current.temp[14] = '\0';
}

// Makes the new file in the original's folder, readable and writable by its
// owner only until it is sealed. Unnamed where the system can (Linux), so that
// nothing is left behind whatever ends the process; else under a fresh name.
int make_temp() {
#ifdef O_TMPFILE
  const int fd = above_standard(openat(current.dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (fd >= 0) return fd;
  // Other errors (no space, no right to write the folder) would only repeat below.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
#endif
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const SignalsHeld held;
    pick_temp_name(attempt);
    const int fd = above_standard(
        openat(current.dir, current.temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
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
bool name_temp() {
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    pick_temp_name(attempt);
    // Naming a file by its descriptor needs a privilege; through /proc, none.
    bool linked = linkat(current.fd, "", current.dir, current.temp, AT_EMPTY_PATH) == 0;
    if (!linked && errno != EEXIST) {
      const std::string self = "/proc/self/fd/" + std::to_string(current.fd);
      linked = linkat(AT_FDCWD, self.c_str(), current.dir, current.temp, AT_SYMLINK_FOLLOW) == 0;
    }
    if (linked) {
      set_named(true);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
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

int open_input(const char* name) {
  // O_NONBLOCK: a FIFO with no writer opens at once, to be refused for having
  // no size, instead of waiting for a writer. What does get read (files and
  // block devices, which have a size) ignores it.
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // A file another process holds a lease on says "wait": a plain open waits for
  // the holder to let go, as any reader would.
  if (fd < 0 && errno == EWOULDBLOCK) fd = open(name, O_RDONLY | O_CLOEXEC);
  return above_standard(fd);
}

int open_output(const char* name) {
  return above_standard(open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
}

bool may_write(const char* name) {
  // A running program cannot be opened for writing, but its name can be given
  // to a new file, as the replace does.
  return faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) == 0 || errno == ETXTBSY;
}

bool file_info(int fd, FileInfo& info) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  fill_info(st, info);
  return true;
}

bool name_info(const char* name, FileInfo& info) {
  struct stat st {};
  if (stat(name, &st) != 0) return false;
  fill_info(st, info);
  return true;
}

std::int64_t seek(int fd, std::int64_t offset, int whence) { return lseek(fd, offset, whence); }

// An empty file is left alone: on ext4, a truncation marks the file to have
// its blocks allocated when it is closed, a flush of all it was given then.
bool empty(int fd, const FileInfo& info) {
  return !info.regular || info.size == 0 || ftruncate(fd, 0) == 0;
}

std::int64_t read_some(int fd, char* to, std::int64_t count) {
  return read(fd, to, static_cast<std::size_t>(std::min(count, max_io)));
}

std::int64_t write_some(int fd, const char* from, std::int64_t count) {
  return write(fd, from, static_cast<std::size_t>(std::min(count, max_io)));
}

int close_file(int fd) { return close(fd); }

const char* last_error() { return std::strerror(errno); }

void empty_on_ending_signal(int fd) {
  if (fd >= 0) catch_ending_signals();
  signal_output = fd;
}

int begin_replace(const char* new_file, const FileInfo& original) {
  current = Replacement{};
  std::string target = new_file;
  if (!original.regular || !resolve_links(target)) return -1;
  const std::size_t slash = target.rfind('/');
  current.folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  current.base = slash == std::string::npos ? target : target.substr(slash + 1);
  const char* const folder = current.folder.empty() ? "." : current.folder.c_str();
  current.dir = above_standard(open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder the caller may write but not list can still be written to.
  if (current.dir < 0) {
    current.dir = above_standard(open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (current.dir < 0 || frozen(current.dir) ||
      !names_original(current.dir, current.base, original)) {
    abandon_replace();
    return -1;
  }
  catch_ending_signals();
  current.fd = make_temp();
  if (current.fd < 0) abandon_replace();
  return current.fd;
}

const char* seal_replacement(int in) {
  struct stat st {};
  struct stat made {};
  if (fstat(in, &st) != 0 || fstat(current.fd, &made) != 0) return std::strerror(errno);
  // The owner first: a change of owner clears the set-id bits and file
  // capabilities, so those are set after it. Where the owner or group cannot
  // be kept, the conversion is refused, never done with another owner. Where
  // the new file has them already, there is nothing to ask of the system
  // (some file systems cannot change an owner at all).
  // The same for the mode: a file system with fixed modes (FAT) refuses any change.
  const bool owned = made.st_uid == st.st_uid && made.st_gid == st.st_gid;
  if ((!owned && fchown(current.fd, st.st_uid, st.st_gid) != 0) ||
      copy_attributes(in, current.fd) != 0 || fstat(current.fd, &made) != 0 ||
      ((made.st_mode & 07777) != (st.st_mode & 07777) &&
       fchmod(current.fd, st.st_mode & 07777) != 0) ||
      fsync(current.fd) != 0) {
    return std::strerror(errno);
  }
  return nullptr;
}

namespace {

// Swaps the names temp and base in the folder; false with errno EINVAL where
// the system cannot.
bool exchange() {
#ifdef RENAME_EXCHANGE
  return renameat2(current.dir, current.temp, current.dir, current.base.c_str(), RENAME_EXCHANGE) ==
         0;
#else
  errno = EINVAL;
  return false;
#endif
}

// Puts the named new file in place of base, if base is still the original.
// An exchange of the two names, then a look at what came out,
// leaves no moment in which another file moved over base could be lost;
// nor a write to the original made before the look.
Replaced put_in_place(int in, const FileInfo& original, const FileInfo& baseline,
                      const char*& reason) {
  if (!exchange()) {
    if (errno == ENOENT) return Replaced::elsewhere;
    if (errno != EINVAL && errno != ENOSYS) {
      reason = std::strerror(errno);
      return Replaced::failed;
    }
    // A file system without the exchange: check, then rename. A file moved
    // over base between the two is lost; this is the best such a system allows.
    if (!names_original(current.dir, current.base, original)) return Replaced::elsewhere;
    if (renameat(current.dir, current.temp, current.dir, current.base.c_str()) != 0) {
      reason = std::strerror(errno);
      return Replaced::failed;
    }
    set_named(false);
    return Replaced::done;
  }
  // temp now names what was at base.
  const bool original_out = names_original(current.dir, current.temp, original);
  // Its time of change is left out: moving the file to another name sets it.
  if (original_out && !changed_since(in, baseline, false)) {
    set_named(false);
    if (unlinkat(current.dir, current.temp, 0) != 0) {
      reason = with_place(std::strerror(errno), "the original");
      return Replaced::failed;
    }
    return Replaced::done;
  }
  // Another file had taken the name, or the original was written to: it goes
  // back, and the new file goes.
  if (!exchange()) {
    set_named(false);  // temp holds that other file now: never remove it
    reason = with_place(std::strerror(errno),
                        original_out ? "the original" : "the file that had taken its name");
    return Replaced::failed;
  }
  return original_out ? Replaced::changed : Replaced::elsewhere;
}

}  // namespace

Replaced replace(int in, const FileInfo& baseline, const char*& reason) {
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
    if (reason == nullptr && !current.named && (!name_temp() || fsync(current.fd) != 0)) {
      reason = std::strerror(errno);
    }
    if (close(current.fd) != 0 && reason == nullptr) reason = std::strerror(errno);
    current.fd = -1;
    if (reason == nullptr) result = put_in_place(in, original, baseline, reason);
  }
  // The replace is only durable once the folder is flushed too. A folder
  // opened only as a path cannot be, and says so with EBADF: nothing more to be done.
  if (result == Replaced::done && fsync(current.dir) != 0 && errno != EBADF) {
    reason = std::strerror(errno);
    result = Replaced::failed;
  }
  // Otherwise the caller drops the new file, and learns whether it could.
  if (result == Replaced::done) abandon_replace();
  close(in);
  return result;
}

const char* abandon_replace() {
  const char* left = nullptr;
  {
    const SignalsHeld held;
    if (current.named && unlinkat(current.dir, current.temp, 0) != 0 && errno != ENOENT) {
      // A folder whose flags could not be learned (FUSE) may refuse it.
      static std::string note;
      note = "new file left behind: " + temp_path();
      left = note.c_str();
    }
    set_named(false);
  }
  if (current.fd >= 0) close(current.fd);
  if (current.dir >= 0) close(current.dir);
  current = Replacement{};
  return left;
}

namespace {
int watch_fd = -1;
bool watch_changed = false;  // an event has been seen
}  // namespace

void watch(int in, const FileInfo& info, bool in_place) {
  // A run before this one, in the same process, has done with its watch.
  if (watch_fd >= 0) close(watch_fd);
  watch_fd = -1;
  watch_changed = false;
#ifdef __linux__
  const std::int64_t second = 1000000000;
  const bool whole_seconds = info.modified % second == 0 && info.changed % second == 0;
  if (!in_place && !whole_seconds) return;
  watch_fd = above_standard(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (watch_fd < 0) return;
  // Through /proc, the watch is on the file open as in, whatever its name now.
  const std::string self = "/proc/self/fd/" + std::to_string(in);
  if (inotify_add_watch(watch_fd, self.c_str(), IN_MODIFY | (in_place ? IN_ATTRIB : 0)) < 0) {
    close(watch_fd);
    watch_fd = -1;
  }
#else
  static_cast<void>(in);
  static_cast<void>(info);
  static_cast<void>(in_place);
#endif
}

bool changed_since(int in, const FileInfo& baseline, bool rights_too) {
  // Any event at all is a change: only changes were asked for, and the watch
  // ending (IN_IGNORED) means the file is gone.
  alignas(8) char events[4096];
  while (watch_fd >= 0 && !watch_changed) {
    const ssize_t n = read(watch_fd, events, sizeof events);
    if (n > 0) watch_changed = true;
    if (n <= 0 && errno != EINTR) break;
  }
  FileInfo now;
  return watch_changed || !file_info(in, now) || now.size != baseline.size ||
         now.modified != baseline.modified || (rights_too && now.changed != baseline.changed);
}

}  // namespace platform
