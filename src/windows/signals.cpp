// The console's events on Windows (Ctrl-C, Ctrl-Break, the window closed,
// log-off, shut-down), and the record the handler reads. The system runs the
// handler on a thread of its own while the run goes on, so the two share a
// lock: the handler takes it and never lets go, and the run, which holds it
// across each write and across the replace, stops where it next lets go.
#include "signals.h"

#include <windows.h>
#include <winternl.h>

#include "windows/shared.h"

namespace platform {

namespace {

enum Kind : int { free_slot, temp_file, output };
struct Entry {
  Kind kind = free_slot;
  HANDLE file = INVALID_HANDLE_VALUE;
};
const int capacity = 1024;
Entry entries[capacity];

// Taken again by the thread that holds it (forget inside a SignalsHeld).
struct Lock {
  CRITICAL_SECTION section{};
  Lock() { InitializeCriticalSection(&section); }
};
Lock lock;
int depth = 0;  // how many SignalsHeld the run's thread is in, read under the lock

// Set by the handler before it waits for the lock: the run then stops where
// it lets go, rather than go on past a point the handler has undone.
volatile LONG ending = 0;

// Whether the process was started with Ctrl-C ignored, as a program started
// from a console in the background is, by a flag the system keeps in the
// process parameters and children inherit. It is asked once, before any
// handler of ours could change it.
// GCC takes the segment read in NtCurrentTeb for an access to an empty array.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
bool ctrl_c_ignored() {
  const auto* params = NtCurrentTeb()->ProcessEnvironmentBlock->ProcessParameters;
  // ConsoleFlags, after the console's handle: bit 0 is Ctrl-C ignored.
  return (reinterpret_cast<ULONG_PTR>(params->Reserved2[1]) & 1) != 0;
}
#pragma GCC diagnostic pop
bool ignores_ctrl_c = false;

BOOL WINAPI on_console_event(DWORD event) {
  // The system calls no handler for an ignored Ctrl-C; should it, the run goes on.
  if (event == CTRL_C_EVENT && ignores_ctrl_c) return TRUE;
  InterlockedExchange(&ending, 1);
  EnterCriticalSection(&lock.section);
  restore_console();
  for (const Entry& e : entries) {
    if (e.kind == temp_file) {
      // Removed when the process ends and the handle closes. DeleteFileW
      // could not: the file is open without delete sharing.
      FILE_DISPOSITION_INFO disposition{TRUE};
      SetFileInformationByHandle(e.file, FileDispositionInfo, &disposition, sizeof disposition);
    } else if (e.kind == output) {
      FILE_END_OF_FILE_INFO end{};
      SetFileInformationByHandle(e.file, FileEndOfFileInfo, &end, sizeof end);
    }
  }
  // Not ExitProcess: that would run the C runtime's exit code and DLL
  // detaches while the run's thread is stopped anywhere.
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

int remember(Kind kind, HANDLE file) {
  const SignalsHeld held;
  for (int i = 0; i < capacity; ++i) {
    if (entries[i].kind != free_slot) continue;
    entries[i] = {kind, file};
    return i;
  }
  return -1;
}

}  // namespace

void catch_ending_signals() {
  static bool caught = false;
  if (caught) return;
  caught = true;
  // Never SetConsoleCtrlHandler(nullptr, FALSE): an ignored Ctrl-C stays ignored.
  ignores_ctrl_c = ctrl_c_ignored();
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

SignalsHeld::SignalsHeld() {
  EnterCriticalSection(&lock.section);
  ++depth;
}

SignalsHeld::~SignalsHeld() {
  const bool outermost = --depth == 0;
  LeaveCriticalSection(&lock.section);
  // The handler is waiting for the lock, or has it: it ends the process.
  if (outermost && ending != 0) Sleep(INFINITE);
}

int remember_temp_file(HANDLE file) { return remember(temp_file, file); }

int remember_output(int fd) { return remember(output, handle_of(fd)); }

void forget(int slot) {
  if (slot < 0) return;
  const SignalsHeld held;
  entries[slot].kind = free_slot;
}

}  // namespace platform
