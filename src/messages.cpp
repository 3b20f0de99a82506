#include "messages.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace korvan {

Ending refused(const char* name, int error) { return {Outcome::refused, name, nullptr, error}; }

namespace {

// Why a file was refused, as korvan-in-place says it.
const char* reason_of(const Ending& ending) {
  if (ending.reason != nullptr) return ending.reason;
  if (ending.error != 0) return std::strerror(ending.error);
  return "the name no longer leads to the file that was read";
}

}  // namespace

void Messages::say(const Ending& ending, const char* left_behind) const {
  if (ending.outcome == Outcome::left_alone) {
    if (!quiet_)
      std::fprintf(stderr, "%s: %s: %s, left as it is\n", program_, ending.name, ending.reason);
    return;
  }
  if (program_ != nullptr) {
    std::fprintf(stderr, "%s: %s: %s%s%s\n", program_, ending.name, reason_of(ending),
                 left_behind != nullptr ? "; " : "", left_behind != nullptr ? left_behind : "");
  } else if (ending.outcome == Outcome::refused) {
    // A file that cannot be opened, or used as asked, is named alone.
    if (left_behind != nullptr) {
      std::fprintf(stderr, "%s: %s\n", ending.name, left_behind);
    } else {
      std::fprintf(stderr, "%s\n", ending.name);
    }
  } else if (left_behind != nullptr) {
    std::fprintf(stderr, "%s: %s; %s\n", ending.name, ending.reason, left_behind);
  } else {
    std::fprintf(stderr, "%s: %s\n", ending.name, ending.reason);
  }
}

void Messages::no_memory(const char* name, const char* what, std::int64_t size) const {
  if (program_ != nullptr) {
    std::fprintf(stderr, "%s: %s: %s\n", program_, name, std::strerror(ENOMEM));
    return;
  }
  std::fprintf(stderr, "%s = malloc(size)\n%" PRId64 " bytes%s", what, size,
               whole_lines_ ? "\n" : "");
}

}  // namespace korvan
