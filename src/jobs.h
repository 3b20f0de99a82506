// korvan-in-place's files converted, or checked, by several threads at once
// (-j N), each file exactly as one at a time converts it, and everything
// said of them in the order of their names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "run_options.h"

// How the files are shared out: jobs threads, each with groups of at most
// group files and group_bytes bytes, the process's limits shared among them.
struct JobsPlan {
  unsigned jobs = 1;
  std::size_t group = 1;
  std::int64_t group_bytes = 0;
};

// Converts names[0, count) in place: 0 when each was converted or left as
// it is, 1 when one failed.
int convert_in_jobs(char** names, int count, const RunOptions& options, const JobsPlan& plan);
// Lists those that would change: 0 when none would, 1 when some would, 2
// when one could not be read or the list could not be written (said).
int check_in_jobs(char** names, int count, const RunOptions& options, const JobsPlan& plan);
