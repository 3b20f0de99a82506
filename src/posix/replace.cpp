// The in-place replace on Linux and other POSIX systems. Its steps are
// numbered as in docs/reliability.md ("In place, step by step"), which says
// what each checks; here, for each step, the function that takes it and what
// the file's name holds if a power cut or SIGKILL ends the process there (an
// ending signal is handled: it removes the new file, unless the name already
// holds it). Steps 1 to 3 (the input opened, the output looked up, the
// watch and the baseline) are the run's own, before any of this.
//
//  4. prepare: the name's links are followed to the file itself; its folder is
//     opened (once for all the files of a group that share it), and refused
//     if append-only or immutable; the name there must still be the
//     original.
//  5. The caller reads the original up to its first CR: one with none is
//     left as it is, and the run ends here.
//     make: the new file is made in that folder, mode 0600 (or the
//     original's, less set-id bits, where it gets the original's owner and
//     group at once): unnamed (O_TMPFILE) where the system can, so that
//     nothing is left whatever ends the process; else named .korvan-XXXXXX
//     and recorded for the signal handler.      Cut or kill: the original; a
//                                              named new file may be left, in part.
//  6. The caller writes the converted bytes to it.
//  7. seal: the new file takes the original's owner and group, its ACL and
//     attributes, then its mode with set-id bits, and is flushed (fsync).
//  8. The caller checks the original against its baseline and watch.
//  9. replace, with the ending signals held: an unnamed new file is named
//     .korvan-XXXXXX and flushed again (btrfs can lose the bytes of a file
//     flushed only while unnamed); the new file is closed.
//                                              Kill: the original, and the
//                                              whole new file beside it.
//     Then the two names are exchanged (renameat2 RENAME_EXCHANGE): the name
//     holds the new file, .korvan-XXXXXX the original.
//                                              Kill: the converted file, and
//                                              the whole original beside it.
// 10. What came out is looked at: the original, unchanged (watch, size, time
//     of last write; with no watch, its rights, owner, attributes and bytes
//     too)? Then it is removed. If another file had taken the name,
//     or the original was written to, the names are exchanged back and the
//     new file removed; unless the name no longer holds the new file (another
//     moved over it since): that one stays, the newest.
//                                              Kill after the removal: the
//                                              converted file alone.
// 11. The signals are let go, and the folder is flushed: only then is the
//     replace durable. Before that flush a power cut may leave the name
//     holding either file, each whole.
//
// Without the exchange (some FUSE file systems, vfat), step 9 checks that the
// name still leads to the original and renames the new file over it; a file
// moved over the name between the two is lost, the best such a system allows.
//
// The folder and the new file's own steps (make, name, exchange, abandon)
// are in src/posix/temp_file.cpp, the rights and attributes in src/posix/attributes.cpp.
//
// A group of files (Batch, src/batch.cpp) takes steps 4 to 7 file by file,
// less the flush, then each later step for every file of the group before
// the next: the flushes of its new files, and then of its folders (each
// once), run together (src/posix/flushes.cpp), and each failure fails its own
// files only. A file system in memory (tmpfs, ramfs) has no disk to flush
// to: a group there makes no flush at all.
#include "replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "posix/attributes.h"
#include "posix/temp_file.h"
#include "signals.h"
#include "texts.h"

namespace platform {

struct InPlace::State {
  TempFile file;
  // The original's owner, group, mode and links, as prepare found them; a
  // later change is seen by the caller's checks.
  std::uint64_t owner = 0;
  std::uint64_t group = 0;
  unsigned mode = 0;
  unsigned links = 0;
  unsigned create_mode = 0600;
  // The new file as sealed, its bytes all written: what a write through the
  // name, once the names are exchanged, would change.
  std::int64_t sealed_size = 0;
  timespec sealed_modified{};
  FileInfo sealed_file;  // which file it is: what the name must hold before a swap back

  [[nodiscard]] bool written_since_sealed() const;
  // one_look: what came out of an exchange is looked at once, by its new
  // name, not also through in.
  Put put_in_place(int in, const FileInfo& original, const FileInfo& baseline, Watch& watch,
                   const char*& reason, bool one_look);
};

InPlace::InPlace() : s_(std::make_unique<State>()) {}

InPlace::~InPlace() = default;

bool InPlace::prepare(const char* name, const FileInfo& original, Folders* folders, bool at_name,
                      int& error) {
  abandon();
  // Each refusal's reason is taken at the call that refused, as the later
  // looks (at the folder's ACL, its flags) set errno anew.
  const auto refuse = [&](int why) {
    error = why;
    abandon();
    return false;
  };
  TempFile& file = s_->file;
  std::string target = name;
  struct stat st {};
  if (!original.regular) return refuse(0);
  if (!at_name && !resolve_links(target)) return refuse(errno);
  // No call explains a name that none can have.
  errno = 0;
  if (!file.split(target, folders)) return refuse(errno);
  // The folder's own reason: the calls made since looking at it say nothing of it.
  if (!file.place->usable) return refuse(file.place->unusable_error);
  // 0: the name holds another file now, as when one is saved anew meanwhile.
  errno = 0;
  if (!names_original(file.dir, file.base, original, st)) return refuse(errno);
  s_->owner = st.st_uid;
  s_->group = st.st_gid;
  s_->mode = st.st_mode & 07777;
  s_->links = static_cast<unsigned>(st.st_nlink);
  // The new file is readable by its owner only while it is written, unless
  // it is made with the original's owner and group already (the folder's own
  // group where the folder passes it on): then the original's rights, less
  // the set-id bits, give away nothing the original does not.
  static const uid_t user = geteuid();
  static const gid_t group = getegid();
  const std::uint64_t made_group = (file.place->mode & S_ISGID) != 0 ? file.place->group : group;
  s_->create_mode = s_->owner == user && s_->group == made_group ? s_->mode & 0777 : 0600;
  return true;
}

int InPlace::make(int& error) {
  catch_ending_signals();
  const int fd = s_->file.make(s_->create_mode);
  if (fd < 0) {
    error = errno;
    abandon();
  }
  return fd;
}

const char* InPlace::seal(int in) const {
  if (const char* error = seal_attributes(in)) return error;
  return fsync(s_->file.fd) == 0 ? nullptr : std::strerror(errno);
}

const char* InPlace::seal_attributes(int in) const {
  const int fd = s_->file.fd;
  struct stat made {};
  if (fstat(fd, &made) != 0) return std::strerror(errno);
  s_->sealed_size = made.st_size;
  s_->sealed_modified = made.st_mtim;
  s_->sealed_file.device = static_cast<std::uint64_t>(made.st_dev);
  s_->sealed_file.id = static_cast<std::uint64_t>(made.st_ino);
  // The owner first: a change of owner clears the set-id bits and file
  // capabilities, so those are set after it. Where the owner or group cannot
  // be kept, the conversion is refused, never done with another owner. Where
  // the new file has them already, there is nothing to ask of the system
  // (some file systems cannot change an owner at all).
  // The same for the mode: a file system with fixed modes (FAT) refuses any
  // change. The mode is looked at again only where an ACL may have changed it.
  const bool owned = made.st_uid == s_->owner && made.st_gid == s_->group;
  bool mode_touched = false;
  if ((!owned && fchown(fd, static_cast<uid_t>(s_->owner), static_cast<gid_t>(s_->group)) != 0) ||
      copy_attributes(in, fd, false, s_->file.place->inherits, mode_touched) != 0 ||
      (mode_touched && fstat(fd, &made) != 0) ||
      ((made.st_mode & 07777) != s_->mode && fchmod(fd, s_->mode) != 0)) {
    return std::strerror(errno);
  }
  return nullptr;
}

void InPlace::start_flush() const {
#ifdef SYNC_FILE_RANGE_WRITE
  sync_file_range(s_->file.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

int InPlace::temp_fd() const { return s_->file.fd; }

int InPlace::folder_fd() const { return s_->file.dir; }

const char* InPlace::name_temp_file() { return s_->file.name() ? nullptr : std::strerror(errno); }

bool InPlace::temp_file_named() const { return s_->file.named; }

const char* InPlace::close_temp_file() { return s_->file.close(); }

Put InPlace::put(int& in, const FileInfo& baseline, Watch& watch, const char*& reason) {
  reason = nullptr;
  // Which file the original is: as at the baseline, held open since.
  const Put result = s_->put_in_place(in, baseline, baseline, watch, reason, true);
  close(in);
  in = -1;
  return result;
}

FlushScope InPlace::flush_scope() {
  Folder& folder = *s_->file.place;
  if (!folder.flush_known) {
    folder.flush = flush_kind(folder);
    folder.flush_known = true;
  }
  return {folder.flush, folder.info.device, folder.info.id};
}

bool InPlace::was_only_name() const { return s_->links == 1; }

// Puts the named new file in place of the original, if the name still leads
// to it. An exchange of the two names, then a look at what came out, leaves
// no moment in which another file moved over the name could be lost; nor a
// write to the original made before the look.
Put InPlace::State::put_in_place(int in, const FileInfo& original, const FileInfo& baseline,
                                 Watch& watch, const char*& reason, bool one_look) {
  if (!file.exchange()) {
    if (errno == ENOENT) return Put::elsewhere;
    if (errno != EINVAL && errno != ENOSYS) {
      reason = std::strerror(errno);
      return Put::failed;
    }
    // A file system without the exchange: check, then rename. What the
    // original is now, as the watch and its times tell, is looked at last.
    if (!names_original(file.dir, file.base, original)) return Put::elsewhere;
    if (watch.changed_since(in, baseline, true)) return Put::original_changed;
    if (!file.rename_over()) {
      reason = std::strerror(errno);
      return Put::failed;
    }
    return Put::done;
  }
  // The new file's name now leads to what was at the original's. In a
  // group, that look serves as the original's own too.
  FileInfo out;
  const bool original_out = one_look ? file.holds(original, out) : file.holds(original);
  // Its time of change is left out: moving the file to another name sets it.
  if (original_out && !watch.changed_once_moved(in, baseline, one_look ? &out : nullptr)) {
    if (!file.remove_replaced()) {
      reason = file.with_place(std::strerror(errno), text::the_original);
      return Put::failed;
    }
    return Put::done;
  }
  // Another file had taken the name, or the original was written to: it goes
  // back, and the new file goes. Unless a file was moved over the name since
  // the exchange (an editor's next save): that one is the newest, and stays;
  // what came out stays where it is now, and the message says where.
  const char* const what = original_out ? text::the_original : text::the_file_in_its_name;
  const char* const why = original_out ? text::changed : text::another_took_name;
  if (!names_original(file.dir, file.base, sealed_file)) {
    file.disown();
    reason = file.with_place(why, what);
    return Put::failed;
  }
  if (!file.exchange()) {
    file.disown();
    reason = file.with_place(std::strerror(errno), what);
    return Put::failed;
  }
  // One moved over the name between that look and the swap back came out
  // instead of the new file: it goes back on the name.
  if (!file.holds(sealed_file)) {
    file.disown();
    const bool back = file.exchange();
    reason = file.with_place(back ? why : std::strerror(errno),
                             back ? what : text::the_file_in_its_name);
    return Put::failed;
  }
  // Whatever was written through the name while it held the new file is kept there.
  if (written_since_sealed()) {
    file.disown();
    reason = file.with_place(original_out ? text::changed : text::another_took_name,
                             text::the_written_new_file);
    return Put::failed;
  }
  return original_out ? Put::original_changed : Put::elsewhere;
}

// Once the names are exchanged back: whether the new file was written to, or
// its rights changed, while it had the original's name. A write of the same
// length within the same tick of the file clock as our last goes unseen.
bool InPlace::State::written_since_sealed() const {
  struct stat st {};
  return !file.stat_temp_file(st) || st.st_size != sealed_size ||
         st.st_mtim.tv_sec != sealed_modified.tv_sec ||
         st.st_mtim.tv_nsec != sealed_modified.tv_nsec || (st.st_mode & 07777) != mode ||
         st.st_uid != owner || st.st_gid != group;
}

Put InPlace::replace(int& in, const FileInfo& baseline, Watch& watch, const char*& reason) {
  reason = nullptr;
  Put result = Put::failed;
  TempFile& file = s_->file;
  FileInfo original;
  if (!file_info(in, original)) reason = std::strerror(errno);
  {
    // From naming the new file to removing the original, the ending signals
    // wait: their handler then finds the new file named, to be removed, or
    // the work done, never the original under the new file's name.
    const SignalsHeld held;
    // A file flushed while it had no name, then named, can come back empty
    // after a power cut (btrfs): flushed again once named, it does not.
    if (reason == nullptr && !file.named && (!file.name() || fsync(file.fd) != 0)) {
      reason = std::strerror(errno);
    }
    if (const char* error = file.close(); error != nullptr && reason == nullptr) reason = error;
    if (reason == nullptr) result = s_->put_in_place(in, original, baseline, watch, reason, false);
  }
  // The replace is only durable once the folder is flushed too. A folder
  // opened only as a path cannot be, and says so with EBADF: nothing more to be done.
  if (result == Put::done && fsync(file.dir) != 0 && errno != EBADF) {
    reason = std::strerror(errno);
    result = Put::failed;
  }
  // Otherwise the caller drops the new file, and learns whether it could.
  if (result == Put::done) abandon();
  close(in);
  in = -1;
  return result;
}

const char* InPlace::abandon() { return s_->file.abandon(); }

}  // namespace platform
