// On Windows, Ctrl-C and the like end the process from another thread while
// the run may be writing: nothing is undone then (docs/windows.md).
#include "signals.h"

namespace platform {

void catch_ending_signals() {}

int remember_new_file(int /*dir*/, const char* /*name*/) { return -1; }

int remember_output(int /*fd*/) { return -1; }

void forget(int /*slot*/) {}

}  // namespace platform
