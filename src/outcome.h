// What a run, or one of its steps, ends in; and the exit status made of it.
#pragma once

namespace korvan {

enum class Outcome {
  go_on,          // a step: nothing ended, the run goes on to the next
  done,           // the run: converted, or left as it is
  left_alone,     // not one-byte text, and so left as it is: noted
  would_change,   // checked only: converting it would change it
  failed,         // reported: "name: reason"
  refused,        // reported: the name alone (cannot be opened, or used as asked)
  retry,          // out of descriptors with files waiting: tried again once they are done
  pending,        // in a batch: waits for the group's flushes
  skipped,        // passed over quietly (a file already converted by this process)
  write_through,  // a second name's replace refused: the result written again, through the name
};

// How a step ended, and what its message says: the file it names, and why.
struct Ending {
  Outcome outcome = Outcome::go_on;
  const char* name = nullptr;
  const char* reason = nullptr;  // why; for refused, where it is known
  int error = 0;                 // the errno of the call that refused or failed, where known

  [[nodiscard]] bool ended() const { return outcome != Outcome::go_on; }
};

inline Ending go_on() { return {}; }
inline Ending failure(const char* name, const char* reason, int error = 0) {
  return {Outcome::failed, name, reason, error};
}
// error: the errno of the call that refused, or 0 where the name no longer
// leads to the file that was read.
inline Ending refusal(const char* name, int error) {
  return {Outcome::refused, name, nullptr, error};
}
inline Ending refusal_because(const char* name, const char* reason) {
  return {Outcome::refused, name, reason, 0};
}
inline Ending leave_alone(const char* name, const char* reason) {
  return {Outcome::left_alone, name, reason, 0};
}

// The exit status of a program whose runs ended so.
inline int exit_status(Outcome outcome) {
  return outcome == Outcome::failed || outcome == Outcome::refused ? 1 : 0;
}

}  // namespace korvan
