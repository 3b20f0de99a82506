// How many CPUs this process may run on: korvan-in-place's jobs by default.
// Each system has its own unit (src/posix/cpus.cpp, src/windows/cpus.cpp).
#pragma once

namespace platform {

// At least 1; 1 where files are converted one at a time.
unsigned cpus_available();

}  // namespace platform
