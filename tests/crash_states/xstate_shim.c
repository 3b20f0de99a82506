// Preloaded into Debian's user-mode kernel (linux.uml, 6.1) so that it runs
// on CPUs whose register state is larger than it knows (AVX-512, AMX). That
// kernel sets a process's FPU registers with PTRACE_SETREGSET and a buffer
// sized for SSE and AVX alone; the host refuses any but the whole XSAVE area
// (EFAULT), so its first process dies ("ptrace set fp regs failed, errno =
// 14"). Here such a call is completed from the process's current state: the
// part the kernel knows is its own, the rest (AVX-512 upper halves, AMX
// tiles) is what the process last held. That is exact for a single-threaded
// process; threads of one process could see each other's upper registers.
// Where the sizes match, the call passes through unchanged.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <elf.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/uio.h>

long ptrace(enum __ptrace_request request, ...) {
  static long (*real)(enum __ptrace_request, pid_t, void *, void *);
  // Static: the caller runs on the user-mode kernel's small stacks, one at a time.
  static unsigned char whole[65536] __attribute__((aligned(64)));
  va_list ap;
  va_start(ap, request);
  pid_t pid = va_arg(ap, pid_t);
  void *addr = va_arg(ap, void *);
  void *data = va_arg(ap, void *);
  va_end(ap);
  if (!real)
    real = (long (*)(enum __ptrace_request, pid_t, void *, void *))dlsym(RTLD_NEXT, "ptrace");
  if (request == PTRACE_SETREGSET && (long)addr == NT_X86_XSTATE) {
    struct iovec *part = data;
    struct iovec all = {whole, sizeof whole};
    if (real(PTRACE_GETREGSET, pid, addr, &all) == 0 && all.iov_len > part->iov_len) {
      memcpy(whole, part->iov_base, part->iov_len);
      return real(PTRACE_SETREGSET, pid, addr, &all);
    }
  }
  return real(request, pid, addr, data);
}
