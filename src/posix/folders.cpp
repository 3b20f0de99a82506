// The folders of the files being replaced, on POSIX systems: each opened and
// looked at once, and what the names in them lead to.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "posix/folder.h"
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#endif
#include <sys/xattr.h>

#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "posix/shared.h"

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
    if (n < 0) return false;
    // The link changed between the two looks, or says nothing.
    if (static_cast<std::size_t>(n) >= text.size() || n == 0) {
      errno = ENOENT;
      return false;
    }
    text.resize(static_cast<std::size_t>(n));
    if (text[0] == '/') {
      name = text;
    } else {
      // Relative to the link's own folder.
      const std::size_t slash = name.rfind('/');
      name.resize(slash == std::string::npos ? 0 : slash + 1);
      name += text;
    }
  }
  errno = ELOOP;
  return false;
}

namespace {

// The parts of a path, the last first, so that the next is taken from the
// back and a link's text is put in its place.
void push_parts(const std::string& path, std::vector<std::string>& left) {
  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  left.insert(left.end(), parts.rbegin(), parts.rend());
}

int open_start(const std::string& path) {
  return above_standard(
      open(!path.empty() && path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// A name with no link at all is followed in one call where the kernel has
// openat2: -1 where it cannot tell (no such call, or a link on the way).
int open_without_links(const char* name) {
#if defined(__linux__) && defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  return above_standard(static_cast<int>(syscall(SYS_openat2, AT_FDCWD, name, &how, sizeof how)));
#else
  static_cast<void>(name);
  return -1;
#endif
}

}  // namespace

int open_regular_without_links(const char* name, FileInfo& info) {
#if defined(__linux__) && defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
  // The look first: a FIFO or a device is never opened (an open lets a
  // FIFO's writer go, and may act on a device). A link as the last part is
  // the walk's to judge by its owner.
  FileInfo looked;
  if (!name_entry(name, looked) || !looked.regular) return -1;
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  // ELOOP: a link on the way, whose owner the walk must see; EWOULDBLOCK:
  // a lease, which the plain open waits for.
  const int fd =
      above_standard(static_cast<int>(syscall(SYS_openat2, AT_FDCWD, name, &how, sizeof how)));
  if (fd < 0) return -1;
  // Saved anew between the look and the open: the walk sorts it out.
  if (!file_info(fd, info) || !info.regular || !same_file(info, looked)) {
    close(fd);
    return -1;
  }
  return fd;
#else
  static_cast<void>(name);
  static_cast<void>(info);
  return -1;
#endif
}

Walk walk_own_links(const char* name, FileInfo& info, std::string& link) {
  if (const int fd = open_without_links(name); fd >= 0) {
    const bool known = file_info(fd, info);
    close(fd);
    return known ? Walk::found : Walk::failed;
  }
  static const uid_t user = geteuid();
  const std::string path = name;
  std::vector<std::string> left;
  push_parts(path, left);
  if (path.empty() || left.empty()) {
    // "" leads nowhere; "/" is the root folder itself.
    if (path.empty() || !name_entry("/", info)) {
      errno = ENOENT;
      return Walk::failed;
    }
    return Walk::found;
  }
  int dir = open_start(path);
  std::string walked = path[0] == '/' ? "/" : "";  // as reached: for the message
  // As many links as the system follows in one name, and as many looks again
  // at a part changed between two calls.
  int hops = 0;
  const auto fail = [&dir](int error) {
    if (dir >= 0) close(dir);
    errno = error;
    return Walk::failed;
  };
  while (dir >= 0 && !left.empty()) {
    const std::string part = left.back();
    left.pop_back();
    if (part == "." && !left.empty()) continue;
    struct stat st {};
    if (fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
    std::string here = walked;
    here += part;
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != user) {
        close(dir);
        link = here;
        return Walk::foreign_link;
      }
      if (++hops > 40) return fail(ELOOP);
      std::string text(static_cast<std::size_t>(st.st_size) + 256, '\0');
      const ssize_t n = readlinkat(dir, part.c_str(), text.data(), text.size());
      if (n < 0) return fail(errno);
      // Changed since its look: looked at again.
      if (static_cast<std::size_t>(n) >= text.size()) {
        left.push_back(part);
        continue;
      }
      text.resize(static_cast<std::size_t>(n));
      if (text.empty()) return fail(ENOENT);
      push_parts(text, left);
      if (text[0] == '/') {
        close(dir);
        dir = open_start(text);
        walked.assign(1, '/');
      }
      continue;
    }
    if (left.empty()) {
      close(dir);
      fill_info(st, info);
      return Walk::found;
    }
    if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
    const int next =
        above_standard(openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (next < 0 && errno != ENOTDIR && errno != ELOOP) return fail(errno);
    if (next < 0 || fstat(next, &opened) != 0 || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino) {
      // Changed between the look and the open (a link now, or another
      // folder): looked at again.
      if (next >= 0) close(next);
      if (++hops > 40) return fail(ELOOP);
      left.push_back(part);
      continue;
    }
    close(dir);
    dir = next;
    walked = std::move(here);
    walked += '/';
  }
  return fail(errno);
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

}  // namespace

// The folder dir, opened as name: which it is, its mode and group, whether it
// can take new files that replace old ones (not append-only or immutable,
// and writable by the caller), and whether a new file made there takes an
// ACL from the folder's default one.
void look_at_folder(int dir, const char* name, Folder& folder) {
  folder.fd = dir;
  struct stat st {};
  if (fstat(dir, &st) != 0) {
    folder.unusable_error = errno;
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
  folder.unusable_error = folder.usable ? 0 : flagged ? EPERM : errno;
  // A folder opened only as a path, or one whose attributes cannot be read,
  // may have a default ACL for all we know.
  folder.inherits = fgetxattr(dir, "system.posix_acl_default", nullptr, 0) >= 0 ||
                    (errno != ENODATA && errno != ENOTSUP && errno != ENOSYS);
}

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

}  // namespace platform
