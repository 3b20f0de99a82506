// A new file given the rights and attributes of the file it replaces, on
// POSIX systems. Private to the POSIX units.
#pragma once

namespace platform {

// Copies the access rights (the ACL, or none beyond the mode) and every other
// extended attribute the caller can read from in to out; with for_output,
// less those that belong to the old bytes. inherited: out may have taken an
// ACL from its folder's default one, to be dropped where in has none.
// mode_touched: out's mode may have changed. -1, errno set, on failure.
int copy_attributes(int in, int out, bool for_output, bool inherited, bool& mode_touched);
// Whether a write into a file keeps its set-user-ID and set-group-ID bits:
// only for a caller with CAP_FSETID.
bool keeps_set_id();

}  // namespace platform
