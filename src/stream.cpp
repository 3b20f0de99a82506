// The input read, filtered and written a window at a time.
#include "stream.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "files.h"
#include "strip_cr.h"
#include "texts.h"

namespace korvan {

// The blocks stay in the processor's cache between the read, the filter and
// the write: smaller windows pay more system calls, larger ones spill out of
// the cache.
const std::int64_t window = std::int64_t{256} << 10;

Blocks::~Blocks() {
  std::free(buffer);
  std::free(p);
}

namespace {

// Fills p with exactly count bytes of in; nullptr, or why not.
const char* read_block(int in, char* p, std::int64_t count) {
  for (std::int64_t got = 0; got < count;) {
    const std::int64_t n = platform::read_some(in, p + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::last_error();
    if (n == 0) return text::shrank;
    got += n;
  }
  return nullptr;
}

// Fills p with the last count bytes of in, asking for one more: a read
// that gives fewer than asked ends the file, one more byte means it grew.
const char* read_last_block(int in, char* p, std::int64_t count) {
  for (std::int64_t got = 0; got < count;) {
    const std::int64_t n = platform::read_some(in, p + got, count + 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::last_error();
    if (n == 0) return text::shrank;
    got += n;
    if (got > count) return text::grew;
  }
  return nullptr;
}

// A window of in into p: where p has a byte to spare, the last one also
// checks the end.
const char* read_window(int in, Blocks& blocks, std::int64_t count, bool last) {
  if (!last || !blocks.spare) return read_block(in, blocks.p, count);
  const char* error = read_last_block(in, blocks.p, count);
  blocks.ended = error == nullptr;
  return error;
}

// Whether in, read to size, ends there: one more byte means it grew.
Streamed at_end(int in, std::int64_t written) {
  char extra;
  std::int64_t n;
  do n = platform::read_some(in, &extra, 1);
  while (n < 0 && errno == EINTR);
  if (n < 0) return {platform::last_error(), true, written};
  if (n > 0) return {text::grew, true, written};
  return {nullptr, false, written};
}

// The end of a read file, where only the whole file decides whether it is text.
Streamed at_end(int in, std::int64_t written, TextScan* scan, bool seen) {
  Streamed ended = seen ? Streamed{nullptr, false, written} : at_end(in, written);
  if (ended.reason == nullptr && scan != nullptr && !scan->finish()) ended.not_text = true;
  return ended;
}

}  // namespace

const char* write_block(int out, const char* buffer, std::int64_t count, int& error) {
  for (std::int64_t done = 0; done < count;) {
    const std::int64_t n = platform::write_some(out, buffer + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      return platform::last_error();
    }
    done += n;
  }
  return nullptr;
}

Streamed stream(int in, std::int64_t done, std::int64_t size, Blocks& blocks, int out,
                platform::Watch& watch, TextScan* scan) {
  std::int64_t written = 0;
  while (done < size) {
    const std::int64_t count = std::min(blocks.block, size - done);
    if (const char* error = read_window(in, blocks, count, done + count == size)) {
      return {error, true, written};
    }
    watch.read(blocks.p, count);
    const auto n = static_cast<std::size_t>(count);
    if (scan != nullptr && !scan->add(blocks.p, n)) return {nullptr, true, written, true};
    const auto kept =
        static_cast<std::int64_t>(scan != nullptr ? scan->strip(blocks.p, n, blocks.buffer)
                                                  : strip_cr(blocks.p, n, blocks.buffer));
    done += count;
    int error = 0;
    if (const char* reason = write_block(out, blocks.buffer, kept, error)) {
      if (scan != nullptr && scan_rest(in, done, size, blocks, watch, *scan).not_text) {
        return {nullptr, true, written, true};
      }
      return {reason, false, written, false, error};
    }
    written += kept;
  }
  return at_end(in, written, scan, blocks.ended);
}

Streamed find_first_cr(int in, std::int64_t size, Blocks& blocks, platform::Watch& watch,
                       TextScan* scan, std::int64_t& start, std::int64_t& count) {
  for (start = 0; start < size; start += count) {
    count = std::min(blocks.block, size - start);
    if (const char* error = read_window(in, blocks, count, start + count == size)) {
      return {error, true};
    }
    watch.read(blocks.p, count);
    const auto n = static_cast<std::size_t>(count);
    if (scan != nullptr) {
      if (!scan->add(blocks.p, n)) return {nullptr, true, 0, true};
      if (scan->holds_cr()) return {};
    } else if (std::memchr(blocks.p, '\r', n) != nullptr) {
      return {};
    }
  }
  return at_end(in, 0, scan, blocks.ended);
}

Streamed scan_rest(int in, std::int64_t done, std::int64_t size, Blocks& blocks,
                   platform::Watch& watch, TextScan& scan) {
  for (; done < size; done += blocks.block) {
    const std::int64_t count = std::min(blocks.block, size - done);
    if (read_block(in, blocks.p, count) != nullptr) return {};
    watch.read(blocks.p, count);
    if (!scan.add(blocks.p, static_cast<std::size_t>(count))) return {nullptr, true, 0, true};
  }
  // A read error, a file that grew or shrank: the failure stands as it was.
  Streamed ended = at_end(in, 0, &scan, blocks.ended);
  return ended.not_text ? ended : Streamed{};
}

Streamed copy_start(int in, std::int64_t count, Blocks& blocks, int out) {
  std::int64_t done = 0;
  // Any failure here is left to the reads and writes below to meet again
  // and name: a copy's error does not say which side failed.
  for (std::int64_t n = 0; done < count; done += n) {
    n = platform::copy_some(in, done, out, count - done);
    if (n <= 0) break;
  }
  while (done < count) {
    const std::int64_t n =
        platform::read_some_at(in, blocks.buffer, std::min(blocks.block, count - done), done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {platform::last_error(), true};
    if (n == 0) return {text::shrank, true};
    int error = 0;
    if (const char* reason = write_block(out, blocks.buffer, n, error)) {
      return {reason, false, 0, false, error};
    }
    done += n;
  }
  return {};
}

}  // namespace korvan
