// Every message a run gives, in one place: korvan's texts, byte for byte.
#pragma once

#include <cstdint>

#include "outcome.h"

namespace korvan {

class Messages {
 public:
  // whole_lines: every message ends in a line end, the size ones too.
  explicit Messages(bool whole_lines) : whole_lines_(whole_lines) {}

  // A failure, "name: reason", or a refusal, the name alone; where a new file
  // was left behind, the note that says where.
  static void say(const Ending& ending, const char* left_behind);
  // No block of memory for the input: "what = malloc(size)" and the size.
  void no_memory(const char* what, std::int64_t size) const;

 private:
  bool whole_lines_;
};

}  // namespace korvan
