// The conversion run: the input read, filtered and written a window at a time.
#include "convert.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "run.h"
#include "signals.h"
#include "strip_cr.h"
#include "texts.h"

namespace korvan {

Run::Run(const char* file_name, const char* new_file, const RunOptions& options,
         const InBatch& batch)
    : input(file_name),
      new_file_(new_file),
      options_(options),
      batch_(batch),
      messages_(options.program, options.whole_messages, options.quiet) {}

namespace {

// Whether a file that failed so may succeed once the files waiting are done.
bool retry_later(const Ending& ending) {
  switch (ending.error) {
    case EMFILE:
    case ENFILE:
      return ending.outcome == Outcome::refused;
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
      // The new file's making or writing, as the run's own errors say no more.
      return ending.outcome == Outcome::refused || ending.outcome == Outcome::failed;
    default:
      return false;
  }
}

}  // namespace

Run::~Run() {
  if (output_) output_->close_written();
  input.close();
}

Outcome Run::end(const Ending& ending) {
  // The last step went on to nothing more: the run is done.
  const Outcome outcome = ending.outcome == Outcome::go_on ? Outcome::done : ending.outcome;
  // Out of descriptors, or of room or inodes for the new file, in a batch
  // with files waiting: those are finished first, which lets their
  // descriptors go and frees their originals' room, and this file is tried
  // again. Not where its new file was left behind: that is said now.
  if (retry_later(ending) && (!output_ || output_->left_behind == nullptr) &&
      (batch_.may_retry || (batch_.others != nullptr && (*batch_.others)()))) {
    return Outcome::retry;
  }
  if (outcome == Outcome::failed || outcome == Outcome::refused || outcome == Outcome::left_alone) {
    // A file of a group ends as the group does, among the others' ends: its
    // message goes with its own file.
    Said* const before = batch_.said != nullptr ? say_into(batch_.said) : nullptr;
    messages_.say(ending, output_ ? output_->left_behind : nullptr);
    if (batch_.said != nullptr) say_into(before);
  }
  return outcome;
}

// Follows the input's name as the caller's own links lead, and no other
// user's: found is the file reached, which the open must reach too; walked,
// whether the system made that walk at all.
Ending Run::walk_to_input(platform::FileInfo& found, bool& walked) {
  std::string link;
  walked = true;
  switch (platform::walk_own_links(input.name, found, link)) {
    case platform::Walk::found:
      return go_on();
    case platform::Walk::not_walked:
      walked = false;
      return go_on();
    case platform::Walk::foreign_link:
      walk_note_ = text::foreign_link(link);
      return refusal_because(input.name, walk_note_.c_str());
    case platform::Walk::failed:
      break;
  }
  return refusal(input.name, errno);
}

// Opens the input and takes its baseline: one order, whatever follows.
// walked_to: the file the walk of the name found, if it was walked; opened:
// the input is open and looked at already.
Ending Run::open_input(const platform::FileInfo* walked_to, bool opened) {
  const char* const name = input.name;
  // One name given twice means in place or nothing.
  const bool one_name = std::strcmp(name, new_file_) == 0;
  if (!opened) {
    const bool watch = one_name && !checks_at_first_cr();
    if (const Ending ended = input.open(options_.regular_only, watch, walked_to); ended.ended()) {
      return ended;
    }
  }
  if (batch_.admit != nullptr) {
    if (const Outcome verdict = (*batch_.admit)(name, input.baseline); verdict != Outcome::go_on) {
      return {verdict};
    }
  }
  // A directory may open, but holds no bytes to convert: refused like a missing file.
  if (input.baseline.directory) return refusal(name, EISDIR);
  // A device or a pipe has no bytes of its own to replace.
  if (options_.regular_only && !input.baseline.regular) {
    return refusal_because(name, text::not_regular);
  }
  return go_on();
}

// Blocks the size of the window, or of a smaller file; false, said, when
// there is none (an empty input asks for none: refused as korvan always has).
bool Run::take_blocks(std::int64_t size, Blocks& blocks) {
  blocks.block = std::min(size, window);
  const auto bytes = static_cast<std::size_t>(blocks.block);
  blocks.spare = checks_at_first_cr();
  blocks.p = size > 0 ? static_cast<char*>(std::malloc(bytes + (blocks.spare ? 1 : 0))) : nullptr;
  if (blocks.p == nullptr) {
    messages_.no_memory(input.name, Messages::Block::p, size);
    return false;
  }
  // The filter may store a little past the bytes it keeps.
  blocks.buffer = static_cast<char*>(std::malloc(bytes + strip_cr_slack));
  if (blocks.buffer == nullptr) {
    messages_.no_memory(input.name, Messages::Block::buffer, size);
    return false;
  }
  return true;
}

// Takes the baseline again, now that the watch has started, and says whether
// the input's name still leads to it: a file moved over the name since is
// not the one being converted.
bool Run::retake_baseline() {
  platform::FileInfo named;
  return platform::file_info(input.fd, input.baseline) && platform::name_info(input.name, named) &&
         platform::same_file(named, input.baseline);
}

// Where the kept bytes go, chosen once the names are looked at. In place
// when new_file leads to the input, as looked up: then new_file is never
// opened for writing, let alone created, so a name changed meanwhile into a
// link elsewhere, a FIFO or a device is never written, and a running program
// can be converted.
Ending Run::choose_output() {
  const char* const name = input.name;
  const bool one_name = std::strcmp(name, new_file_) == 0;
  platform::FileInfo named;
  in_place_ = one_name ||
              (platform::name_info(new_file_, named) && platform::same_file(named, input.baseline));
  // Where the name is no link, the file is at the name itself: prepare
  // need not look for it.
  bool at_name = false;
  if (one_name && checks_at_first_cr()) {
    // Begun once the first CR is found.
    output_ = std::make_unique<InPlaceOutput>(new_file_, batch_.folders != nullptr);
    return go_on();
  }
  if (one_name) {
    // Its watch has started, and the baseline is taken.
    if (!platform::name_entry(name, named)) return failure(name, text::changed);
    at_name = !named.link;
    if ((!at_name && !platform::name_info(name, named)) ||
        !platform::same_file(named, input.baseline)) {
      return failure(name, text::changed);
    }
  } else {
    // In place, the new file would undo a change of rights or owner too.
    input.watch.start(input.fd, input.baseline, in_place_);
    if (!retake_baseline()) return failure(name, text::changed);
  }
  if (in_place_) {
    auto output = std::make_unique<InPlaceOutput>(new_file_, batch_.folders != nullptr);
    InPlaceOutput& made = *output;
    output_ = std::move(output);
    return made.begin(input, batch_.folders, at_name);
  }
  auto output = std::make_unique<SecondNameOutput>(new_file_);
  const platform::Begun begun = output->begin(input);
  output_ = std::move(output);
  switch (begun) {
    case platform::Begun::ready:
      return go_on();
    case platform::Begun::is_input:
      // The name was moved to the input since it was looked up.
      return failure(name, text::changed);
    case platform::Begun::write_through:
      break;
  }
  return write_through();
}

// The second name written through, where its replace is refused: before a
// byte is written, or after (a bind-mounted file, a folder out of room).
Ending Run::write_through() {
  auto through = std::make_unique<ThroughOutput>(
      new_file_, static_cast<SecondNameOutput&>(*output_).release());
  ThroughOutput& opened = *through;
  output_ = std::move(through);
  return opened.begin(input);
}

// In place, the input is read up to its first CR before anything is made:
// a file with none is left as it is, and one whose first CR comes late has
// its start copied to the new file as it is. done: where the rest begins.
Ending Run::start_in_place(Blocks& blocks, std::int64_t size, std::int64_t& done) {
  std::int64_t count = 0;
  TextScan* const scan = scan_or_null();
  const bool late = checks_at_first_cr();
  // A file of more than a window is watched from the start: what is read
  // before the watch is read again once it starts, one window at most.
  const bool watch_first = late && size > blocks.block;
  if (watch_first) input.watch.start(input.fd, input.baseline, true);
  const Streamed streamed = find_first_cr(input.fd, size, blocks, input.watch, scan, done, count);
  if (streamed.not_text) return left_as_it_is();
  if (streamed.reason != nullptr) return failure(input.name, streamed.reason);
  // Nothing made, written or flushed, if it was not written to while it was
  // read. Where nothing was to be written, nothing a writer did is undone.
  if (done == size) {
    return !late && input.changed_since_read() ? failure(input.name, text::changed) : go_on();
  }
  if (late) {
    if (const Ending checked = checks_before_writing(blocks, count, !watch_first);
        checked.ended()) {
      return checked;
    }
  }
  if (const Ending made = in_place().make(); made.ended()) {
    // No room for the new file: a file that is no text is left as it is all the same.
    if (scan != nullptr &&
        scan_rest(input.fd, done + count, size, blocks, input.watch, *scan).not_text) {
      return left_as_it_is();
    }
    return made;
  }
  Streamed copied = copy_start(input.fd, done, blocks, output_->fd());
  if (copied.reason == nullptr) {
    const auto n = static_cast<std::size_t>(count);
    const auto kept =
        static_cast<std::int64_t>(scan != nullptr ? scan->strip(blocks.p, n, blocks.buffer)
                                                  : strip_cr(blocks.p, n, blocks.buffer));
    int error = 0;
    if (const char* reason = write_block(output_->fd(), blocks.buffer, kept, error)) {
      copied = {reason, false, 0, false, error};
    }
  }
  if (copied.reason != nullptr) {
    output_->discard();
    if (!copied.reading && scan != nullptr &&
        scan_rest(input.fd, done + count, size, blocks, input.watch, *scan).not_text) {
      return left_as_it_is();
    }
    return failure(copied.reading ? input.name : new_file_, copied.reason, copied.error);
  }
  done += count;
  return go_on();
}

// Once the first CR is found, in the window read into p (count bytes, from
// the start where read_again): the steps that guard the write, as korvan f f
// takes them before it reads. The watch starts; what was read before it is
// read again and must be what it was, so that no write between the open and
// the watch goes unseen (the times cannot show one in the same tick). The
// rights, owner and attributes the new file takes are all looked at from
// here on. Then the name must still lead to the file open, may be written,
// and its folder take the new file.
Ending Run::checks_before_writing(Blocks& blocks, std::int64_t count, bool read_again) {
  const char* const name = input.name;
  if (read_again) {
    input.watch.start(input.fd, input.baseline, true);
    // One byte more is asked for: a read that gives fewer ends the file.
    std::int64_t got = 0;
    while (got < count) {
      const std::int64_t n =
          platform::read_some_at(input.fd, blocks.buffer + got, count + 1 - got, got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += n;
    }
    if (got != count ||
        std::memcmp(blocks.buffer, blocks.p, static_cast<std::size_t>(count)) != 0) {
      return failure(name, text::changed);
    }
    input.watch.read(blocks.p, count);
  }
  // The walk's open followed no link: the name itself is the file, and its
  // folder's look below says whether it still is.
  bool at_name = opened_at_name_;
  if (!at_name) {
    platform::FileInfo named;
    if (!platform::name_entry(name, named)) return failure(name, text::changed);
    at_name = !named.link;
    if ((!at_name && !platform::name_info(name, named)) ||
        !platform::same_file(named, input.baseline)) {
      return failure(name, text::changed);
    }
  }
  return in_place().begin(input, batch_.folders, at_name);
}

TextScan* Run::scan_or_null() { return options_.text_only && in_place_ ? &scan_ : nullptr; }

// A file that is no text, and why.
Ending Run::left_as_it_is() {
  note_ = text::not_text(scan_);
  return leave_alone(input.name, note_.c_str());
}

// The rest of the input to the output, then the commit; once more, through
// the name, where a second name's replace is refused.
Ending Run::stream_and_commit(Blocks& blocks, std::int64_t size, std::int64_t done) {
  for (;;) {
    const Streamed streamed =
        stream(input.fd, done, size, blocks, output_->fd(), input.watch, scan_or_null());
    // The whole file decides: a binary byte late in it undoes what was begun.
    if (streamed.not_text) {
      output_->discard();
      return left_as_it_is();
    }
    if (streamed.reason != nullptr) {
      output_->discard();
      return failure(streamed.reading ? input.name : new_file_, streamed.reason, streamed.error);
    }
    const Ending committed = output_->commit(input, streamed.written);
    if (committed.outcome != Outcome::write_through) return committed;
    // The result is written once more, through the name, as it was read.
    platform::seek(input.fd, 0, SEEK_SET);
    done = 0;
    if (const Ending opened = write_through(); opened.ended()) return opened;
  }
}

Outcome Run::convert() {
  platform::FileInfo found;
  bool walked = false;
  if (options_.own_links_only && checks_at_first_cr()) {
    input.fd = platform::open_regular_without_links(input.name, input.baseline);
    opened_at_name_ = input.fd >= 0;
  }
  if (options_.own_links_only && !opened_at_name_) {
    if (const Ending stopped = walk_to_input(found, walked); stopped.ended()) return end(stopped);
  }
  if (const Ending opened = open_input(walked ? &found : nullptr, opened_at_name_);
      opened.ended()) {
    return end(opened);
  }
  // Another file opened than the walk found: the name changed in between,
  // by a save (a file moved over it) or a folder on the way swapped for a
  // link. Walked again, it must lead to the file opened.
  if (walked && !platform::same_file(found, input.baseline)) {
    if (const Ending stopped = walk_to_input(found, walked); stopped.ended()) return end(stopped);
    if (!platform::same_file(found, input.baseline)) {
      return end(failure(input.name, text::changed));
    }
  }
  // -1 when the input cannot seek (a pipe); refused like an empty file, which
  // has no bytes to convert. A regular file's size is known already; one
  // that says 0 (as the system's own generated files do) is asked again.
  const platform::FileInfo& info = input.baseline;
  const bool sized = info.regular && info.size > 0;
  const std::int64_t size = sized ? info.size : platform::seek(input.fd, 0, SEEK_END);
  if (size == 0 && options_.empty_left) return Outcome::done;
  Blocks blocks;
  if (!take_blocks(size, blocks)) return Outcome::failed;
  if (!sized) platform::seek(input.fd, 0, SEEK_SET);
  if (const Ending chosen = choose_output(); chosen.ended()) return end(chosen);
  std::int64_t done = 0;
  if (in_place_) {
    const Ending started = start_in_place(blocks, size, done);
    // No new file made: the input had no CR, and is left as it is.
    if (started.ended() || output_->fd() < 0) return end(started);
  }
  return end(stream_and_commit(blocks, size, done));
}

}  // namespace korvan

int convert_file(const char* file_name, const char* new_file, const RunOptions& options) {
  korvan::Run run(file_name, new_file, options);
  return korvan::exit_status(run.convert());
}
