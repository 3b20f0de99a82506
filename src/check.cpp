// Whether a file would change, read only: what korvan-in-place --check asks.
#include "check.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "input.h"
#include "messages.h"
#include "stream.h"
#include "texts.h"

namespace korvan {

namespace {

// Reads the open input to its end, or to its first CR where nothing more
// decides; why it is left alone, or failed, in ending.
Ending look_for_cr(const Input& input, const RunOptions& options, Blocks& blocks, std::int64_t size,
                   bool& holds_cr) {
  holds_cr = false;
  for (std::int64_t done = 0; done < size;) {
    const std::int64_t count = std::min(blocks.block, size - done);
    const std::int64_t n = platform::read_some(input.fd, blocks.p, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(input.name, platform::last_error());
    if (n == 0) break;
    if (const char* why = options.text_only ? why_not_text(blocks.p, n, done == 0) : nullptr) {
      return leave_alone(input.name, why);
    }
    holds_cr = holds_cr || std::memchr(blocks.p, '\r', static_cast<std::size_t>(n)) != nullptr;
    // Only a NUL byte further on could still change the answer.
    if (holds_cr && !options.text_only) break;
    done += n;
  }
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
  if (const Ending looked = look_for_cr(input, options, blocks, size, holds_cr); looked.ended()) {
    return end(looked);
  }
  if (!holds_cr) return Outcome::done;
  if (const int error = Messages::would_change(file_name, options.null_ended);
      error != 0 && output_error == 0) {
    output_error = error;
  }
  return Outcome::would_change;
}
