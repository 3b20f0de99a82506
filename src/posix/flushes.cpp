// Many files flushed at once: with io_uring, every fsync of a group is
// submitted in one call and runs in the kernel's own workers, which take no
// signal; where the build has no liburing, or the kernel (or a seccomp
// filter, or an emulator) refuses io_uring, one fsync after another.
#include "flushes.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#ifdef KORVAN_HAVE_LIBURING
#include <liburing.h>
#endif

namespace platform {

namespace {

void flush_each(const std::vector<int>& fds, std::vector<int>& errors, std::size_t from) {
  for (std::size_t i = from; i < fds.size(); ++i) {
    errors[i] = fsync(fds[i]) == 0 ? 0 : errno;
  }
}

#ifdef KORVAN_HAVE_LIBURING
thread_local io_uring the_ring{};
thread_local bool ring_given_up = false;

// The thread's one ring, made at its first flush of more than one file;
// none where the system refuses it, or once it failed.
io_uring* ring() {
  thread_local const bool made = io_uring_queue_init(256, &the_ring, 0) == 0;
  return made && !ring_given_up ? &the_ring : nullptr;
}

// A ring that failed may hold entries it never took, or completions not
// yet seen: a later flush on it would submit them again and read their
// results as its own. It is closed, and every later flush is plain.
void give_up_ring() {
  io_uring_queue_exit(&the_ring);
  ring_given_up = true;
}

// Submits the flushes of fds[from, from + count) and waits for them all;
// false where the ring fails, for the caller to flush them the plain way.
bool flush_on_ring(io_uring* r, const std::vector<int>& fds, std::vector<int>& errors,
                   std::size_t from, unsigned count) {
  for (unsigned k = 0; k < count; ++k) {
    io_uring_sqe* sqe = io_uring_get_sqe(r);
    io_uring_prep_fsync(sqe, fds[from + k], 0);
    io_uring_sqe_set_data64(sqe, from + k);
  }
  int submitted;
  do submitted = io_uring_submit_and_wait(r, count);
  while (submitted == -EINTR);
  if (submitted < 0) return false;
  for (unsigned seen = 0; seen < count;) {
    io_uring_cqe* cqe = nullptr;
    const int waited = io_uring_wait_cqe(r, &cqe);
    if (waited == -EINTR) continue;
    if (waited < 0) return false;
    const auto i = static_cast<std::size_t>(io_uring_cqe_get_data64(cqe));
    const int result = cqe->res;
    io_uring_cqe_seen(r, cqe);
    ++seen;
    // A kernel without the operation: that file flushed the plain way.
    if (result == -EINVAL || result == -EOPNOTSUPP) {
      errors[i] = fsync(fds[i]) == 0 ? 0 : errno;
    } else {
      errors[i] = result < 0 ? -result : 0;
    }
  }
  return true;
}
#endif

}  // namespace

bool flushes_shared() { return true; }

void flush_together(const std::vector<int>& fds, std::vector<int>& errors) {
  errors.assign(fds.size(), 0);
#ifdef KORVAN_HAVE_LIBURING
  io_uring* r = fds.size() > 1 ? ring() : nullptr;
  for (std::size_t from = 0; r != nullptr && from < fds.size();) {
    const auto count = static_cast<unsigned>(std::min<std::size_t>(fds.size() - from, 256));
    if (!flush_on_ring(r, fds, errors, from, count)) {
      give_up_ring();
      return flush_each(fds, errors, from);
    }
    from += count;
  }
  if (r != nullptr) return;
#endif
  flush_each(fds, errors, 0);
}

}  // namespace platform
