// The conversion run: read the input whole, filtering it as it arrives, then write it.
#include "convert.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "platform.h"
#include "strip_cr.h"

namespace {

// Reports a file that cannot be opened, or used as asked, by its name alone,
// and gives the failure status.
int refuse(const char* name) {
  std::fprintf(stderr, "%s\n", name);
  return 1;
}

// Reports "name: reason" and gives the failure status.
int report(const char* name, const char* reason) {
  std::fprintf(stderr, "%s: %s\n", name, reason);
  return 1;
}

// The input is read, filtered and given back this much at a time, and the
// output written and given back so: a chunk is filtered while the read has
// left it in the cache, and the run holds about one copy of the input instead
// of two. Whole 2 MiB pages, which the system gives back only whole; larger
// chunks measured slower (docs/performance.md).
const std::int64_t chunk = std::int64_t{2} << 20;

// Reads exactly size bytes into p and checks that the file ends there, so a
// file that changes under us is never converted in part. Each chunk is
// filtered into buffer as soon as it is in, and its pages of p go back to the
// system. kept: how many bytes buffer then holds. Returns nullptr, or why not.
const char* read_and_filter(int fd, char* p, std::int64_t size, char* buffer, std::int64_t& kept) {
  std::int64_t got = 0;
  kept = 0;
  while (got < size) {
    const std::int64_t from = got;
    const std::int64_t to = std::min(size, from + chunk);
    while (got < to) {
      const std::int64_t n = platform::read_some(fd, p + got, to - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return platform::last_error();
      if (n == 0) return "file shrank while being read";
      got += n;
    }
    // A chunk's slack lands where the next chunk's kept bytes then go.
    kept += static_cast<std::int64_t>(
        strip_cr(p + from, static_cast<std::size_t>(to - from), buffer + kept));
    // The last chunk is held no longer than the rest of the run: a call to
    // give it back would only slow small runs, which are one chunk.
    if (to < size) platform::release(p + from, to - from);
  }
  char extra;
  std::int64_t n;
  do n = platform::read_some(fd, &extra, 1);
  while (n < 0 && errno == EINTR);
  if (n < 0) return platform::last_error();
  if (n > 0) return "file grew while being read";
  return nullptr;
}

// Writes all size bytes, a chunk at a time, and gives buffer's pages back once
// written: the system's cache of the new file takes their place. Returns
// nullptr, or why not.
const char* write_output(int fd, char* buffer, std::int64_t size) {
  std::int64_t done = 0;
  while (done < size) {
    const std::int64_t n = platform::write_some(fd, buffer + done, std::min(size - done, chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::last_error();
    done += n;
    if (done < size) platform::release(buffer + done - n, n);
  }
  return nullptr;
}

// Where the kept bytes go: new_file itself, or, when new_file is the input
// file, a new file that replaces it once complete, so that the only copy of
// the data is never emptied before it has been read.
struct Output {
  int fd = -1;
  bool in_place = false;
};

// Whether file_name still leads to the input, opened as in: a file moved over
// the name since is not the one being converted. Its size and times become
// the baseline that later checks compare against; taken once the output is
// open, since opening it may itself change them (a copy-up on overlayfs).
bool still_named(const char* file_name, int in, platform::FileInfo& in_info) {
  platform::FileInfo named;
  return platform::file_info(in, in_info) && platform::name_info(file_name, named) &&
         platform::same_file(named, in_info);
}

// Makes new_file, open as fd, ready for the kept bytes: emptied, or, when it
// is the input itself, the new file that will replace it begun. false:
// refused, nothing touched.
bool prepare_output(int fd, const platform::FileInfo& info, const char* new_file,
                    const platform::FileInfo& in_info, Output& out) {
  if (platform::same_file(info, in_info)) {
    out.in_place = true;
    out.fd = platform::begin_replace(fd, new_file, in_info);
    // Opened for writing all the same: the caller may change this file.
    platform::close_file(fd);
    return out.fd >= 0;
  }
  if (!platform::empty(fd, info)) return false;
  out.fd = fd;
  return true;
}

// Whether the input is as it was when the run began: nothing written to it,
// and its rights, owner and attributes not changed, which the new file would
// otherwise undo.
bool unchanged(int in, const platform::FileInfo& original) {
  platform::FileInfo now;
  return platform::file_info(in, now) && now.size == original.size &&
         now.modified == original.modified && now.changed == original.changed;
}

// Drops an unfinished output: in place, the new file goes and the original stays.
void discard(Output& out) {
  if (out.in_place) {
    platform::abandon_replace();
  } else {
    platform::close_file(out.fd);
  }
}

const char* const changed = "file changed while being converted";

}  // namespace

int convert_file(const char* file_name, const char* new_file) {
  const int in = platform::open_input(file_name);
  platform::FileInfo in_info;
  // A directory may open, but holds no bytes to convert: refuse it like a missing file.
  if (in < 0 || !platform::file_info(in, in_info) || in_info.directory) {
    return refuse(file_name);
  }

  // -1 when the input cannot seek (a pipe); refused below like an empty file.
  const std::int64_t size = platform::seek(in, 0, SEEK_END);
  char* p = platform::allocate(size, 0);
  if (p == nullptr) {
    std::fprintf(stderr, "p = malloc(size)\n%" PRId64 " bytes", size);
    return 1;
  }
  // The filter may store a little past the bytes it keeps.
  char* buffer = platform::allocate(size, strip_cr_slack);
  if (buffer == nullptr) {
    std::fprintf(stderr, "buffer = malloc(size)\n%" PRId64 " bytes", size);
    return 1;
  }
  platform::seek(in, 0, SEEK_SET);

  // Opened without emptying it: only the file actually opened tells whether
  // it is the input.
  const int out_fd = platform::open_output(new_file);
  platform::FileInfo out_info;
  if (out_fd < 0 || !platform::file_info(out_fd, out_info)) {
    return refuse(new_file);
  }
  if (!still_named(file_name, in, in_info)) return report(file_name, changed);
  Output out;
  if (!prepare_output(out_fd, out_info, new_file, in_info, out)) {
    return refuse(new_file);
  }

  std::int64_t kept = 0;
  if (const char* error = read_and_filter(in, p, size, buffer, kept)) {
    discard(out);
    return report(file_name, error);
  }
  if (const char* error = write_output(out.fd, buffer, kept)) {
    discard(out);
    return report(new_file, error);
  }

  if (!out.in_place) {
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
    if (!unchanged(in, in_info)) {
      discard(out);
      return report(file_name, changed);
    }
    const char* error = nullptr;
    switch (platform::replace(in, error)) {
      case platform::Replaced::done:
        break;
      case platform::Replaced::elsewhere:
        return refuse(new_file);
      case platform::Replaced::failed:
        return report(new_file, error);
    }
  }

  platform::free_block(buffer);
  platform::free_block(p);
  return 0;
}
