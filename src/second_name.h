// A second name replaced rather than written: a new file beside it takes
// its place once complete, so that the name holds its old bytes or the whole
// result, never part; or, where that is not the right tool, the name is
// written through. As in place (replace.h), less the flushes: the input
// survives. Each system has its own unit (src/posix/second_name.cpp,
// src/windows/second_name.cpp).
#pragma once

#include <memory>

#include "files.h"
#include "replace.h"

namespace platform {

// How a second name is to be written.
enum class Begun {
  ready,          // a new file, to take the name's place once complete
  write_through,  // the name itself: SecondName::open_found
  is_input,       // the name leads to the input now: nothing to be done
};

// A second name's replacement: a new file that takes the name's place once
// complete, or the word to write through the name instead.
class SecondName {
 public:
  SecondName();
  ~SecondName();
  SecondName(const SecondName&) = delete;
  SecondName& operator=(const SecondName&) = delete;

  // Starts a new file that takes name's place once complete, where name is a
  // regular file with no other hard links, or does not exist yet; fd is
  // where to write it. write_through where a replace is not the right tool:
  // other links (which a write updates too), a file in a sticky folder that
  // belongs to neither the caller nor the folder's owner (renaming over it
  // would bypass what the system refuses to an open), a dangling link, not a
  // regular file, or a step refused.
  Begun begin(const char* name, const FileInfo& input, int& fd);
  // Opens name for writing through it, created where missing: the file
  // begin found, never the name walked again where the system can reopen
  // what it found. -1 on failure.
  int open_found(const char* name);
  // Puts the complete new file in name's place: the old output's owner,
  // group, mode, ACL and attributes kept, less what belongs to its old bytes
  // (set-id bits a write would clear, file capabilities, content signatures).
  // elsewhere when another file took the name meanwhile (left as it is).
  Put replace(const char*& reason);
  // Drops the new file, as InPlace::abandon.
  const char* abandon();

  struct State;  // each system's own

 private:
  std::unique_ptr<State> s_;
};

}  // namespace platform
