// The input's bytes read, filtered and written a window at a time, with the
// checks that the file is read whole: no fewer bytes than its size, no more.
#pragma once

#include <cstdint>

#include "text_kind.h"
#include "watch.h"

namespace korvan {

// How a stream ended: what reached the output, and, where it stopped short,
// why, and whose name goes with it.
struct Streamed {
  const char* reason = nullptr;  // why it failed, or nullptr
  bool reading = false;          // the input's fault, else the output's
  std::int64_t written = 0;      // bytes that reached the output
  bool not_text = false;         // with a scan: the file is no text (TextScan::flaw)
  int error = 0;                 // the output's: the errno of the write that failed
};

// The blocks of one run, window-sized (or the input's size, if smaller).
struct Blocks {
  char* p = nullptr;
  char* buffer = nullptr;
  std::int64_t block = 0;
  // p holds one byte more than block: the last window's read asks for one
  // byte past the size, and a read that stops short of it is the end of the
  // file (regular files are read short only there), with no read to check.
  bool spare = false;
  bool ended = false;  // the end seen so, where the size said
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
// changes size under us is never converted in part. With a scan, which has
// seen the bytes before done, the bytes are filtered in the file's own
// encoding, and it stops at a window that shows the file is no text; where
// the output fails, the rest is still read, as it may show just that.
Streamed stream(int in, std::int64_t done, std::int64_t size, Blocks& blocks, int out,
                platform::Watch& watch, TextScan* scan);

// Reads in from its start, a window at a time, up to the first window that
// holds a CR, which is left in p: start is where it begins and count its
// length; start is size when there is none, checked to be the file's end.
// The windows before it are not kept: they are copied again later.
// With a scan: a CR of the file's encoding, and it stops at a window that
// shows the file is no text.
Streamed find_first_cr(int in, std::int64_t size, Blocks& blocks, platform::Watch& watch,
                       TextScan* scan, std::int64_t& start, std::int64_t& count);

// Reads in from done to size only to scan it: whether the file is text
// decides what a failure to write it means. Streamed::not_text, or nothing.
Streamed scan_rest(int in, std::int64_t done, std::int64_t size, Blocks& blocks,
                   platform::Watch& watch, TextScan& scan);

// Copies the first count bytes of in, which hold no CR, to out as they are:
// within the system where it can, else through buffer, a window at a time.
// The input's own position is left as it is.
Streamed copy_start(int in, std::int64_t count, Blocks& blocks, int out);

}  // namespace korvan
