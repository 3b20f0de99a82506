// The ending signals on POSIX systems, and the record the handler reads.
#include "signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>

#include "posix/shared.h"

namespace platform {

namespace {

// The signals that end a process unless handled, as a user, a timer or a
// resource limit sends them. The faults of the program itself (SIGSEGV and
// the like) are left to their default action; SIGPIPE and SIGXFSZ are ignored.
const int ending_signals[] = {
    SIGHUP,    SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// The set of them, and of the real-time signals, which also end a process.
sigset_t ending_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : ending_signals) sigaddset(&set, sig);
#ifdef SIGRTMIN
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
#endif
  return set;
}

// One thing to undo. The handler may run between any two instructions of the
// code that fills an entry, on this thread or beside it on another, so an
// entry is claimed, filled and published last, by its kind; and it reads
// only these fixed fields, never the heap.
enum Kind : int { free_slot, temp_file, output, being_filled };
struct Entry {
  std::atomic<int> kind{free_slot};
  volatile std::sig_atomic_t fd = -1;  // the folder, or the output
  char name[32] = {};                  // the temporary file's name in the folder
};
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the record's atomics");
const int capacity = 1024;
Entry entries[capacity];
// Entries from here on have never been used: the handler looks no further.
std::atomic<int> in_use{0};

// The threads inside a SignalsHeld, and the signal the handler is ending
// the process by, once it has come: each tells the other it is there before
// it looks at the other, so that either a hold sees the signal and goes no
// further, or the handler sees the hold and waits for its end.
std::atomic<int> holding{0};
std::atomic<int> ending{0};

void on_ending_signal(int sig) {
  // One handler ends the process. A second signal, taken by another thread
  // meanwhile (a second Ctrl-C), leaves that thread here, so that the first
  // finishes undoing.
  int none = 0;
  if (!ending.compare_exchange_strong(none, sig)) {
    for (;;) pause();
  }
  while (holding.load() != 0) {
    const timespec a_while{0, 100000};
    nanosleep(&a_while, nullptr);
  }
  const int count = in_use.load();
  for (int i = 0; i < count; ++i) {
    const Entry& e = entries[i];
    const int kind = e.kind.load();
    if (kind == temp_file) unlinkat(e.fd, e.name, 0);
    if (kind == output) ftruncate(e.fd, 0);
  }
  // Back to the default: the signal stays blocked until the handler
  // returns, and then ends the process, as it would have without us.
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  sigaction(sig, &by_default, nullptr);
  raise(sig);
}

int remember(Kind kind, int fd, const char* name) {
  for (int i = 0; i < capacity; ++i) {
    Entry& e = entries[i];
    int expected = free_slot;
    if (!e.kind.compare_exchange_strong(expected, being_filled)) continue;
    e.fd = fd;
    std::strncpy(e.name, name, sizeof e.name - 1);
    for (int used = in_use.load(); used <= i && !in_use.compare_exchange_weak(used, i + 1);) {
    }
    e.kind.store(kind);
    return i;
  }
  return -1;
}

}  // namespace

void catch_ending_signals() {
  // Once is enough: the handler stays until a signal comes, which ends the
  // process. A program that converts many files asks once per file, from
  // each of its threads: the first does it, and the others wait until it
  // is done, before they make a new file.
  static const bool caught = [] {
    const sigset_t set = ending_set();
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction old {};
      if (sigismember(&set, sig) != 1 || sigaction(sig, nullptr, &old) != 0 ||
          old.sa_handler == SIG_IGN) {
        continue;
      }
      struct sigaction act {};
      act.sa_handler = on_ending_signal;
      act.sa_flags = 0;
      act.sa_mask = set;
      sigaction(sig, &act, nullptr);
    }
    return true;
  }();
  static_cast<void>(caught);
}

namespace {

// The masks the holds found, innermost last: each hold puts back what it
// found. Holds nest (a step that holds them, inside a group's), two deep.
thread_local sigset_t masks_found[8];
thread_local int holds = 0;

}  // namespace

SignalsHeld::SignalsHeld() {
  const sigset_t set = ending_set();
  pthread_sigmask(SIG_BLOCK, &set, &masks_found[holds++]);
  if (holds > 1) return;
  holding.fetch_add(1);
  if (ending.load() != 0) {
    // The handler, on another thread, is undoing what the holds left: this
    // thread takes no step more, and the process ends.
    holding.fetch_sub(1);
    for (;;) pause();
  }
}

SignalsHeld::~SignalsHeld() {
  if (--holds == 0) holding.fetch_sub(1);
  pthread_sigmask(SIG_SETMASK, &masks_found[holds], nullptr);
}

int remember_temp_file(int dir, const char* name) { return remember(temp_file, dir, name); }

int remember_output(int fd) { return remember(output, fd, ""); }

void forget(int slot) {
  if (slot >= 0) entries[slot].kind.store(free_slot);
}

}  // namespace platform
