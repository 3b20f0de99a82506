// Preloaded into the tool (LD_PRELOAD) by the end-to-end tests to make one system
// call misbehave at the moment the tool makes it, with no timing involved:
//   KORVAN_FAULT       shrink | grow | read | read-at-end | eintr | short-write |
//                      fsync | fsync-folder | close | rename | raise | append |
//                      chmod | move-over | move-over-at-open | reuse | fchown |
//                      relink | overwrite | overwrite-keep-time | overwrite-at-end |
//                      overwrite-after-exchange | chmod-after-exchange |
//                      xattr-after-exchange | swap-back-fails | fchmod | no-flags |
//                      link-onto-input | no-memory | read-part-way | raise-part-way |
//                      copy-cut | copy-cut-read | raise-at-flush | relink-at-open |
//                      raise-at-open | overwrite-target-at-open | reuse-at-open |
//                      write-both-after-exchange | move-over-write-after-exchange |
//                      unlink | ring-fsync | ring-submit | link-at-flush |
//                      move-over-rewrite-after-exchange | move-over-at-folder-look |
//                      quota-once | save-at | none
//   KORVAN_FAULT_PATH  absolute path the fault is aimed at; a descriptor or a
//                      rename target hits when its path starts with it
// shrink and grow change the file's size just before the first read() of it,
// that is after the tool has taken its size. raise sends the process the
// signal KORVAN_FAULT_SIGNAL (a number) at the fsync() of the aimed file,
// that is between writing the new file and renaming it; append adds a line to
// the file at KORVAN_FAULT_PATH at the tool's first fsync(). fsync-folder
// fails the fsync() of a folder; the others fail with EIO.
// chmod makes the file at KORVAN_FAULT_PATH private (0600) at the tool's first
// fsync(). move-over moves the file "intruder" beside KORVAN_FAULT_PATH over
// it at the tool's first linkat(), renameat() or renameat2(), that is once
// the new file is written, right before it takes the original's place;
// move-over-at-open does so at the tool's first fstat(): right after the input
// was opened and looked at, before the output is looked up or opened.
// reuse removes KORVAN_FAULT_PATH at the tool's first fsync(), and once the
// tool closes it (its last reference), makes new files until one gets its
// inode number, and moves that one to its name, holding "an unrelated file\n".
// fchown fails with ENOSYS, as on a file system that has no owners; fchmod
// likewise, as on one whose modes are fixed (FAT).
// relink points the symlink at KORVAN_FAULT_PATH to KORVAN_FAULT_TARGET, or
// removes it when that is empty, at the tool's first fstat(), as another user
// of the folder may between two looks of the tool at the name.
// relink-at-open does so at the tool's first open() for writing (not one as
// a path only): between the last look at a name and the open that writes it.
// overwrite writes "X" over the first byte of the file at KORVAN_FAULT_PATH,
// through its name, right after the tool's first read() of it returns, the
// bytes it read as they were: the size stays.
// overwrite-keep-time does so and puts the file's times back, to the
// nanosecond, as a rewrite that restores them does (cp -p, touch -d).
// overwrite-at-end does so after the read() that checks the end of the file
// (one that starts there, or asks for bytes past it), once every byte has
// been read; read-at-end fails that read().
// overwrite-after-exchange does so through the name that holds that file
// right after the tool's first exchange of two names: once the new file has
// taken its place, while the tool still holds it open.
// chmod-after-exchange makes it private (0600), and xattr-after-exchange
// gives it the extended attribute user.changed, at that same moment.
// save-at saves the file at KORVAN_FAULT_PATH anew as an editor does, by
// moving the file "save1" beside it over it, then "save2", and so on, one at
// each moment KORVAN_FAULT_TARGET lists, in order, comma-separated: CALL:N,
// right before the tool's Nth call of CALL (linkat, renameat2, or open not
// as a path only), or CALL:N+, right after that call returns. A folder at
// KORVAN_FAULT_PATH is exchanged with saveN instead, and stays under that
// name: a folder swapped for a link on the way to a file. A moment that ends
// in "write" (renameat2:1+write) writes "X" over the first byte of the file
// that call renamed away instead: after an exchange, the original.
// swap-back-fails is move-over, and the tool's second exchange of two names
// (the one that would put the intruder back) fails with EPERM, as in a folder
// made append-only meanwhile.
// link-onto-input makes KORVAN_FAULT_PATH a hard link to the file
// KORVAN_FAULT_TARGET beside it, at the tool's first open() of anything for
// writing or as a path only: between the look at the output's name and its open.
// no-flags: the folder flags cannot be learned (ioctl fails with ENOTTY,
// statx knows no attributes), as on FUSE.
// raise-at-flush sends KORVAN_FAULT_SIGNAL at the KORVAN_FAULT_NTH-th flush
// (fsync or syncfs) of any file.
// no-memory refuses the KORVAN_FAULT_NTH-th request of malloc() for 256 KiB or
// more, and every later one: the tool's blocks, never the runtime's small ones.
// read-part-way fails with EIO, and raise-part-way sends KORVAN_FAULT_SIGNAL,
// at the first read() of the aimed file that starts 512 KiB or more in: once
// some of the result has been written.
// copy-cut lets the tool's first copy_file_range() copy at most 64 KiB and
// 3 bytes, and fails every later one with EXDEV, as between file systems: the
// rest must be read and written from where the copy stopped.
// copy-cut-read is copy-cut, and every pread() of the aimed file fails with
// EIO: the reads that take over from the copy.
// raise-at-open sends KORVAN_FAULT_SIGNAL right after the tool's open() of
// the aimed file, once.
// overwrite-target-at-open writes "X" over the first byte of the file
// KORVAN_FAULT_TARGET beside the aimed file, through its name, right after
// the tool's open() of the aimed file, once: in a batch, a write to a file
// read earlier in the group, while a later one is read.
// reuse-at-open, right before the tool's first open() of the aimed file,
// saves that file anew as an editor does: makes files beside it until one
// gets the inode number that the file KORVAN_FAULT_TARGET beside it had at
// the tool's first open() of anything, writes "saved anew\r\n" to that one
// and moves it over the aimed name (the others are removed). Where no new
// file gets that number, the one moved holds "saved anew, another number\r\n".
// write-both-after-exchange, right after the tool's first exchange of two
// names, writes "X" over the first byte of the file at KORVAN_FAULT_PATH (the
// original, now under the new file's name) and appends "written meanwhile\n"
// to the new file through the original's name, which now holds it.
// move-over-write-after-exchange moves the file "intruder" beside
// KORVAN_FAULT_PATH over it right before the tool's first exchange of two
// names, and right after it appends "written meanwhile\n" to the new file
// through that name, which now holds it.
// move-over-rewrite-after-exchange is the same, but writes "X" over the new
// file's first byte instead, and gives it a time of last write 1 ms off the
// one it had, in the same second: a write of the same length that only the
// nanoseconds of that time show.
// unlink fails with EIO each unlinkat() of a name the aimed path starts:
// a file the tool would remove stays.
// link-at-flush gives the file at KORVAN_FAULT_PATH a second name, itself
// and ".link", at the tool's first fsync(): a hard link made while a group
// waits for its flushes.
// ring-fsync: each fsync queued on an io_uring ring for an aimed file
// completes with -EIO (the flush is made, its failure reported), as a disk's
// write error would; liburing's io_uring_submit_and_wait, where the tool
// links it as a shared library, is where the completions are changed.
// ring-submit: the tool's first io_uring_submit_and_wait fails with -EIO,
// submitting nothing (its entries stay queued, as after a failed
// io_uring_enter); each later fsync() of an aimed file is counted
// ("plain-fsync"), and so are each later submit ("ring-again") and the
// naming of an unnamed file (linkat, "named").
// KORVAN_FAULT_NO_TIMES=1 makes stat calls give every time as 0, as on a file
// system whose clock is too coarse to tell two changes apart.
// KORVAN_FAULT_NO_TMPFILE=1 makes opening an unnamed file (O_TMPFILE) fail as
// on a file system without them; KORVAN_FAULT_NO_EXCHANGE=1 makes renameat2()
// refuse to exchange two names (EINVAL), as such file systems do.
// KORVAN_FAULT_NO_WATCH=1 makes inotify_init1() fail with EMFILE, as when the
// user's inotify instances are all in use.
// KORVAN_FAULT_NO_IO_URING=1 makes io_uring_queue_init() (liburing's, where the
// tool links it as a shared library) fail with ENOSYS, as a kernel or a seccomp
// filter that refuses io_uring does: each flush is then an fsync() of its own,
// which the faults above can reach.
//   read-at-end  fails with EIO only a read() that starts at the end of the
//                file: the one after the whole input that checks it ended there
//   eintr        fails every other read() and write() with EINTR, so that each
//                call is interrupted once and goes through when it is retried
//   short-write  lets each write() to the aimed files take at most 192 KiB
//                less 3 bytes, as a pipe, a signal or some file systems cut a
//                write short: under the tool's 256 KiB window, so every full
//                window is cut; over a page, so the tool gives pages back
//                between the writes; and odd, so each later write starts off a
//                page boundary
// KORVAN_FAULT_COUNT names a file to which the library adds a line, the
// fault's kind or flag, each time it injects one: a test reads it to know that
// its fault reached the tool at all. A kind or a KORVAN_FAULT_* variable the
// library does not know, or a flag neither 0 nor 1, ends the program it is
// preloaded into before its main, with a message and status 125: a misspelt
// fault would otherwise inject nothing and say nothing.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#if __has_include(<liburing.h>)
#include <liburing.h>
#endif
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern "C" char** environ;

namespace {

// What the library knows: the kinds of fault, its flags and its other
// variables. Anything else is refused (check_setup).
const char* const kinds[] = {"shrink",
                             "grow",
                             "read",
                             "read-at-end",
                             "eintr",
                             "short-write",
                             "fsync",
                             "fsync-folder",
                             "close",
                             "rename",
                             "raise",
                             "append",
                             "chmod",
                             "move-over",
                             "move-over-at-open",
                             "reuse",
                             "fchown",
                             "relink",
                             "overwrite",
                             "overwrite-keep-time",
                             "overwrite-at-end",
                             "overwrite-after-exchange",
                             "chmod-after-exchange",
                             "xattr-after-exchange",
                             "swap-back-fails",
                             "fchmod",
                             "no-flags",
                             "link-onto-input",
                             "no-memory",
                             "read-part-way",
                             "raise-part-way",
                             "copy-cut",
                             "copy-cut-read",
                             "raise-at-flush",
                             "relink-at-open",
                             "raise-at-open",
                             "overwrite-target-at-open",
                             "reuse-at-open",
                             "write-both-after-exchange",
                             "move-over-write-after-exchange",
                             "unlink",
                             "ring-fsync",
                             "ring-submit",
                             "link-at-flush",
                             "move-over-rewrite-after-exchange",
                             "move-over-at-folder-look",
                             "quota-once",
                             "save-at",
                             "none"};
const char* const flags[] = {"KORVAN_FAULT_NO_TMPFILE", "KORVAN_FAULT_NO_EXCHANGE",
                             "KORVAN_FAULT_NO_TIMES", "KORVAN_FAULT_NO_WATCH",
                             "KORVAN_FAULT_NO_IO_URING"};
const char* const values[] = {"KORVAN_FAULT",        "KORVAN_FAULT_PATH", "KORVAN_FAULT_SIGNAL",
                              "KORVAN_FAULT_TARGET", "KORVAN_FAULT_NTH",  "KORVAN_FAULT_COUNT"};

template <size_t N>
bool listed(const char* const (&list)[N], const char* name, size_t length) {
  for (const char* known : list) {
    if (std::strlen(known) == length && std::strncmp(known, name, length) == 0) return true;
  }
  return false;
}

[[noreturn]] void refuse(const char* what, const char* name) {
  std::fprintf(stderr, "fault_shim: %s: %s\n", what, name);
  _exit(125);
}

// Run before the program's main: a fault that cannot be injected as asked is
// said at once, not met as a run with no fault.
__attribute__((constructor)) void check_setup() {
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "KORVAN_FAULT", 12) != 0) continue;
    const char* equals = std::strchr(*entry, '=');
    const size_t length = equals != nullptr ? static_cast<size_t>(equals - *entry) : 0;
    const char* value = equals != nullptr ? equals + 1 : "";
    if (listed(flags, *entry, length)) {
      if (std::strcmp(value, "0") != 0 && std::strcmp(value, "1") != 0) {
        refuse("a flag is 0 or 1", *entry);
      }
    } else if (!listed(values, *entry, length)) {
      refuse("unknown variable", *entry);
    }
  }
  const char* fault = std::getenv("KORVAN_FAULT");
  if (fault != nullptr && !listed(kinds, fault, std::strlen(fault))) {
    refuse("unknown fault kind", fault);
  }
}

// Adds a line to the file KORVAN_FAULT_COUNT names, if any: one fault injected.
// Raw calls, as this library's own open() and write() are the tool's.
void met(const char* what) {
  const char* count = std::getenv("KORVAN_FAULT_COUNT");
  if (count == nullptr || *count == '\0') return;
  const int saved = errno;
  const long fd =
      syscall(SYS_openat, AT_FDCWD, count, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // No std::string: this may be malloc() refusing a block.
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%s\n", what);
    syscall(SYS_write, fd, line, static_cast<size_t>(n));
    syscall(SYS_close, fd);
  }
  errno = saved;
}

bool fault_is(const char* name) {
  const char* fault = std::getenv("KORVAN_FAULT");
  return fault != nullptr && std::strcmp(fault, name) == 0;
}

bool aimed_at(const char* path) {
  const char* target = std::getenv("KORVAN_FAULT_PATH");
  return target != nullptr && *target != '\0' &&
         std::strncmp(path, target, std::strlen(target)) == 0;
}

// The path the system gives for an open descriptor; empty when none.
std::string fd_path(int fd) {
  char link[64];
  char path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

bool fd_aimed_at(int fd) {
  char path[PATH_MAX];
  const std::string opened = fd_path(fd);
  if (opened.empty() || opened.size() >= sizeof path) return false;
  std::memcpy(path, opened.c_str(), opened.size() + 1);
  const ssize_t n = static_cast<ssize_t>(opened.size());
  // A file made unnamed (O_TMPFILE) shows as "<folder>/#<inode> (deleted)"
  // until it is linked: it can only be the tool's new file.
  const char* base = std::strrchr(path, '/');
  const char* deleted = " (deleted)";
  if (base != nullptr && base[1] == '#' && n > static_cast<ssize_t>(std::strlen(deleted)) &&
      std::strcmp(path + n - std::strlen(deleted), deleted) == 0) {
    std::snprintf(path + (base + 1 - path), sizeof path - static_cast<size_t>(base + 1 - path),
                  ".korvan-");
  }
  return aimed_at(path);
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool resized = false;

bool flag_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value == '1';
}

// The file "intruder" beside KORVAN_FAULT_PATH, moved over it, once.
void move_intruder() {
  static bool moved = false;
  if (moved) return;
  moved = true;
  met("move-over");
  const std::string target = std::getenv("KORVAN_FAULT_PATH");
  const std::string intruder = target.substr(0, target.rfind('/') + 1) + "intruder";
  if (rename(intruder.c_str(), target.c_str()) != 0) std::abort();
}

// The symlink at KORVAN_FAULT_PATH pointed to KORVAN_FAULT_TARGET, or removed
// when that is empty, once.
void relink() {
  static bool relinked = false;
  if (relinked) return;
  relinked = true;
  met("relink");
  const std::string link = std::getenv("KORVAN_FAULT_PATH");
  const char* target = std::getenv("KORVAN_FAULT_TARGET");
  if (target == nullptr || *target == '\0') {
    if (unlink(link.c_str()) != 0) std::abort();
  } else if (symlink(target, (link + ".new").c_str()) != 0 ||
             rename((link + ".new").c_str(), link.c_str()) != 0) {
    std::abort();
  }
}

// For reuse: the removed original's inode, and whether its number has been given away.
ino_t removed_inode = 0;
bool reused = false;

// Makes files beside KORVAN_FAULT_PATH until one gets the inode number the
// original had, and moves it to the original's name. The others are removed.
void reuse_inode() {
  reused = true;
  met("reuse");
  const std::string target = std::getenv("KORVAN_FAULT_PATH");
  const std::string folder = target.substr(0, target.rfind('/') + 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const std::string name = folder + "candidate" + std::to_string(attempt);
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) std::abort();
    if (st.st_ino == removed_inode) {
      const char text[] = "an unrelated file\n";
      if (write(fd, text, sizeof text - 1) != sizeof text - 1 || ::close(fd) != 0 ||
          rename(name.c_str(), target.c_str()) != 0) {
        std::abort();
      }
      return;
    }
    ::close(fd);
    unlink(name.c_str());
  }
}

// The renameat and renameat2 target: the folder's path and the name.
bool rename_aimed_at(int to_dir, const char* to) {
  const std::string folder = fd_path(to_dir);
  return !folder.empty() && aimed_at((folder + "/" + to).c_str());
}

// Halves the file, or appends a few bytes to it, through its name: the tool's
// descriptor is read-only.
void resize(int fd) {
  resized = true;
  met("resize");
  const char* path = std::getenv("KORVAN_FAULT_PATH");
  struct stat st {};
  if (fstat(fd, &st) != 0) std::abort();
  if (fault_is("shrink")) {
    if (truncate(path, st.st_size / 2) != 0) std::abort();
  } else {
    const int w = open(path, O_WRONLY | O_APPEND);
    if (w < 0 || write(w, "more\r\n", 6) != 6 || close(w) != 0) std::abort();
  }
}

// Whether fd's offset is at or past the end of its file.
// Whether a read() of count bytes of fd checks the end of the file: it
// starts there, or asks for bytes past it.
bool at_end(int fd, size_t count) {
  struct stat st {};
  const off_t offset = lseek(fd, 0, SEEK_CUR);
  return fstat(fd, &st) == 0 && offset >= 0 &&
         (offset >= st.st_size || offset + static_cast<off_t>(count) > st.st_size);
}

// True, with errno EINTR, on every other call: flipped says whether the last one was.
bool interrupt(bool& flipped) {
  flipped = !flipped;
  if (flipped) {
    met("eintr");
    errno = EINTR;
  }
  return flipped;
}

// The most one write() takes under short-write.
const size_t short_write = (size_t{192} << 10) - 3;

// The name of the file at dir/name, for a write through it.
std::string path_in(int dir, const char* name) { return fd_path(dir) + "/" + name; }

// For raise-at-flush: whether this flush (fsync or syncfs, of any file) is
// the KORVAN_FAULT_NTH-th.
bool nth_flush() {
  static int flushes = 0;
  return ++flushes == std::atoi(std::getenv("KORVAN_FAULT_NTH"));
}

// Writes "X" over the first byte of the file at path, through its name.
void overwrite_first_byte(const std::string& path) {
  met("overwrite");
  const int w = open(path.c_str(), O_WRONLY);
  if (w < 0 || pwrite(w, "X", 1, 0) != 1 || close(w) != 0) std::abort();
}

// Zeroes the times of st under KORVAN_FAULT_NO_TIMES.
int without_times(int result, struct stat* st) {
  if (result == 0 && flag_set("KORVAN_FAULT_NO_TIMES")) {
    met("no-times");
    st->st_atim = st->st_mtim = st->st_ctim = timespec{};
  }
  return result;
}

// The file of that name beside KORVAN_FAULT_PATH.
std::string beside_aimed(const char* name) {
  const std::string aimed = std::getenv("KORVAN_FAULT_PATH");
  return aimed.substr(0, aimed.rfind('/') + 1) + name;
}

// For reuse-at-open: at the first open() of anything, the inode number of
// KORVAN_FAULT_TARGET; at the first open() of the aimed file, that file saved
// anew under that number, where the system gives it again.
void save_anew_at_open(const char* path) {
  static ino_t wanted = 0;
  static bool saved = false;
  static auto real_open = next<int (*)(const char*, int, ...)>("open");
  if (wanted == 0) {
    struct stat st {};
    if (::stat(beside_aimed(std::getenv("KORVAN_FAULT_TARGET")).c_str(), &st) != 0) std::abort();
    wanted = st.st_ino;
  }
  if (saved) return;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) std::abort();
  const std::string absolute = path[0] == '/' ? std::string(path) : std::string(cwd) + "/" + path;
  if (absolute != std::getenv("KORVAN_FAULT_PATH")) return;
  saved = true;
  met("reuse-at-open");
  // Every candidate is kept until the end: one removed at once would give
  // its own number to the next, again and again.
  std::vector<std::string> made;
  std::string chosen;
  for (int attempt = 0; attempt < 2000 && chosen.empty(); ++attempt) {
    const std::string name = beside_aimed(("saving" + std::to_string(attempt)).c_str());
    const int fd = real_open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || ::close(fd) != 0) std::abort();
    made.push_back(name);
    if (st.st_ino == wanted) chosen = name;
  }
  const bool reused = !chosen.empty();
  if (!reused) chosen = made.back();
  const std::string text = reused ? "saved anew\r\n" : "saved anew, another number\r\n";
  const int fd = real_open(chosen.c_str(), O_WRONLY);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::close(fd) != 0 || rename(chosen.c_str(), absolute.c_str()) != 0) {
    std::abort();
  }
  for (const std::string& name : made) {
    if (name != chosen) unlink(name.c_str());
  }
}

// quota-once fails with EDQUOT, once, the first write() to an aimed file
// other than the first one written to: a quota with room for one new file
// while the other waits. Whether this write is the one.
bool over_quota(int fd) {
  static int first = -1;
  static bool failed = false;
  if (!fault_is("quota-once") || failed || !fd_aimed_at(fd)) return false;
  if (first < 0) first = fd;
  if (fd == first) return false;
  failed = true;
  met("quota-once");
  return true;
}

// For save-at: each moment listed, as its call, the call's number and
// whether right after it, in order; and the saves made so far.
struct Moment {
  std::string call;
  int nth = 0;
  bool after = false;
  bool write = false;
};

std::vector<Moment> moments_listed() {
  std::vector<Moment> list;
  const std::string text = std::getenv("KORVAN_FAULT_TARGET");
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(at, end - at);
    const std::size_t colon = item.find(':');
    if (colon == std::string::npos) std::abort();
    const bool write = item.ends_with("write");
    const std::string when = write ? item.substr(0, item.size() - 5) : item;
    list.push_back(
        {when.substr(0, colon), std::atoi(when.c_str() + colon + 1), when.back() == '+', write});
    at = end + 1;
  }
  return list;
}

// The tool makes call (after: it has returned): the saves due then are
// made. moved: what a rename moved away, by its path now.
void save_at(const char* call, bool after, const std::string& moved = "") {
  if (!fault_is("save-at")) return;
  static std::vector<Moment> due = moments_listed();
  static std::map<std::string, int> calls;
  static int saves = 0;
  const int nth = after ? calls[call] : ++calls[call];
  while (!due.empty() && due.front().call == call && due.front().nth == nth &&
         due.front().after == after) {
    const bool write = due.front().write;
    due.erase(due.begin());
    met("save-at");
    if (write) {
      overwrite_first_byte(moved);
      continue;
    }
    const std::string save = beside_aimed(("save" + std::to_string(++saves)).c_str());
    const char* aimed = std::getenv("KORVAN_FAULT_PATH");
    struct stat st {};
    const bool folder = lstat(aimed, &st) == 0 && S_ISDIR(st.st_mode);
    static auto exchange = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    if (folder ? exchange(AT_FDCWD, save.c_str(), AT_FDCWD, aimed, RENAME_EXCHANGE) != 0
               : rename(save.c_str(), aimed) != 0) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" {

ssize_t read(int fd, void* buf, size_t count) {
  static auto real = next<ssize_t (*)(int, void*, size_t)>("read");
  if ((fault_is("shrink") || fault_is("grow")) && !resized && fd_aimed_at(fd)) resize(fd);
  // Each overwrite lands once the read it comes with has taken its bytes.
  const bool overwrite = (fault_is("overwrite") || fault_is("overwrite-keep-time") ||
                          (fault_is("overwrite-at-end") && at_end(fd, count))) &&
                         !resized && fd_aimed_at(fd);
  if (overwrite) {
    resized = true;
    const int error = errno;
    const ssize_t n = real(fd, buf, count);
    const int read_error = errno;
    struct stat st {};
    const char* path = std::getenv("KORVAN_FAULT_PATH");
    if (::stat(path, &st) != 0) std::abort();
    overwrite_first_byte(path);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (fault_is("overwrite-keep-time") && utimensat(AT_FDCWD, path, times, 0) != 0) std::abort();
    errno = n < 0 ? read_error : error;
    return n;
  }
  if (fault_is("read") && fd_aimed_at(fd)) {
    met("read");
    errno = EIO;
    return -1;
  }
  if ((fault_is("read-part-way") || fault_is("raise-part-way")) && fd_aimed_at(fd) &&
      lseek(fd, 0, SEEK_CUR) >= (off_t{512} << 10)) {
    met("part-way");
    if (fault_is("raise-part-way")) raise(std::atoi(std::getenv("KORVAN_FAULT_SIGNAL")));
    errno = EIO;
    return -1;
  }
  if (fault_is("read-at-end") && fd_aimed_at(fd) && at_end(fd, count)) {
    met("read-at-end");
    errno = EIO;
    return -1;
  }
  static bool interrupted = false;
  if (fault_is("eintr") && fd_aimed_at(fd) && interrupt(interrupted)) return -1;
  return real(fd, buf, count);
}

ssize_t write(int fd, const void* buf, size_t count) {
  static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  static bool interrupted = false;
  if (fault_is("eintr") && fd_aimed_at(fd) && interrupt(interrupted)) return -1;
  if (fault_is("short-write") && count > short_write && fd_aimed_at(fd)) {
    met("short-write");
    count = short_write;
  }
  if (over_quota(fd)) {
    errno = EDQUOT;
    return -1;
  }
  return real(fd, buf, count);
}

ssize_t copy_file_range(int in, off64_t* in_at, int out, off64_t* out_at, size_t count,
                        unsigned flags) {
  static bool copied = false;
  if (fault_is("copy-cut") || fault_is("copy-cut-read")) {
    met("copy-cut");
    if (copied) {
      errno = EXDEV;
      return -1;
    }
    copied = true;
    count = count < 65539 ? count : 65539;
  }
  return next<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned)>("copy_file_range")(
      in, in_at, out, out_at, count, flags);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  static auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  if (fault_is("copy-cut-read") && fd_aimed_at(fd)) {
    met("copy-cut-read");
    errno = EIO;
    return -1;
  }
  return real(fd, buf, count, offset);
}

// A flush of the whole file system flushes every file on it, the aimed one
// included: the faults of fsync() and raise hit it too, whatever file it is
// asked through; fsync-folder when it is asked through a folder.
int syncfs(int fd) {
  static auto real = next<int (*)(int)>("syncfs");
  struct stat st {};
  if (fault_is("fsync") ||
      (fault_is("fsync-folder") && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))) {
    met("syncfs");
    errno = EIO;
    return -1;
  }
  if (fault_is("raise") || (fault_is("raise-at-flush") && nth_flush())) {
    met("raise");
    raise(std::atoi(std::getenv("KORVAN_FAULT_SIGNAL")));
  }
  return real(fd);
}

// For ring-submit: whether the submit has failed yet.
bool submit_failed = false;

int fsync(int fd) {
  static auto real = next<int (*)(int)>("fsync");
  if (fault_is("ring-submit") && submit_failed && fd_aimed_at(fd)) met("plain-fsync");
  static bool linked = false;
  if (fault_is("link-at-flush") && !linked) {
    linked = true;
    met("link-at-flush");
    const std::string aimed = std::getenv("KORVAN_FAULT_PATH");
    if (link(aimed.c_str(), (aimed + ".link").c_str()) != 0) std::abort();
  }
  struct stat st {};
  if ((fault_is("fsync") && fd_aimed_at(fd)) ||
      (fault_is("fsync-folder") && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))) {
    met("fsync");
    errno = EIO;
    return -1;
  }
  if ((fault_is("raise") && fd_aimed_at(fd)) || (fault_is("raise-at-flush") && nth_flush())) {
    met("raise");
    raise(std::atoi(std::getenv("KORVAN_FAULT_SIGNAL")));
  }
  if (fault_is("append") && !resized) {
    resized = true;
    met("append");
    const int w = open(std::getenv("KORVAN_FAULT_PATH"), O_WRONLY | O_APPEND);
    if (w < 0 || write(w, "more\r\n", 6) != 6 || close(w) != 0) std::abort();
  }
  if (fault_is("chmod") && !resized) {
    resized = true;
    met("chmod");
    if (chmod(std::getenv("KORVAN_FAULT_PATH"), 0600) != 0) std::abort();
  }
  if (fault_is("reuse") && removed_inode == 0) {
    if (stat(std::getenv("KORVAN_FAULT_PATH"), &st) != 0) std::abort();
    removed_inode = st.st_ino;
    if (unlink(std::getenv("KORVAN_FAULT_PATH")) != 0) std::abort();
  }
  return real(fd);
}

}  // extern "C"

namespace {

// What comes with an open of path, whether by open() or openat2(), before it.
void before_open(const char* path, std::uint64_t flags) {
  if (fault_is("reuse-at-open")) save_anew_at_open(path);
  const bool counted = (flags & O_PATH) == 0;
  if (counted) save_at("open", false);
  static bool linked = false;
  if (fault_is("link-onto-input") && !linked && (flags & (O_PATH | O_WRONLY | O_RDWR)) != 0) {
    linked = true;
    met("link-onto-input");
    const std::string name = std::getenv("KORVAN_FAULT_PATH");
    const std::string input =
        name.substr(0, name.rfind('/') + 1) + std::getenv("KORVAN_FAULT_TARGET");
    if (link(input.c_str(), (name + ".new").c_str()) != 0 ||
        rename((name + ".new").c_str(), name.c_str()) != 0) {
      std::abort();
    }
  }
  if (fault_is("relink-at-open") && (flags & O_PATH) == 0 && (flags & (O_WRONLY | O_RDWR)) != 0) {
    relink();
  }
}

// And after it, fd what it gave.
void after_open(int fd, std::uint64_t flags) {
  const bool counted = (flags & O_PATH) == 0;
  static bool overwritten = false;
  if (fault_is("overwrite-target-at-open") && !overwritten && fd >= 0 && fd_aimed_at(fd)) {
    overwritten = true;
    overwrite_first_byte(beside_aimed(std::getenv("KORVAN_FAULT_TARGET")));
  }
  static bool raised = false;
  if (fault_is("raise-at-open") && !raised && fd >= 0 && fd_aimed_at(fd)) {
    raised = true;
    met("raise-at-open");
    raise(std::atoi(std::getenv("KORVAN_FAULT_SIGNAL")));
  }
  if (counted) save_at("open", true);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  static auto real = next<int (*)(const char*, int, ...)>("open");
  before_open(path, static_cast<std::uint64_t>(flags));
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  const int fd = real(path, flags, mode);
  after_open(fd, static_cast<std::uint64_t>(flags));
  return fd;
}

// The tool opens a name that holds no link by openat2(), which the C library
// reaches only through syscall(): the same faults as open() come with it.
long syscall(long number, ...) {
  static auto real = next<long (*)(long, ...)>("syscall");
  va_list args;
  va_start(args, number);
  long a[6];
  for (long& arg : a) arg = va_arg(args, long);
  va_end(args);
#ifdef SYS_openat2
  std::uint64_t flags = O_PATH;
  if (number == SYS_openat2) std::memcpy(&flags, reinterpret_cast<const void*>(a[2]), sizeof flags);
  // The walk's looks, as a path only, are no open of the file.
  if (number == SYS_openat2 && (flags & O_PATH) == 0) {
    const char* path = reinterpret_cast<const char*>(a[1]);
    before_open(path, flags);
    const long fd = real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    after_open(static_cast<int>(fd), flags);
    return fd;
  }
#endif
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// The allocator that would run without the shim: the C library's, or a
// sanitizer's or valgrind's in its place, whose free() must get its own blocks.
void* malloc(size_t size) {
  static void* (*real)(size_t) = nullptr;
  static bool finding = false;
  if (real == nullptr) {
    // dlsym may ask for memory itself: that request goes without a block.
    if (finding) return nullptr;
    finding = true;
    real = next<void* (*)(size_t)>("malloc");
    finding = false;
  }
  static int blocks = 0;
  if (size >= (size_t{256} << 10) && fault_is("no-memory") &&
      ++blocks >= std::atoi(std::getenv("KORVAN_FAULT_NTH"))) {
    met("no-memory");
    errno = ENOMEM;
    return nullptr;
  }
  return real(size);
}

int fchmod(int fd, mode_t mode) {
  static auto real = next<int (*)(int, mode_t)>("fchmod");
  if (fault_is("fchmod")) {
    met("fchmod");
    errno = ENOSYS;
    return -1;
  }
  return real(fd, mode);
}

int ioctl(int fd, unsigned long request, ...) {
  static auto real = next<int (*)(int, unsigned long, void*)>("ioctl");
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (fault_is("no-flags")) {
    met("no-flags");
    errno = ENOTTY;
    return -1;
  }
  return real(fd, request, arg);
}

int statx(int dir, const char* path, int flags, unsigned mask, struct statx* out) {
  static auto real = next<int (*)(int, const char*, int, unsigned, struct statx*)>("statx");
  const int r = real(dir, path, flags, mask, out);
  if (r == 0 && fault_is("no-flags")) {
    met("no-flags");
    out->stx_attributes_mask = 0;
  }
  return r;
}

int fstat(int fd, struct stat* st) {
  static auto real = next<int (*)(int, struct stat*)>("fstat");
  const int result = without_times(real(fd, st), st);
  // The tool's first fstat() is of the input, just opened.
  if (fault_is("move-over-at-open")) move_intruder();
  if (fault_is("relink")) relink();
  return result;
}

int stat(const char* path, struct stat* st) {
  static auto real = next<int (*)(const char*, struct stat*)>("stat");
  return without_times(real(path, st), st);
}

// A file system without times has none for a file looked up in a folder either.
int fstatat(int dir, const char* path, struct stat* st, int flags) {
  static auto real = next<int (*)(int, const char*, struct stat*, int)>("fstatat");
  return without_times(real(dir, path, st, flags), st);
}

int fchown(int fd, uid_t owner, gid_t group) {
  static auto real = next<int (*)(int, uid_t, gid_t)>("fchown");
  if (fault_is("fchown")) {
    met("fchown");
    errno = ENOSYS;
    return -1;
  }
  return real(fd, owner, group);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  static auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
  if (fault_is("move-over")) move_intruder();
  if (fault_is("ring-submit") && submit_failed) met("named");
  save_at("linkat", false);
  const int r = real(from_dir, from, to_dir, to, flags);
  save_at("linkat", true);
  return r;
}

int openat(int dir, const char* path, int flags, ...) {
  static auto real = next<int (*)(int, const char*, int, ...)>("openat");
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if ((flags & O_TMPFILE) == O_TMPFILE && flag_set("KORVAN_FAULT_NO_TMPFILE")) {
    met("no-tmpfile");
    errno = EOPNOTSUPP;
    return -1;
  }
  return real(dir, path, flags, mode);
}

// The descriptor is closed all the same, as the system does when close() reports an error.
int close(int fd) {
  static auto real = next<int (*)(int)>("close");
  const bool fail = fault_is("close") && fd_aimed_at(fd);
  struct stat st {};
  const bool last_of_removed = fault_is("reuse") && removed_inode != 0 && !reused &&
                               fstat(fd, &st) == 0 && st.st_ino == removed_inode;
  const int r = real(fd);
  if (last_of_removed) reuse_inode();
  if (fail) {
    met("close");
    errno = EIO;
    return -1;
  }
  return r;
}

int rename(const char* from, const char* to) {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  if (fault_is("rename") && aimed_at(to)) {
    met("rename");
    errno = EIO;
    return -1;
  }
  return real(from, to);
}

// The tool renames relative to the folder it opened: the target's path is the
// folder's path and the name.
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  if (fault_is("move-over")) move_intruder();
  if (fault_is("rename") && rename_aimed_at(to_dir, to)) {
    met("rename");
    errno = EIO;
    return -1;
  }
  return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  static auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  static int exchanges = 0;
  if ((flags & RENAME_EXCHANGE) != 0 && ++exchanges == 2 && fault_is("swap-back-fails")) {
    met("swap-back-fails");
    errno = EPERM;
    return -1;
  }
  if (fault_is("move-over") || fault_is("swap-back-fails")) move_intruder();
  const bool write_new = fault_is("move-over-write-after-exchange");
  const bool rewrite_new = fault_is("move-over-rewrite-after-exchange");
  if ((write_new || rewrite_new) && exchanges == 1) move_intruder();
  const bool after_exchange = fault_is("overwrite-after-exchange") ||
                              fault_is("chmod-after-exchange") ||
                              fault_is("xattr-after-exchange") ||
                              fault_is("write-both-after-exchange") || write_new || rewrite_new;
  if (after_exchange && exchanges == 1 && !flag_set("KORVAN_FAULT_NO_EXCHANGE")) {
    const int r = real(from_dir, from, to_dir, to, flags);
    const std::string original = path_in(from_dir, from);
    if (r == 0 && fault_is("overwrite-after-exchange")) overwrite_first_byte(original);
    if (r == 0 && (fault_is("write-both-after-exchange") || write_new)) {
      if (!write_new) overwrite_first_byte(original);
      met("written-meanwhile");
      const int w = ::open(path_in(to_dir, to).c_str(), O_WRONLY | O_APPEND);
      const char text[] = "written meanwhile\n";
      if (w < 0 || write(w, text, sizeof text - 1) != sizeof text - 1 || ::close(w) != 0) {
        std::abort();
      }
    }
    if (r == 0 && rewrite_new) {
      const std::string named = path_in(to_dir, to);
      struct stat st {};
      if (::stat(named.c_str(), &st) != 0) std::abort();
      overwrite_first_byte(named);
      timespec later = st.st_mtim;
      later.tv_nsec += later.tv_nsec < 500000000 ? 1000000 : -1000000;
      const timespec times[2] = {st.st_atim, later};
      if (utimensat(AT_FDCWD, named.c_str(), times, 0) != 0) std::abort();
    }
    if (r == 0 && fault_is("chmod-after-exchange")) {
      met("chmod-after-exchange");
      if (chmod(original.c_str(), 0600) != 0) std::abort();
    }
    if (r == 0 && fault_is("xattr-after-exchange")) {
      met("xattr-after-exchange");
      if (setxattr(original.c_str(), "user.changed", "yes", 3, 0) != 0) std::abort();
    }
    return r;
  }
  if (fault_is("rename") && rename_aimed_at(to_dir, to)) {
    met("rename");
    errno = EIO;
    return -1;
  }
  if ((flags & RENAME_EXCHANGE) != 0 && flag_set("KORVAN_FAULT_NO_EXCHANGE")) {
    met("no-exchange");
    errno = EINVAL;
    return -1;
  }
  save_at("renameat2", false);
  const int r = real(from_dir, from, to_dir, to, flags);
  // Only where asked for: the path's lookup is a call of its own, which the
  // kill sweep would count as the tool's.
  save_at("renameat2", true, r == 0 && fault_is("save-at") ? path_in(from_dir, from) : "");
  return r;
}

int unlinkat(int dir, const char* name, int flags) {
  static auto real = next<int (*)(int, const char*, int)>("unlinkat");
  if (fault_is("unlink") && rename_aimed_at(dir, name)) {
    met("unlink");
    errno = EIO;
    return -1;
  }
  return real(dir, name, flags);
}

#if __has_include(<liburing.h>)
int io_uring_submit_and_wait(io_uring* ring, unsigned wait_nr) {
  static auto real = next<int (*)(io_uring*, unsigned)>("io_uring_submit_and_wait");
  if (fault_is("ring-submit") && !submit_failed) {
    submit_failed = true;
    met("ring-submit");
    return -EIO;
  }
  if (fault_is("ring-submit")) met("ring-again");
  // The queued fsyncs of aimed files, by their user data.
  std::vector<__u64> aimed;
  if (fault_is("ring-fsync")) {
    for (unsigned at = ring->sq.sqe_head; at != ring->sq.sqe_tail; ++at) {
      const io_uring_sqe& sqe = ring->sq.sqes[at & ring->sq.ring_mask];
      if (sqe.opcode == IORING_OP_FSYNC && fd_aimed_at(sqe.fd)) aimed.push_back(sqe.user_data);
    }
  }
  const int submitted = real(ring, wait_nr);
  // wait_nr of them are complete: their results, not yet seen, are changed.
  const unsigned tail = __atomic_load_n(ring->cq.ktail, __ATOMIC_ACQUIRE);
  for (unsigned at = *ring->cq.khead; submitted >= 0 && at != tail; ++at) {
    io_uring_cqe& cqe = ring->cq.cqes[at & ring->cq.ring_mask];
    for (const __u64 data : aimed) {
      if (cqe.user_data == data && cqe.res == 0) {
        met("ring-fsync");
        cqe.res = -EIO;
      }
    }
  }
  return submitted;
}
#endif

#if __has_include(<liburing.h>)
int io_uring_queue_init(unsigned entries, io_uring* ring, unsigned flags) {
  static auto real = next<int (*)(unsigned, io_uring*, unsigned)>("io_uring_queue_init");
#else
int io_uring_queue_init(unsigned entries, void* ring, unsigned flags) {
  static auto real = next<int (*)(unsigned, void*, unsigned)>("io_uring_queue_init");
#endif
  if (flag_set("KORVAN_FAULT_NO_IO_URING") || real == nullptr) {
    if (flag_set("KORVAN_FAULT_NO_IO_URING")) met("no-io-uring");
    return -ENOSYS;
  }
  return real(entries, ring, flags);
}

int inotify_init1(int flags) {
  static auto real = next<int (*)(int)>("inotify_init1");
  if (flag_set("KORVAN_FAULT_NO_WATCH")) {
    met("no-watch");
    errno = EMFILE;
    return -1;
  }
  return real(flags);
}

// move-over-at-folder-look moves the file "intruder" beside KORVAN_FAULT_PATH
// over it at the tool's first fgetxattr(), its look at a folder's default
// ACL: as an editor saves a file anew once the tool has checked its name,
// before the name is looked up in its folder.
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  static auto real = next<ssize_t (*)(int, const char*, void*, size_t)>("fgetxattr");
  if (fault_is("move-over-at-folder-look")) move_intruder();
  return real(fd, name, value, size);
}

}  // extern "C"
