// On Windows the input is opened so that no one can write it meanwhile
// (open_input): its times are the check where that could not be had.
#include "watch.h"

namespace platform {

Watch::~Watch() = default;

void Watch::start(int /*in*/, const FileInfo& /*info*/, bool /*in_place*/) {}

void Watch::read(const char* /*p*/, std::int64_t /*count*/) {}

void Watch::ended() {}

bool Watch::changed_once_moved(int in, const FileInfo& baseline, const FileInfo* /*looked*/) {
  return changed_since(in, baseline, false);
}

// A member, as Linux's reads its watch; here the times are all there is.
// NOLINTNEXTLINE(readability-convert-member-functions-to-static)
bool Watch::changed_since(int in, const FileInfo& baseline, bool rights_too, bool /*read_events*/) {
  FileInfo now;
  return !file_info(in, now) || now.size != baseline.size || now.modified != baseline.modified ||
         (rights_too && now.status_changed != baseline.status_changed);
}

}  // namespace platform
