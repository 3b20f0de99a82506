// Built into korvan_event_double.exe in place of the system's write and
// replace. KORVAN_EVENT says what happens: a console event ("ctrl-c",
// "ctrl-break", "close"), delivered as the system delivers it, or "kill",
// the process terminated as another program may; KORVAN_EVENT_AT says when:
// "write N", at the Nth write, or "replace", at the system's replace.
// Without KORVAN_EVENT, the program is korvan.
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace platform {

namespace {

int writes = 0;

// Raises the event if it is due at this point.
void happen(const std::string& point) {
  const char* event = std::getenv("KORVAN_EVENT");
  const char* at = std::getenv("KORVAN_EVENT_AT");
  if (event == nullptr || at == nullptr || point != at) return;
  const std::string e = event;
  if (e == "kill") TerminateProcess(GetCurrentProcess(), 1);
  const DWORD code = e == "ctrl-c"       ? CTRL_C_EVENT
                     : e == "ctrl-break" ? CTRL_BREAK_EVENT
                                         : CTRL_CLOSE_EVENT;
  // The system delivers a console event by starting a thread in the process
  // at kernel32's CtrlRoutine, which runs the handlers, ours and then the
  // default one, as registered. The test's processes have no console of
  // their own to send one to.
  const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
  if (routine == nullptr) return;
  const HANDLE thread =
      CreateThread(nullptr, 0, routine, reinterpret_cast<void*>(std::uintptr_t{code}), 0, nullptr);
  // Time for the handler to act, as the run goes on. A handler that lets the
  // run go on ends, and then so does the wait.
  WaitForSingleObject(thread, 500);
  CloseHandle(thread);
}

}  // namespace

int system_write(int fd, const char* from, unsigned count) {
  happen("write " + std::to_string(++writes));
  return _write(fd, from, count);
}

BOOL system_replace(const wchar_t* replaced, const wchar_t* replacement, const wchar_t* backup) {
  happen("replace");
  return ReplaceFileW(replaced, replacement, backup, 0, nullptr, nullptr);
}

}  // namespace platform
