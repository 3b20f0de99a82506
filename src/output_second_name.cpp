// A second name: replaced by a new file once complete, or written through.
#include <cerrno>

#include "output.h"
#include "signals.h"
#include "texts.h"

namespace korvan {

platform::Begun SecondNameOutput::begin(const Input& input) {
  return replacement_->begin(name_, input.baseline, fd_);
}

Ending SecondNameOutput::commit(Input& input, std::int64_t /*written*/) {
  if (input.changed_since_read()) {
    discard();
    return failure(input.name, text::changed);
  }
  const char* error = nullptr;
  const platform::Put result = replacement_->replace(error);
  if (result != platform::Put::done) discard();
  switch (result) {
    case platform::Put::done:
      return go_on();
    case platform::Put::write_through:
      left_behind = nullptr;
      return {Outcome::write_through};
    case platform::Put::elsewhere:
    case platform::Put::original_changed:
      return refusal(name_, 0);
    case platform::Put::failed:
      break;
  }
  return failure(name_, error);
}

void SecondNameOutput::discard() { left_behind = replacement_->abandon(); }

Ending ThroughOutput::begin(const Input& input) {
  fd_ = found_->open_found(name_);
  platform::FileInfo info;
  if (fd_ < 0 || !platform::file_info(fd_, info)) return refusal(name_, errno);
  // The name was moved to the input since it was looked up: nothing is written.
  if (platform::same_file(info, input.baseline)) return failure(input.name, text::changed);
  // Bytes reach it before the run is over: a run ended by a signal leaves it
  // empty, as any failure does.
  platform::catch_ending_signals();
  slot_ = platform::remember_output(fd_);
  return go_on();
}

Ending ThroughOutput::commit(Input& input, std::int64_t written) {
  // A write to the input while it was read may have torn the copy.
  if (input.changed_since_read()) {
    discard();
    return failure(input.name, text::changed);
  }
  platform::FileInfo info;
  if (!platform::file_info(fd_, info) || !platform::cut(fd_, info, written)) {
    const Ending ending = failure(name_, platform::last_error());
    discard();
    return ending;
  }
  platform::forget(slot_);
  slot_ = -1;
  const int closed = platform::close_file(fd_);
  fd_ = -1;
  return closed == 0 ? go_on() : failure(name_, platform::last_error());
}

void ThroughOutput::discard() {
  platform::FileInfo info;
  if (platform::file_info(fd_, info)) platform::cut(fd_, info, 0);
  close();
}

void ThroughOutput::close() {
  if (fd_ < 0) return;
  platform::forget(slot_);
  slot_ = -1;
  platform::close_file(fd_);
  fd_ = -1;
}

}  // namespace korvan
