// The input read, filtered and written a window at a time.
#include "stream.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "files.h"
#include "strip_cr.h"
#include "text_kind.h"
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

}  // namespace

const char* why_not_text(const char* p, std::int64_t count, bool at_start) {
  return text::not_text(classify_text(p, static_cast<std::size_t>(count), at_start));
}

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
                platform::Watch& watch, bool text_only) {
  std::int64_t written = 0;
  while (done < size) {
    const std::int64_t count = std::min(blocks.block, size - done);
    if (const char* error = read_block(in, blocks.p, count)) return {error, true, written};
    watch.read(blocks.p, count);
    if (const char* why = text_only ? why_not_text(blocks.p, count, done == 0) : nullptr) {
      return {nullptr, true, written, why};
    }
    const auto kept = static_cast<std::int64_t>(
        strip_cr(blocks.p, static_cast<std::size_t>(count), blocks.buffer));
    int error = 0;
    if (const char* reason = write_block(out, blocks.buffer, kept, error)) {
      return {reason, false, written, nullptr, error};
    }
    written += kept;
    done += count;
  }
  return at_end(in, written);
}

Streamed find_first_cr(int in, std::int64_t size, Blocks& blocks, platform::Watch& watch,
                       bool text_only, std::int64_t& start, std::int64_t& count) {
  for (start = 0; start < size; start += count) {
    count = std::min(blocks.block, size - start);
    if (const char* error = read_block(in, blocks.p, count)) return {error, true};
    watch.read(blocks.p, count);
    if (const char* why = text_only ? why_not_text(blocks.p, count, start == 0) : nullptr) {
      return {nullptr, true, 0, why};
    }
    if (std::memchr(blocks.p, '\r', static_cast<std::size_t>(count)) != nullptr) return {};
  }
  return at_end(in, 0);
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
      return {reason, false, 0, nullptr, error};
    }
    done += n;
  }
  return {};
}

}  // namespace korvan
