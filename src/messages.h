// Every message a run gives, in one place: korvan's texts, byte for byte;
// korvan-in-place's as "program: name: reason".
#pragma once

#include <cstdint>

#include "outcome.h"

namespace korvan {

class Messages {
 public:
  // program: nullptr for korvan's own texts. whole_lines: every message ends
  // in a line end, the size ones too. quiet: no note of a file left alone.
  Messages(const char* program, bool whole_lines, bool quiet)
      : program_(program), whole_lines_(whole_lines), quiet_(quiet) {}

  // A failure, "name: reason", a refusal (korvan: the name alone), or a note
  // of a file left alone; where a new file was left behind, the note that
  // says where.
  void say(const Ending& ending, const char* left_behind) const;
  // No block of memory for the input of name: "what = malloc(size)" and the
  // size (korvan), or the system's reason.
  void no_memory(const char* name, const char* what, std::int64_t size) const;

 private:
  const char* program_;
  bool whole_lines_;
  bool quiet_;
};

}  // namespace korvan
