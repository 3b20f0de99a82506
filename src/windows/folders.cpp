// The folders of the files being replaced, on Windows: nothing to keep, as
// each file is replaced whole as it comes (flushes_shared() is false).
#include "folders.h"

#include <memory>

namespace platform {

struct Folders::Map {};

Folders::Folders() : map_(std::make_unique<Map>()) {}

Folders::~Folders() = default;

// NOLINTNEXTLINE(readability-convert-member-functions-to-static): a member on every system
void Folders::clear() {}

// No walk on Windows: the name is followed as an open follows it.
Walk walk_own_links(const char* /*name*/, FileInfo& /*info*/, std::string& /*link*/) {
  return Walk::not_walked;
}

int open_regular_without_links(const char* /*name*/, FileInfo& /*info*/) { return -1; }

}  // namespace platform
