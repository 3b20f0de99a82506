// Where a run's kept bytes go. Each way is a type with the same steps: begin
// once the names are looked at, write to fd(), commit once every byte is
// written, discard on any failure.
//  - InPlaceOutput: the output's name leads to the input. A new file beside
//    it takes its place once complete and flushed, so that the only copy of
//    the data is never emptied before it has been read.
//  - SecondNameOutput: another regular file, or none yet. A new file takes
//    the name once complete, so that it holds its old bytes or the whole
//    result, never part of it.
//  - ThroughOutput: anything else, or where that replace is refused: the
//    name itself, written through and cut to length.
#pragma once

#include <cstdint>
#include <memory>

#include "files.h"
#include "folders.h"
#include "input.h"
#include "outcome.h"
#include "replace.h"
#include "second_name.h"

namespace korvan {

class Output {
 public:
  explicit Output(const char* name) : name_(name) {}
  virtual ~Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  [[nodiscard]] virtual int fd() const = 0;
  // Once written bytes have been written and the input read to its end.
  virtual Ending commit(Input& input, std::int64_t written) = 0;
  // Drops an unfinished output: the name keeps what it held (a name written
  // through is emptied again).
  virtual void discard() = 0;
  // Closes a name written through, as the run ends: before the input.
  virtual void close_written() {}

  [[nodiscard]] const char* name() const { return name_; }
  // Set when a new file could not be removed: where it is left, said with
  // the run's message, so that the user can remove it.
  const char* left_behind = nullptr;

 protected:
  const char* name_;
};

class InPlaceOutput final : public Output {
 public:
  // batched: commit() stops short of the flushes, which a Batch shares.
  InPlaceOutput(const char* name, bool batched) : Output(name), batched_(batched) {}
  // Checks that the name may be replaced; nothing is made yet.
  Ending begin(const Input& input, platform::Folders* folders, bool at_name);
  // The new file, made once the input turns out to need a change.
  Ending make();
  [[nodiscard]] int fd() const override { return fd_; }
  // The new file sealed and flushed; then, if the original is as it was
  // read, put in its place. Batched: sealed only (Outcome::pending).
  Ending commit(Input& input, std::int64_t written) override;
  void discard() override;
  // How a put of the new file ended, for the run's message.
  Ending ending_of(platform::Put result, const char* error, const Input& input);

  platform::InPlace replacement;

 private:
  int fd_ = -1;
  bool batched_;
};

class SecondNameOutput final : public Output {
 public:
  explicit SecondNameOutput(const char* name)
      : Output(name), replacement_(std::make_unique<platform::SecondName>()) {}
  platform::Begun begin(const Input& input);
  [[nodiscard]] int fd() const override { return fd_; }
  Ending commit(Input& input, std::int64_t written) override;
  void discard() override;
  // What begin found at the name, for writing through it instead.
  std::unique_ptr<platform::SecondName> release() { return std::move(replacement_); }

 private:
  std::unique_ptr<platform::SecondName> replacement_;
  int fd_ = -1;
};

class ThroughOutput final : public Output {
 public:
  ThroughOutput(const char* name, std::unique_ptr<platform::SecondName> found)
      : Output(name), found_(std::move(found)) {}
  ~ThroughOutput() override { close(); }
  void close_written() override { close(); }
  // Opens the name, created where missing but not emptied: its bytes are
  // written from the start, and it is cut to their length at the end,
  // whatever size the system said it had.
  Ending begin(const Input& input);
  [[nodiscard]] int fd() const override { return fd_; }
  Ending commit(Input& input, std::int64_t written) override;
  void discard() override;

 private:
  std::unique_ptr<platform::SecondName> found_;
  int fd_ = -1;
  int slot_ = -1;  // its record for the signal handler

  void close();
};

}  // namespace korvan
