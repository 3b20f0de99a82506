// The conversion run: one input file, every 0x0D removed, one output file.
#pragma once

#include "run_options.h"

// Converts file_name into new_file and returns the exit status: 0 when new_file
// holds the result, 1 after a failure, which it has reported on stderr.
// When both names reach the same file, the file is replaced in place, safely;
// a file with no CR in it is then left as it is, untouched.
int convert_file(const char* file_name, const char* new_file, const RunOptions& options = {});
