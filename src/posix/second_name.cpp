// A second name replaced on POSIX systems, as in place (src/posix/replace.cpp)
// less the flushes, since the input survives there:
//
//  1. begin: the name's links are followed by the system, as an open for
//     writing would, and what it leads to is looked at only (O_PATH). A
//     regular file with one link that the caller may write, or no file at all,
//     gets a new file beside it, with its owner, group, ACL and attributes;
//     anything else is written through by the caller.
//  2. The caller writes the converted bytes to the new file.
//  3. replace, with the ending signals held: the mode, then the new file is
//     named and closed; exchanged with the old output, which is looked at
//     and removed; or, where another file took the name meanwhile, the names
//     are exchanged back. A new output is only renamed to its name.
#include "second_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "posix/attributes.h"
#include "posix/shared.h"
#include "posix/temp_file.h"
#include "signals.h"
#include "texts.h"

namespace platform {

namespace {

// Errors by which a step of the replace says it cannot be done here, where a
// write through the name can: no right, no room for two files, a file that
// is a mount point, another file system.
bool refused(int error) {
  return error == EACCES || error == EPERM || error == EBUSY || error == ENOSPC ||
         error == EDQUOT || error == EXDEV || error == EROFS || error == EMLINK;
}

}  // namespace

struct SecondName::State {
  TempFile file;
  // What the name led to, looked at only (O_PATH), whether there was a file
  // at all, and the mode the new file takes.
  int found = -1;
  FileInfo found_info;
  bool creating = false;
  unsigned mode = 0;

  ~State() {
    file.abandon();
    if (found >= 0) close(found);
  }
  Begun look(const char* name, const FileInfo& input, struct stat& st);
  [[nodiscard]] bool take_rights(const struct stat& st) const;
  Put put(const char*& reason);
};

SecondName::SecondName() : s_(std::make_unique<State>()) {}

SecondName::~SecondName() = default;

// What name leads to: a file to replace (found, st), none (creating), or one
// to write through.
Begun SecondName::State::look(const char* name, const FileInfo& input, struct stat& st) {
  // The system follows the links, as an open for writing would, with the
  // protections it gives such an open (fs.protected_symlinks); the file is
  // only looked at.
  found = above_standard(open(name, O_PATH | O_CLOEXEC));
  if (found < 0) {
    // Nothing there, not even a link that leads nowhere (which a write
    // through it creates): a new file, named only once complete.
    if (errno != ENOENT || lstat(name, &st) == 0 || errno != ENOENT) return Begun::write_through;
    creating = true;
    if (!file.split(name)) return Begun::write_through;
    mode = 0666;
    return Begun::ready;
  }
  if (fstat(found, &st) != 0) return Begun::write_through;
  FileInfo info;
  if (!file_info(found, info)) return Begun::write_through;
  found_info = info;
  if (same_file(info, input)) return Begun::is_input;
  // Other links see a write through any one of them, and scripts rely on it.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return Begun::write_through;
  // Where the file is, as the system reached it.
  const std::string self = "/proc/self/fd/" + std::to_string(found);
  std::string path(4096, '\0');
  const ssize_t n = readlink(self.c_str(), path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size() || path[0] != '/') {
    return Begun::write_through;
  }
  path.resize(static_cast<std::size_t>(n));
  if (!file.split(path) || !names_original(file.dir, file.base, info) ||
      faccessat(AT_FDCWD, self.c_str(), W_OK, AT_EACCESS) != 0) {
    return Begun::write_through;
  }
  // In a sticky folder others may write, a file of a third user is one the
  // system refuses to open for writing (fs.protected_regular): a rename
  // over it would get around that.
  const Folder& folder = *file.place;
  if ((folder.mode & S_ISVTX) != 0 && (folder.mode & S_IWOTH) != 0 && st.st_uid != geteuid() &&
      st.st_uid != folder.owner) {
    return Begun::write_through;
  }
  // A write would clear the set-id bits, for a caller without the right to keep them.
  mode = st.st_mode & 07777;
  if (!keeps_set_id()) {
    if ((mode & S_ISUID) != 0) mode &= ~unsigned{S_ISUID};
    if ((mode & S_ISGID) != 0 && (mode & S_IXGRP) != 0) mode &= ~unsigned{S_ISGID};
  }
  return Begun::ready;
}

// The owner first, then the ACL and attributes of the old output (st), as in place.
bool SecondName::State::take_rights(const struct stat& st) const {
  const std::string self = "/proc/self/fd/" + std::to_string(found);
  const int old = above_standard(open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat made {};
  bool touched = false;
  const bool kept = old >= 0 && fstat(file.fd, &made) == 0 &&
                    ((made.st_uid == st.st_uid && made.st_gid == st.st_gid) ||
                     fchown(file.fd, st.st_uid, st.st_gid) == 0) &&
                    copy_attributes(old, file.fd, true, file.place->inherits, touched) == 0;
  if (old >= 0) close(old);
  return kept;
}

Begun SecondName::begin(const char* name, const FileInfo& input, int& fd) {
  State& s = *s_;
  s.file.abandon();
  if (s.found >= 0) close(s.found);
  fd = -1;
  s.creating = false;
  struct stat st {};
  if (const Begun looked = s.look(name, input, st); looked != Begun::ready) return looked;
  if (!s.file.place->usable) return Begun::write_through;
  catch_ending_signals();
  if (s.file.make(s.creating ? 0666 : 0600) < 0) return Begun::write_through;
  if (!s.creating && !s.take_rights(st)) return Begun::write_through;
  fd = s.file.fd;
  return Begun::ready;
}

int SecondName::open_found(const char* name) {
  s_->file.abandon();
  // Opened by its name, so that every protection the system gives an open
  // applies; but only the file found before may be written.
  const int fd = above_standard(open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  FileInfo info;
  if (fd >= 0 && s_->found >= 0 && (!file_info(fd, info) || !same_file(info, s_->found_info))) {
    close(fd);
    errno = EBUSY;
    return -1;
  }
  return fd;
}

Put SecondName::replace(const char*& reason) {
  reason = nullptr;
  State& s = *s_;
  struct stat made {};
  // The mode last: a change of owner, and a write, clear the set-id bits.
  if (fstat(s.file.fd, &made) != 0 ||
      ((made.st_mode & 07777) != s.mode && !s.creating && fchmod(s.file.fd, s.mode) != 0)) {
    if (refused(errno) || errno == ENOSYS) return Put::write_through;
    reason = std::strerror(errno);
    return Put::failed;
  }
  const SignalsHeld held;
  if (!s.file.name()) {
    if (refused(errno) || errno == ENOENT) return Put::write_through;
    reason = std::strerror(errno);
    return Put::failed;
  }
  if (const char* error = s.file.close()) {
    reason = error;
    return Put::failed;
  }
  return s.put(reason);
}

// Puts the named new file at the name: as a new output's name, or in place
// of the file found there, if it is still there. As in place, an exchange of
// the two names, then a look at what came out.
Put SecondName::State::put(const char*& reason) {
  if (creating || !file.exchange()) {
    if (!creating && errno == ENOENT) return Put::elsewhere;
    if (!creating && errno != EINVAL && errno != ENOSYS) {
      if (refused(errno)) return Put::write_through;
      reason = std::strerror(errno);
      return Put::failed;
    }
    // Without the exchange: check, then rename.
    if (!creating && !names_original(file.dir, file.base, found_info)) return Put::elsewhere;
    if (!file.rename_over()) {
      if (refused(errno)) return Put::write_through;
      reason = std::strerror(errno);
      return Put::failed;
    }
    return Put::done;
  }
  // The new file's name now leads to what was at the output's.
  if (file.holds(found_info)) {
    if (!file.remove_replaced()) {
      reason = file.with_place(std::strerror(errno), text::the_old_output);
      return Put::failed;
    }
    return Put::done;
  }
  // Another file had taken the name: it goes back, and the new file goes.
  if (!file.exchange()) {
    file.disown();
    reason = file.with_place(std::strerror(errno), text::the_file_in_its_name);
    return Put::failed;
  }
  return Put::elsewhere;
}

const char* SecondName::abandon() { return s_->file.abandon(); }

}  // namespace platform
