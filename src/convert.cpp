// The conversion run: the input read, filtered and written a window at a time.
#include "convert.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"
#include "strip_cr.h"

namespace {

// Set when an in-place run could not remove its new file: where it is left,
// said with the run's message, so the user can remove it.
const char* left_behind = nullptr;

// Reports "name: reason" and gives the failure status.
int report(const char* name, const char* reason) {
  if (left_behind != nullptr) {
    std::fprintf(stderr, "%s: %s; %s\n", name, reason, left_behind);
  } else {
    std::fprintf(stderr, "%s: %s\n", name, reason);
  }
  return 1;
}

// Reports a file that cannot be opened, or used as asked, by its name alone,
// and gives the failure status.
int refuse(const char* name) {
  if (left_behind != nullptr) return report(name, left_behind);
  std::fprintf(stderr, "%s\n", name);
  return 1;
}

// The input is read, filtered and written this much at a time: the blocks
// stay in the processor's cache between the read, the filter and the write.
// 256 KiB measured fastest (docs/performance.md): smaller windows pay more
// system calls, larger ones spill out of the cache.
const std::int64_t window = std::int64_t{256} << 10;

// Why a stream failed, and whose name goes with it.
struct Failure {
  const char* reason = nullptr;
  bool reading = false;  // the input's fault, else the output's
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

// Streams the size bytes of in through the filter to out, a window at a time,
// and checks that the file ends there, so a file that changes size under us is
// never converted in part.
Failure stream(int in, std::int64_t size, char* p, char* buffer, std::int64_t block, int out) {
  for (std::int64_t done = 0; done < size;) {
    const std::int64_t count = std::min(block, size - done);
    if (const char* error = read_block(in, p, count)) return {error, true};
    const auto kept =
        static_cast<std::int64_t>(strip_cr(p, static_cast<std::size_t>(count), buffer));
    if (const char* error = write_block(out, buffer, kept)) return {error, false};
    done += count;
  }
  char extra;
  std::int64_t n;
  do n = platform::read_some(in, &extra, 1);
  while (n < 0 && errno == EINTR);
  if (n < 0) return {platform::last_error(), true};
  if (n > 0) return {"file grew while being read", true};
  return {};
}

// Where the kept bytes go: new_file itself, or, when new_file is the input
// file, a new file that replaces it once complete, so that the only copy of
// the data is never emptied before it has been read.
struct Output {
  int fd = -1;
  bool in_place = false;
};

const char* const changed = "file changed while being converted";

// Whether file_name still leads to the input, opened as in: a file moved over
// the name since is not the one being converted. Its size and times become
// the baseline that later checks compare against.
bool still_named(const char* file_name, int in, platform::FileInfo& in_info) {
  platform::FileInfo named;
  return platform::file_info(in, in_info) && platform::name_info(file_name, named) &&
         platform::same_file(named, in_info);
}

// Opens where the kept bytes go, and gives the exit status of a refusal, or 0.
// In place when new_file leads to the input, as looked up: then new_file is
// never opened for writing, let alone created, so a name changed meanwhile
// into a link elsewhere, a FIFO or a device is never written, and a running
// program can be converted. Otherwise new_file is created or emptied.
int open_output(const char* file_name, const char* new_file, int in, platform::FileInfo& in_info,
                Output& out) {
  platform::FileInfo named;
  out.in_place = platform::name_info(new_file, named) && platform::same_file(named, in_info);
  // In place, the new file would undo a change of rights or owner too.
  platform::watch(in, in_info, out.in_place);
  if (!still_named(file_name, in, in_info)) return report(file_name, changed);
  // One name given twice means in place, and nothing else.
  if (!out.in_place && std::strcmp(file_name, new_file) == 0) return report(file_name, changed);
  if (out.in_place) {
    if (!platform::may_write(new_file)) return refuse(new_file);
    out.fd = platform::begin_replace(new_file, in_info);
    return out.fd >= 0 ? 0 : refuse(new_file);
  }
  out.fd = platform::open_output(new_file);
  platform::FileInfo info;
  if (out.fd < 0 || !platform::file_info(out.fd, info)) return refuse(new_file);
  // The name was moved to the input since it was looked up: nothing is emptied.
  if (platform::same_file(info, in_info)) return report(file_name, changed);
  if (!platform::empty(out.fd, info)) return refuse(new_file);
  // Bytes reach it before the run is over: a run ended by a signal leaves it
  // empty, as any failure does.
  platform::empty_on_ending_signal(out.fd);
  return 0;
}

// Drops an unfinished output: in place, the new file goes and the original
// stays; a second name is emptied again, as it was before any byte reached it
// (a pipe or a device keeps what it was given).
void discard(Output& out) {
  if (out.in_place) {
    left_behind = platform::abandon_replace();
  } else {
    platform::FileInfo info;
    if (platform::file_info(out.fd, info)) platform::empty(out.fd, info);
    platform::empty_on_ending_signal(-1);
    platform::close_file(out.fd);
  }
}

}  // namespace

int convert_file(const char* file_name, const char* new_file) {
  const int in = platform::open_input(file_name);
  platform::FileInfo in_info;
  // A directory may open, but holds no bytes to convert: refuse it like a missing file.
  if (in < 0 || !platform::file_info(in, in_info) || in_info.directory) {
    return refuse(file_name);
  }

  // -1 when the input cannot seek (a pipe); refused like an empty file, which
  // has no bytes to convert. Blocks the size of the window, or of a smaller
  // file; the messages give the input's size.
  const std::int64_t size = platform::seek(in, 0, SEEK_END);
  const std::int64_t block = std::min(size, window);
  char* p = size > 0 ? static_cast<char*>(std::malloc(static_cast<std::size_t>(block))) : nullptr;
  if (p == nullptr) {
    std::fprintf(stderr, "p = malloc(size)\n%" PRId64 " bytes", size);
    return 1;
  }
  // The filter may store a little past the bytes it keeps.
  char* buffer = static_cast<char*>(std::malloc(static_cast<std::size_t>(block) + strip_cr_slack));
  if (buffer == nullptr) {
    std::fprintf(stderr, "buffer = malloc(size)\n%" PRId64 " bytes", size);
    return 1;
  }
  platform::seek(in, 0, SEEK_SET);

  Output out;
  if (const int status = open_output(file_name, new_file, in, in_info, out)) return status;

  if (const Failure failed = stream(in, size, p, buffer, block, out.fd); failed.reason != nullptr) {
    discard(out);
    return report(failed.reading ? file_name : new_file, failed.reason);
  }

  if (!out.in_place) {
    // A write to the input while it was read may have torn the copy.
    if (platform::changed_since(in, in_info, false)) {
      discard(out);
      return report(file_name, changed);
    }
    platform::empty_on_ending_signal(-1);
    if (platform::close_file(out.fd) != 0) return report(new_file, platform::last_error());
    platform::close_file(in);
  } else {
    // The new file takes the original's owner, rights and attributes and
    // reaches the disk; then, if the original is as it was read, it is
    // replaced, unless its name has been given to another file meanwhile.
    if (const char* error = platform::seal_replacement(in)) {
      discard(out);
      return report(new_file, error);
    }
    // Nothing written to the input, and its rights, owner and attributes not
    // changed, which the new file would otherwise undo.
    if (platform::changed_since(in, in_info, true)) {
      discard(out);
      return report(file_name, changed);
    }
    const char* error = nullptr;
    const platform::Replaced result = platform::replace(in, in_info, error);
    if (result != platform::Replaced::done) discard(out);
    switch (result) {
      case platform::Replaced::done:
        break;
      case platform::Replaced::elsewhere:
        return refuse(new_file);
      case platform::Replaced::changed:
        return report(file_name, changed);
      case platform::Replaced::failed:
        return report(new_file, error);
    }
  }

  std::free(buffer);
  std::free(p);
  return 0;
}
