#include "messages.h"

#include <cinttypes>
#include <cstdio>

namespace korvan {

Ending refused(const char* name, int error) { return {Outcome::refused, name, nullptr, error}; }

void Messages::say(const Ending& ending, const char* left_behind) {
  if (ending.outcome == Outcome::refused) {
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

void Messages::no_memory(const char* what, std::int64_t size) const {
  std::fprintf(stderr, "%s = malloc(size)\n%" PRId64 " bytes%s", what, size,
               whole_lines_ ? "\n" : "");
}

}  // namespace korvan
