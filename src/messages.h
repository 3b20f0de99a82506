// Every message a run gives, in one place: korvan's texts, byte for byte;
// korvan-in-place's as "program: name: reason". The texts themselves are in
// texts.h.
#pragma once

#include <cstdint>
#include <string>

#include "outcome.h"

namespace korvan {

// What is said of one file, kept, where several files are converted at once,
// to be given in the order of their names: its standard output and error.
struct Said {
  std::string out;
  std::string err;
};

// Every message given on this thread from now on is kept in said, or given
// at once where it is nullptr; the one before is returned.
Said* say_into(Said* said);

class Messages {
 public:
  // program: nullptr for korvan's own texts. whole_lines: every message ends
  // in a line end, the size ones too. quiet: no note of a file left alone.
  constexpr Messages(const char* program, bool whole_lines, bool quiet)
      : program_(program), whole_lines_(whole_lines), quiet_(quiet) {}

  // A failure, "name: reason", a refusal (korvan: the name alone), or a note
  // of a file left alone; where a new file was left behind, the note that
  // says where (for a file left alone, also when quiet).
  void say(const Ending& ending, const char* left_behind) const;
  // The run's two blocks of memory, as korvan names them.
  enum class Block { p, buffer };
  // No block of memory for the input of name: "p = malloc(size)" and the
  // size (korvan), or the system's reason.
  void no_memory(const char* name, Block block, std::int64_t size) const;
  // The same, with a program: "program: name: reason".
  void no_memory(const char* name) const;
  // The program's own, between files: "program: reason".
  void no_memory() const;
  // --check's list on standard output: the name of a file that would change,
  // ended by a newline, or by a NUL and as it is (null_ended). 0, or the
  // errno of the write that failed.
  static int would_change(const char* name, bool null_ended);
  // The list flushed: 0, or the errno of the write that failed.
  static int flush_list();
  // Standard output could not be written: "program: standard output: reason".
  void output_failed(int error) const;
  // An option the program does not know, and where to look.
  void unknown_option(const char* option) const;
  void unknown_option(char letter) const;
  // -j given what is not a number of jobs, or nothing.
  void bad_jobs(const char* value) const;
  void missing_jobs(const char* option) const;

 private:
  const char* program_;
  bool whole_lines_;
  bool quiet_;
};

}  // namespace korvan
