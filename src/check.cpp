// Whether a file would change, read only: what korvan-in-place --check asks.
#include "check.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "input.h"
#include "messages.h"
#include "stream.h"
#include "texts.h"

namespace korvan {

namespace {

// Reads up to count bytes of in into p, fewer only at the file's end: the
// scan's windows keep to whole code units. The bytes read, or -1.
std::int64_t fill(int in, char* p, std::int64_t count) {
  std::int64_t got = 0;
  while (got < count) {
    const std::int64_t n = platform::read_some(in, p + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += n;
  }
  return got;
}

// Reads the open input to its end, or, forced, to its first CR; why it is
// left alone, or failed, in the ending.
Ending look_for_cr(const Input& input, Blocks& blocks, std::int64_t size, TextScan* scan,
                   std::string& note, bool& holds_cr) {
  holds_cr = false;
  for (std::int64_t done = 0; done < size;) {
    const std::int64_t n = fill(input.fd, blocks.p, std::min(blocks.block, size - done));
    if (n < 0) return failure(input.name, platform::last_error());
    if (n == 0) break;
    done += n;
    const auto bytes = static_cast<std::size_t>(n);
    if (scan == nullptr) {
      holds_cr = std::memchr(blocks.p, '\r', bytes) != nullptr;
      if (holds_cr) break;
    } else if (!scan->add(blocks.p, bytes)) {
      break;
    }
  }
  if (scan == nullptr) return go_on();
  if (scan->flaw() != Flaw::none || !scan->finish()) {
    note = text::not_text(*scan);
    return leave_alone(input.name, note.c_str());
  }
  holds_cr = scan->holds_cr();
  return go_on();
}

}  // namespace

}  // namespace korvan

korvan::Outcome check_file(const char* file_name, const RunOptions& options,
                           const CheckAdmit& admit, int& output_error) {
  using namespace korvan;
  const Messages messages(options.program, true, options.quiet);
  Input input(file_name);
  const auto end = [&](const Ending& ending) {
    messages.say(ending, nullptr);
    return ending.outcome;
  };
  if (const Ending opened = input.open(options.regular_only, false); opened.ended()) {
    return end(opened);
  }
  if (admit && admit(file_name, input.baseline) != Outcome::go_on) return Outcome::skipped;
  if (input.baseline.directory) return end(refusal(file_name, EISDIR));
  if (!input.baseline.regular) return end(refusal_because(file_name, text::not_regular));
  const std::int64_t size = input.baseline.size;
  if (size == 0) return Outcome::done;
  Blocks blocks;
  blocks.block = std::min(size, window);
  blocks.p = static_cast<char*>(std::malloc(static_cast<std::size_t>(blocks.block)));
  if (blocks.p == nullptr) {
    messages.no_memory(file_name, Messages::Block::p, size);
    return Outcome::failed;
  }
  bool holds_cr = false;
  TextScan scan;
  std::string note;
  if (const Ending looked =
          look_for_cr(input, blocks, size, options.text_only ? &scan : nullptr, note, holds_cr);
      looked.ended()) {
    return end(looked);
  }
  if (!holds_cr) return Outcome::done;
  if (const int error = Messages::would_change(file_name, options.null_ended);
      error != 0 && output_error == 0) {
    output_error = error;
  }
  return Outcome::would_change;
}
