// The conversion run: one input file, every 0x0D removed, one output file.
#pragma once

// What a program that converts many files asks of each run beyond korvan's own.
struct RunOptions {
  bool empty_left = false;      // an empty input is left as it is, status 0, nothing said
  bool whole_messages = false;  // every message ends in a line end, the size ones too
};

// Converts file_name into new_file and returns the exit status: 0 when new_file
// holds the result, 1 after a failure, which it has reported on stderr.
// When both names reach the same file, the file is replaced in place, safely;
// a file with no CR in it is then left as it is, untouched.
int convert_file(const char* file_name, const char* new_file, const RunOptions& options = {});
