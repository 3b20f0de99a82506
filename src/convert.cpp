// The conversion run: the input read, filtered and written a window at a time.
#include "convert.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "files.h"
#include "replace.h"
#include "signals.h"
#include "strip_cr.h"
#include "watch.h"

namespace {

// The input is read, filtered and written this much at a time: the blocks
// stay in the processor's cache between the read, the filter and the write.
// 256 KiB measured fastest (docs/performance.md): smaller windows pay more
// system calls, larger ones spill out of the cache.
const std::int64_t window = std::int64_t{256} << 10;

// Why a stream failed, and whose name goes with it.
struct Failure {
  const char* reason = nullptr;
  bool reading = false;      // the input's fault, else the output's
  std::int64_t written = 0;  // bytes that reached the output
};

// Fills p with exactly count bytes of in; nullptr, or why not.
const char* read_block(int in, char* p, std::int64_t count) {
  for (std::int64_t got = 0; got < count;) {
    const std::int64_t n = platform::read_some(in, p + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::last_error();
    if (n == 0) return "file shrank while being read";
    got += n;
  }
  return nullptr;
}

// Writes all count bytes of buffer to out; nullptr, or why not.
const char* write_block(int out, const char* buffer, std::int64_t count) {
  for (std::int64_t done = 0; done < count;) {
    const std::int64_t n = platform::write_some(out, buffer + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::last_error();
    done += n;
  }
  return nullptr;
}

// Whether in, read to size, ends there: one more byte means it grew.
Failure at_end(int in, std::int64_t written) {
  char extra;
  std::int64_t n;
  do n = platform::read_some(in, &extra, 1);
  while (n < 0 && errno == EINTR);
  if (n < 0) return {platform::last_error(), true, written};
  if (n > 0) return {"file grew while being read", true, written};
  return {nullptr, false, written};
}

// Streams the bytes of in from done to size through the filter to out, a
// window at a time, and checks that the file ends there, so a file that
// changes size under us is never converted in part.
Failure stream(int in, std::int64_t done, std::int64_t size, char* p, char* buffer,
               std::int64_t block, int out, platform::Watch& watch) {
  std::int64_t written = 0;
  while (done < size) {
    const std::int64_t count = std::min(block, size - done);
    if (const char* error = read_block(in, p, count)) return {error, true, written};
    watch.read(p, count);
    const auto kept =
        static_cast<std::int64_t>(strip_cr(p, static_cast<std::size_t>(count), buffer));
    if (const char* error = write_block(out, buffer, kept)) return {error, false, written};
    written += kept;
    done += count;
  }
  return at_end(in, written);
}

// Reads in from its start, a window at a time, up to the first window that
// holds a CR, which is left in p: start is where it begins and count its
// length; start is size when there is none, checked to be the file's end.
// The windows before it are not kept: they are copied again later.
Failure find_first_cr(int in, std::int64_t size, char* p, std::int64_t block,
                      platform::Watch& watch, std::int64_t& start, std::int64_t& count) {
  for (start = 0; start < size; start += count) {
    count = std::min(block, size - start);
    if (const char* error = read_block(in, p, count)) return {error, true};
    watch.read(p, count);
    if (std::memchr(p, '\r', static_cast<std::size_t>(count)) != nullptr) return {};
  }
  return at_end(in, 0);
}

// Copies the first count bytes of in, which hold no CR, to out as they are:
// within the system where it can, else through buffer, a window at a time.
// The input's own position is left as it is.
Failure copy_start(int in, std::int64_t count, char* buffer, std::int64_t block, int out) {
  std::int64_t done = 0;
  // Any failure here is left to the reads and writes below to meet again
  // and name: a copy's error does not say which side failed.
  for (std::int64_t n = 0; done < count; done += n) {
    n = platform::copy_some(in, done, out, count - done);
    if (n <= 0) break;
  }
  while (done < count) {
    const std::int64_t n = platform::read_some_at(in, buffer, std::min(block, count - done), done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {platform::last_error(), true};
    if (n == 0) return {"file shrank while being read", true};
    if (const char* error = write_block(out, buffer, n)) return {error, false};
    done += n;
  }
  return {};
}

const char* const changed = "file changed while being converted";

// What convert_file returns to write the result again, through the name.
const int write_through = -1;

// One run: its files, its watch, and what it must undo on a failure. Whatever
// it still holds when it ends, on any path, is released, so that a process
// can convert one file after another.
struct Run {
  const char* file_name;
  const char* new_file;
  int in = -1;
  platform::FileInfo in_info;  // the input as first read: the baseline of later checks
  // Where the kept bytes go. A new file that takes new_file's place once
  // complete: in place, where new_file is the input file, so that the only
  // copy of the data is never emptied before it has been read; and where
  // new_file is another regular file, or none yet, so that it holds its old
  // bytes or the whole result, never part of it. Otherwise new_file itself.
  enum class Way { in_place, replaced, through };
  Way way = Way::through;
  int out = -1;
  int out_slot = -1;         // written through: its record for the signal handler
  std::int64_t written = 0;  // written through: bytes written so far
  platform::Watch watch;
  platform::Replacement replacement;
  platform::Folders* folders = nullptr;  // in a batch: the folders its files share
  bool may_retry = false;                // in a batch: see refuse()
  const Batch::Admit* admit = nullptr;   // in a batch: asked once the input is looked at
  // Set when a run could not remove its new file: where it is left, said
  // with the run's message, so the user can remove it.
  const char* left_behind = nullptr;

  Run(const char* file_name_, const char* new_file_) : file_name(file_name_), new_file(new_file_) {}
  ~Run() {
    close_through();
    if (in >= 0) platform::close_file(in);
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Reports "name: reason" and gives the failure status.
  int report(const char* name, const char* reason) const {
    if (left_behind != nullptr) {
      std::fprintf(stderr, "%s: %s; %s\n", name, reason, left_behind);
    } else {
      std::fprintf(stderr, "%s: %s\n", name, reason);
    }
    return 1;
  }

  // Reports a file that cannot be opened, or used as asked, by its name alone,
  // and gives the failure status.
  int refuse(const char* name) const {
    // Out of descriptors, in a batch with files waiting: those are finished
    // first, which lets theirs go, and this file is tried again.
    if (may_retry && (errno == EMFILE || errno == ENFILE)) return Batch::retry;
    if (left_behind != nullptr) return report(name, left_behind);
    std::fprintf(stderr, "%s\n", name);
    return 1;
  }

  // Whether file_name still leads to the input: a file moved over the name
  // since is not the one being converted. The input's size and times become
  // the baseline that later checks compare against.
  bool still_named() {
    platform::FileInfo named;
    return platform::file_info(in, in_info) && platform::name_info(file_name, named) &&
           platform::same_file(named, in_info);
  }

  // Opens where the kept bytes go, and gives the exit status of a refusal, or 0.
  // In place when new_file leads to the input, as looked up: then new_file is
  // never opened for writing, let alone created, so a name changed meanwhile
  // into a link elsewhere, a FIFO or a device is never written, and a running
  // program can be converted.
  int open_output() {
    // One name given twice means in place, and nothing else: its watch has
    // started, and the baseline is taken.
    const bool one_name = std::strcmp(file_name, new_file) == 0;
    platform::FileInfo named;
    const bool in_place =
        one_name || (platform::name_info(new_file, named) && platform::same_file(named, in_info));
    // Where the name is no link, the file is at the name itself: prepare
    // need not look for it.
    bool at_name = false;
    if (one_name) {
      if (!platform::name_entry(file_name, named)) return report(file_name, changed);
      at_name = !named.link;
      if ((!at_name && !platform::name_info(file_name, named)) ||
          !platform::same_file(named, in_info)) {
        return report(file_name, changed);
      }
    } else {
      // In place, the new file would undo a change of rights or owner too.
      watch.start(in, in_info, in_place);
      if (!still_named()) return report(file_name, changed);
    }
    // In place, the new file is made only once the input turns out to need
    // a change (make_new_file).
    if (in_place) {
      way = Way::in_place;
      if (!platform::may_write(new_file)) return refuse(new_file);
      return replacement.prepare(new_file, in_info, folders, at_name) ? 0 : refuse(new_file);
    }
    switch (replacement.begin_output(new_file, in_info, out)) {
      case platform::Begun::ready:
        way = Way::replaced;
        return 0;
      case platform::Begun::is_input:
        // The name was moved to the input since it was looked up.
        return report(file_name, changed);
      case platform::Begun::write_through:
        break;
    }
    return open_through();
  }

  // Opens new_file itself, created where missing but not emptied: its bytes
  // are written from the start, and it is cut to their length at the end,
  // whatever size the system said it had.
  int open_through() {
    way = Way::through;
    written = 0;
    out = replacement.open_found(new_file);
    platform::FileInfo info;
    if (out < 0 || !platform::file_info(out, info)) return refuse(new_file);
    // The name was moved to the input since it was looked up: nothing is written.
    if (platform::same_file(info, in_info)) return report(file_name, changed);
    // Bytes reach it before the run is over: a run ended by a signal leaves it
    // empty, as any failure does.
    platform::catch_ending_signals();
    out_slot = platform::remember_output(out);
    return 0;
  }

  void close_through() {
    if (way != Way::through || out < 0) return;
    platform::forget(out_slot);
    platform::close_file(out);
    out = -1;
  }

  // In place: the new file, beside the input, and the exit status of a refusal, or 0.
  int make_new_file() {
    out = replacement.make();
    return out >= 0 ? 0 : refuse(new_file);
  }

  // In place, when the input holds no CR: it stays as it is, nothing made,
  // written or flushed, if it was not written to while it was read.
  int leave_as_is() {
    return watch.changed_since(in, in_info, true) ? report(file_name, changed) : 0;
  }

  // Drops an unfinished output: the new file goes and the name keeps what it
  // held; a name written through is emptied again (a pipe or a device keeps
  // what it was given).
  void discard() {
    if (way != Way::through) {
      left_behind = replacement.abandon();
      return;
    }
    platform::FileInfo info;
    if (platform::file_info(out, info)) platform::cut(out, info, 0);
    close_through();
  }

  // Once every byte is written: the input checked, then the new file put in
  // the name's place, or the name written through cut to length and closed.
  // write_through when the replace was refused and the result must be
  // written again, through the name.
  int finish() {
    if (way == Way::in_place) return finish_in_place();
    // A write to the input while it was read may have torn the copy; a
    // change of its rights may come with a rewrite whose time was put back.
    if (watch.changed_since(in, in_info, true)) {
      discard();
      return report(file_name, changed);
    }
    if (way == Way::through) {
      platform::FileInfo info;
      if (!platform::file_info(out, info) || !platform::cut(out, info, written)) {
        const int status = report(new_file, platform::last_error());
        discard();
        return status;
      }
      platform::forget(out_slot);
      const int closed = platform::close_file(out);
      out = -1;
      return closed == 0 ? 0 : report(new_file, platform::last_error());
    }
    const char* error = nullptr;
    const platform::Replaced result = replacement.replace_output(error);
    if (result != platform::Replaced::done) discard();
    switch (result) {
      case platform::Replaced::done:
        return 0;
      case platform::Replaced::write_through:
        left_behind = nullptr;
        return write_through;
      case platform::Replaced::elsewhere:
      case platform::Replaced::changed:
        return refuse(new_file);
      case platform::Replaced::failed:
        break;
    }
    return report(new_file, error);
  }

  // In place: the new file takes the original's owner, rights and attributes
  // and reaches the disk; then, if the original is as it was read, it is
  // replaced, unless its name has been given to another file meanwhile.
  int finish_in_place() {
    if (const char* error = replacement.seal(in)) return failed_step(error);
    // Nothing written to the input, and its rights, owner and attributes not
    // changed, which the new file would otherwise undo.
    if (watch.changed_since(in, in_info, true)) {
      discard();
      return report(file_name, changed);
    }
    const char* error = nullptr;
    const platform::Replaced result = replacement.replace(in, in_info, watch, error);
    return replaced(result, error);
  }

  // The status of an in-place replace that ended so; the new file dropped
  // unless it took the original's place.
  int replaced(platform::Replaced result, const char* error) {
    if (result != platform::Replaced::done) discard();
    switch (result) {
      case platform::Replaced::done:
        return 0;
      case platform::Replaced::elsewhere:
      case platform::Replaced::write_through:
        return refuse(new_file);
      case platform::Replaced::changed:
        return report(file_name, changed);
      case platform::Replaced::failed:
        break;
    }
    return report(new_file, error);
  }

#ifndef _WIN32
  // In place, for a batch: the new file takes the original's owner, rights
  // and attributes, and waits for the batch's flushes.
  int seal_for_batch() {
    if (const char* error = replacement.seal_attributes(in)) return failed_step(error);
    return Batch::pending;
  }
#endif

  // Drops the new file after a failed step, and gives the status of error.
  int failed_step(const char* error) {
    discard();
    return report(new_file, error);
  }
};

// The blocks of one run, released however it ends.
struct Blocks {
  char* p = nullptr;
  char* buffer = nullptr;
  Blocks() = default;
  ~Blocks() {
    std::free(buffer);
    std::free(p);
  }
  Blocks(const Blocks&) = delete;
  Blocks& operator=(const Blocks&) = delete;
};

// The run, to the end; or, with in_batch, in place up to the flushes, which
// the batch then makes for many files at once (Batch::pending).
int convert(Run& run, const RunOptions& options, bool in_batch) {
  const char* const file_name = run.file_name;
  const char* const new_file = run.new_file;
  // A refusal tells running out of descriptors by errno: none left from before.
  errno = 0;
  run.in = platform::open_input(file_name);
  if (run.in < 0) return run.refuse(file_name);
  // One name given twice means in place or nothing: the watch starts before
  // the input's baseline is taken, so that no change falls between the two.
  if (std::strcmp(file_name, new_file) == 0) run.watch.start(run.in, run.in_info, true);
  if (!platform::file_info(run.in, run.in_info)) return run.refuse(file_name);
  if (run.admit != nullptr) {
    if (const int verdict = (*run.admit)(file_name, run.in_info)) return verdict;
  }
  // A directory may open, but holds no bytes to convert: refuse it like a missing file.
  if (run.in_info.directory) return run.refuse(file_name);

  // -1 when the input cannot seek (a pipe); refused like an empty file, which
  // has no bytes to convert. A regular file's size is known already; one
  // that says 0 (as the system's own generated files do) is asked again.
  // Blocks the size of the window, or of a smaller file; the messages give
  // the input's size.
  const bool sized = run.in_info.regular && run.in_info.size > 0;
  const std::int64_t size = sized ? run.in_info.size : platform::seek(run.in, 0, SEEK_END);
  if (size == 0 && options.empty_left) return 0;
  const std::int64_t block = std::min(size, window);
  const char* const end = options.whole_messages ? "\n" : "";
  Blocks blocks;
  blocks.p = size > 0 ? static_cast<char*>(std::malloc(static_cast<std::size_t>(block))) : nullptr;
  if (blocks.p == nullptr) {
    std::fprintf(stderr, "p = malloc(size)\n%" PRId64 " bytes%s", size, end);
    return 1;
  }
  // The filter may store a little past the bytes it keeps.
  blocks.buffer = static_cast<char*>(std::malloc(static_cast<std::size_t>(block) + strip_cr_slack));
  if (blocks.buffer == nullptr) {
    std::fprintf(stderr, "buffer = malloc(size)\n%" PRId64 " bytes%s", size, end);
    return 1;
  }
  if (!sized) platform::seek(run.in, 0, SEEK_SET);

  if (const int status = run.open_output()) return status;
  // In place, the input is read up to its first CR before anything is made:
  // a file with none is left as it is, and one whose first CR comes late has
  // its start copied to the new file as it is.
  std::int64_t done = 0;
  if (run.way == Run::Way::in_place) {
    std::int64_t count = 0;
    if (const Failure failed = find_first_cr(run.in, size, blocks.p, block, run.watch, done, count);
        failed.reason != nullptr) {
      return run.report(file_name, failed.reason);
    }
    if (done == size) return run.leave_as_is();
    if (const int status = run.make_new_file()) return status;
    Failure failed = copy_start(run.in, done, blocks.buffer, block, run.out);
    if (failed.reason == nullptr) {
      const auto kept = static_cast<std::int64_t>(
          strip_cr(blocks.p, static_cast<std::size_t>(count), blocks.buffer));
      if (const char* error = write_block(run.out, blocks.buffer, kept)) failed = {error, false};
    }
    if (failed.reason != nullptr) {
      run.discard();
      return run.report(failed.reading ? file_name : new_file, failed.reason);
    }
    done += count;
  }
  for (;;) {
    const Failure failed =
        stream(run.in, done, size, blocks.p, blocks.buffer, block, run.out, run.watch);
    run.written = failed.written;
    if (failed.reason != nullptr) {
      run.discard();
      return run.report(failed.reading ? file_name : new_file, failed.reason);
    }
#ifdef _WIN32
    // Windows replaces each file whole: no flush to share.
    static_cast<void>(in_batch);
    const int status = run.finish();
#else
    const int status =
        in_batch && run.way == Run::Way::in_place ? run.seal_for_batch() : run.finish();
#endif
    if (status != write_through) return status;
    // The replace was refused (a bind-mounted file, a folder out of room):
    // the result is written once more, through the name, as it was read.
    platform::seek(run.in, 0, SEEK_SET);
    done = 0;
    if (const int refused = run.open_through()) return refused;
  }
}

}  // namespace

int convert_file(const char* file_name, const char* new_file, const RunOptions& options) {
  Run run(file_name, new_file);
  return convert(run, options, false);
}

struct Batch::Runs {
#ifndef _WIN32
  // Kept until the runs that use them are done: declared first, gone last.
  platform::Folders folders;
#endif
  std::vector<std::unique_ptr<Run>> list;
};

Batch::Batch(const RunOptions& options, Admit admit)
    : runs_(std::make_unique<Runs>()), options_(options), admit_(std::move(admit)) {}

Batch::~Batch() = default;

std::size_t Batch::size() const { return runs_->list.size(); }

std::int64_t Batch::bytes() const {
  std::int64_t total = 0;
  for (const auto& run : runs_->list) total += run->in_info.size;
  return total;
}

int Batch::add(const char* name) {
  auto run = std::make_unique<Run>(name, name);
  run->admit = &admit_;
#ifdef _WIN32
  // One file at a time: Windows has no flush to share here.
  return convert(*run, options_, false);
#else
  run->folders = &runs_->folders;
  run->may_retry = !runs_->list.empty();
  const int status = convert(*run, options_, true);
  if (status == pending) runs_->list.push_back(std::move(run));
  return status;
#endif
}

int Batch::finish() {
  int status = 0;
#ifndef _WIN32
  std::vector<std::unique_ptr<Run>>& list = runs_->list;
  // Ends a file's run with status s.
  const auto end = [&status](std::unique_ptr<Run>& run, int s) {
    if (s != 0) status = 1;
    run.reset();
  };
  // Each file's folder, and how its files are flushed.
  std::vector<std::pair<platform::FileInfo, platform::Flush>> where(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const platform::Folder& folder = list[i]->replacement.folder();
    where[i] = {folder.info, folder.flush};
  }
  // Each step for every file before the next: the system can write the new
  // files out together, and one commit of a journal can carry many flushes;
  // where one flush of the file system does it, once for all its files. With
  // folders, the flush that makes the new names durable.
  const auto flush_all = [&](bool folders) {
    std::vector<std::pair<platform::FileInfo, const char*>> flushed;  // per folder, or file system
    for (std::size_t i = 0; i < list.size(); ++i) {
      std::unique_ptr<Run>& run = list[i];
      if (!run) continue;
      const platform::FileInfo& folder = where[i].first;
      if (where[i].second == platform::Flush::none) continue;
      const bool whole = where[i].second == platform::Flush::file_system;
      const auto seen = std::find_if(flushed.begin(), flushed.end(), [&](const auto& f) {
        return whole ? f.first.device == folder.device && f.first.id == 0
                     : folders && platform::same_file(f.first, folder);
      });
      const char* error = nullptr;
      if (seen != flushed.end()) {
        error = seen->second;
      } else if (whole) {
        error = run->replacement.flush_file_system();
        platform::FileInfo device;
        device.device = folder.device;
        flushed.emplace_back(device, error);
      } else if (folders) {
        error = run->replacement.flush_folder();
        flushed.emplace_back(folder, error);
      } else {
        error = run->replacement.flush();
      }
      if (error == nullptr) continue;
      // Once in place the file is converted, but not yet safe from a crash.
      if (folders) {
        end(run, run->report(run->new_file, error));
      } else {
        end(run, run->failed_step(error));
      }
    }
  };
  // Where each file is flushed on its own, the writing of them all is
  // started first, so that each flush waits for less; one flush of the file
  // system starts and waits for them all itself.
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (where[i].second == platform::Flush::each) list[i]->replacement.start_flush();
  }
  flush_all(false);
  // Without a watch, a change of links shows only in the time of change,
  // which the last look cannot use (a move sets it): looked at here. With
  // one, the last look sees every change the watch reports.
  for (auto& run : list) {
    if (run && !run->watch.watching() && run->watch.changed_since(run->in, run->in_info, true)) {
      run->discard();
      end(run, run->report(run->file_name, changed));
    }
  }
  {
    // From naming the first new file to removing the last original, the
    // ending signals wait, as in a single run.
    const platform::SignalsHeld held;
    for (auto& run : list) {
      if (!run) continue;
      if (const char* error = run->replacement.name_new_file()) end(run, run->failed_step(error));
    }
    // A file flushed while it had no name can come back empty after a power
    // cut (btrfs): flushed again once named.
    flush_all(false);
    for (auto& run : list) {
      if (!run) continue;
      if (const char* error = run->replacement.close_new_file()) {
        end(run, run->failed_step(error));
        continue;
      }
      const char* error = nullptr;
      const platform::Replaced result =
          run->replacement.put(run->in, run->in_info, run->watch, error);
      if (result != platform::Replaced::done) {
        end(run, run->replaced(result, error));
      } else if (run->replacement.was_only_name()) {
        run->watch.ended();
      }
    }
  }
  // Until its folder is flushed no replace is durable. A failure there fails
  // every file it covered, each already converted.
  flush_all(true);
  for (auto& run : list) end(run, 0);
  list.clear();
  runs_->folders.clear();
#else
  runs_->list.clear();
#endif
  return status;
}
