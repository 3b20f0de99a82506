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

#include <cerrno>
#include <memory>
#include <string>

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
