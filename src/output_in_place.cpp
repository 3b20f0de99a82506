// In place: a new file beside the input takes its place once complete.
#include <cerrno>

#include "output.h"

namespace korvan {

const char* const changed = "file changed while being converted";

void Input::close() {
  if (fd >= 0) platform::close_file(fd);
  fd = -1;
}

Ending InPlaceOutput::begin(const Input& input, platform::Folders* folders, bool at_name) {
  if (!platform::may_write(name_)) return refused(name_, errno);
  return replacement.prepare(name_, input.baseline, folders, at_name) ? go_on()
                                                                      : refused(name_, errno);
}

Ending InPlaceOutput::make() {
  fd_ = replacement.make();
  return fd_ >= 0 ? go_on() : refused(name_, errno);
}

Ending InPlaceOutput::commit(Input& input, std::int64_t /*written*/) {
  if (batched_) {
    // The flushes wait for the batch; the rest of the group's steps too.
    if (const char* error = replacement.seal_attributes(input.fd)) {
      discard();
      return failed(name_, error);
    }
    return {Outcome::pending};
  }
  if (const char* error = replacement.seal(input.fd)) {
    discard();
    return failed(name_, error);
  }
  if (input.changed_since_read()) {
    discard();
    return failed(input.name, changed);
  }
  const char* error = nullptr;
  const platform::Put result = replacement.replace(input.fd, input.baseline, input.watch, error);
  return ending_of(result, error, input);
}

Ending InPlaceOutput::ending_of(platform::Put result, const char* error, const Input& input) {
  if (result != platform::Put::done) discard();
  switch (result) {
    case platform::Put::done:
      return go_on();
    case platform::Put::elsewhere:
    case platform::Put::write_through:
      return refused(name_, 0);
    case platform::Put::changed:
      return failed(input.name, changed);
    case platform::Put::failed:
      break;
  }
  return failed(name_, error);
}

void InPlaceOutput::discard() { left_behind = replacement.abandon(); }

}  // namespace korvan
