// The conversion run: one input file, every 0x0D removed, one output file.
#pragma once

// Converts file_name into new_file and returns the exit status: 0 when new_file
// holds the result, 1 after a failure, which it has reported on stderr.
// When both names reach the same file, the file is replaced in place, safely.
int convert_file(const char* file_name, const char* new_file);
