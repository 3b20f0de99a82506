// Whether a file would change, read only: what korvan-in-place --check asks.
#pragma once

#include "outcome.h"
#include "run_options.h"

// Reads file_name and says whether converting it in place would change it:
// would_change (its name printed on standard output) when it holds a CR and
// is not left as it is; done when not; refused or failed, reported. Nothing
// is written to any file.
korvan::Outcome check_file(const char* file_name, const RunOptions& options);
