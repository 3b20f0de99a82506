// In place: a new file beside the input takes its place once complete.
#include <cerrno>

#include "output.h"
#include "texts.h"

namespace korvan {

Ending InPlaceOutput::begin(const Input& input, platform::Folders* folders, bool at_name) {
  // The refusal carries errno as may_write left it, so no other call may come between the two.
  if (!platform::may_write(name_)) return refusal(name_, errno);
  int error = 0;
  return replacement.prepare(name_, input.baseline, folders, at_name, error)
             ? go_on()
             : refusal(name_, error);
}

Ending InPlaceOutput::make() {
  int error = 0;
  fd_ = replacement.make(error);
  return fd_ >= 0 ? go_on() : refusal(name_, error);
}

Ending InPlaceOutput::commit(Input& input, std::int64_t /*written*/) {
  if (batched_) {
    // The flushes wait for the batch; the rest of the group's steps too.
    if (const char* error = replacement.seal_attributes(input.fd)) {
      discard();
      return failure(name_, error);
    }
    // Neither the check for a changed input nor the replace has happened yet; ending_of is public
    // so that the Put reached later gets the same ending.
    return {Outcome::pending};
  }
  if (const char* error = replacement.seal(input.fd)) {
    discard();
    return failure(name_, error);
  }
  // Looked at only after the seal, so that a write made to the input during the flush is noticed
  // too.
  if (input.changed_since_read()) {
    discard();
    return failure(input.name, text::changed);
  }
  const char* error = nullptr;
  const platform::Put result = replacement.replace(input.fd, input.baseline, input.watch, error);
  return ending_of(result, error, input);
}

Ending InPlaceOutput::ending_of(platform::Put result, const char* error, const Input& input) {
  // Comes before the ending is made, so left_behind is already set when the message is given.
  if (result != platform::Put::done) discard();
  switch (result) {
    case platform::Put::done:
      return go_on();
    case platform::Put::elsewhere:
    // In place the name leads to the input itself, so writing through it would overwrite the only
    // copy: refused instead.
    case platform::Put::write_through:
      return refusal(name_, 0);
    case platform::Put::original_changed:
      return failure(input.name, text::changed);
    case platform::Put::failed:
      break;
  }
  return failure(name_, error);
}

void InPlaceOutput::discard() { left_behind = replacement.abandon(); }

}  // namespace korvan
