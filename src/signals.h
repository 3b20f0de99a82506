// The signals that end a process, and what a run must undo when one arrives:
// its unfinished new files are removed, its outputs emptied. Each system has
// its own unit (src/posix/signals.cpp, src/windows/signals.cpp).
#pragma once

namespace platform {

// Handles the ending signals (SIGINT, SIGTERM and the like) that are not
// ignored: a shell's background job ignores SIGINT, and must keep doing so.
// The handler undoes what is recorded below, then ends the process by the
// same signal, so whatever started the tool still sees how it ended.
void catch_ending_signals();

// Holds off the ending signals while a new file's name and its record change
// together: the handler then finds either both or neither, on this thread or
// any other, as it waits for every thread's hold to end before it undoes. On Windows the
// handler runs on a thread of its own, and waits for this; once an event has
// come, the run stops where it lets go, and the handler ends the process.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
};

// The record of what the handler undoes, with room for many runs in flight.
// Each returns a slot for forget(), or -1 when the record is full. Each
// system records its temporary files its own way (remember_temp_file, in
// src/posix/shared.h and src/windows/shared.h).
int remember_output(int fd);  // emptied
void forget(int slot);

}  // namespace platform
