// The CPUs a process may run on, as its affinity says (taskset, a
// container's share), not all the machine has.
#include "cpus.h"

#include <sched.h>
#include <unistd.h>

namespace platform {

unsigned cpus_available() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

}  // namespace platform
