// The input's bytes read, filtered and written a window at a time, with the
// checks that the file is read whole: no fewer bytes than its size, no more.
#pragma once

#include <cstdint>

#include "watch.h"

namespace korvan {

// How a stream ended: what reached the output, and, where it stopped short,
// why, and whose name goes with it.
struct Streamed {
  const char* reason = nullptr;    // why it failed, or nullptr
  bool reading = false;            // the input's fault, else the output's
  std::int64_t written = 0;        // bytes that reached the output
  const char* not_text = nullptr;  // with text_only: why the file is no one-byte text
  int error = 0;                   // the output's: the errno of the write that failed
};

// Why count bytes of a file are not one-byte text (classify_text), or
// nullptr; at_start: they begin the file.
const char* why_not_text(const char* p, std::int64_t count, bool at_start);

// The blocks of one run, window-sized (or the input's size, if smaller).
struct Blocks {
  char* p = nullptr;
  char* buffer = nullptr;
  std::int64_t block = 0;
  Blocks() = default;
  ~Blocks();
  Blocks(const Blocks&) = delete;
  Blocks& operator=(const Blocks&) = delete;
};

// The window: 256 KiB measured fastest (docs/performance.md).
extern const std::int64_t window;

// Writes all count bytes of buffer to out; nullptr, or why not, with the
// failing write's errno in error.
const char* write_block(int out, const char* buffer, std::int64_t count, int& error);

// Streams the bytes of in from done to size through the filter to out, a
// window at a time, and checks that the file ends there, so a file that
// changes size under us is never converted in part. text_only: stops at a
// window that is no one-byte text (Streamed::not_text).
Streamed stream(int in, std::int64_t done, std::int64_t size, Blocks& blocks, int out,
                platform::Watch& watch, bool text_only);

// Reads in from its start, a window at a time, up to the first window that
// holds a CR, which is left in p: start is where it begins and count its
// length; start is size when there is none, checked to be the file's end.
// The windows before it are not kept: they are copied again later.
// text_only: stops at a window that is no one-byte text, that one included.
Streamed find_first_cr(int in, std::int64_t size, Blocks& blocks, platform::Watch& watch,
                       bool text_only, std::int64_t& start, std::int64_t& count);

// Copies the first count bytes of in, which hold no CR, to out as they are:
// within the system where it can, else through buffer, a window at a time.
// The input's own position is left as it is.
Streamed copy_start(int in, std::int64_t count, Blocks& blocks, int out);

}  // namespace korvan
