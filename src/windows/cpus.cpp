// Files are converted one at a time on Windows: this build's C++ library
// (mingw-w64's win32 thread model) has no threads.
#include "cpus.h"

namespace platform {

unsigned cpus_available() { return 1; }

}  // namespace platform
