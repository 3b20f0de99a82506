// What the POSIX units share beyond the portable headers. Private to them.
#pragma once

#include <sys/stat.h>

#include "files.h"

namespace platform {

// What a stat says of a file, as the run keeps it.
void fill_info(const struct stat& st, FileInfo& info);

// Moves a descriptor the system gave out to a number above the standard
// streams' (closing fd); -1 as given.
int above_standard(int fd);

// Records a named temporary file, name in the folder dir, for the ending
// signals' handler to remove (signals.h: the record, forget). name is copied;
// it must be shorter than 32 bytes. A slot for forget(), or -1 when full.
int remember_temp_file(int dir, const char* name);

}  // namespace platform
