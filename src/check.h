// Whether a file would change, read only: what korvan-in-place --check asks.
#pragma once

#include <functional>

#include "files.h"
#include "outcome.h"
#include "run_options.h"

// Asked of each file once it is open and looked at: Outcome::go_on, or
// skipped (a file listed already, by another name).
using CheckAdmit = std::function<korvan::Outcome(const char* name, const platform::FileInfo& info)>;

// Reads file_name and says whether converting it in place would change it:
// would_change (its name printed on standard output) when it holds a CR and
// is not left as it is; done when not, or skipped as admit says; refused or
// failed, reported. Nothing is written to any file. Where the name cannot
// be written to standard output, output_error is set to the errno of that
// write, if it is 0.
korvan::Outcome check_file(const char* file_name, const RunOptions& options,
                           const CheckAdmit& admit, int& output_error);
