// No jobs on Windows: this build's C++ library (mingw-w64's win32 thread
// model) has no threads, so korvan-in-place converts one file at a time.
#include "jobs.h"

int convert_in_jobs(char** /*names*/, int /*count*/, const RunOptions& /*options*/,
                    const JobsPlan& /*plan*/) {
  return -1;
}

int check_in_jobs(char** /*names*/, int /*count*/, const RunOptions& /*options*/,
                  const JobsPlan& /*plan*/) {
  return -1;
}
