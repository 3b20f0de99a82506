// Files converted in place together, so that they share their flushes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "files.h"
#include "messages.h"
#include "outcome.h"
#include "run_options.h"

// Each file is read, filtered and written to its new file as it is added;
// finish() then flushes the new files together, puts each in its original's
// place, and flushes each folder once (src/batch.cpp). The messages and
// statuses are those of convert_file(f, f, options), each given as soon as
// the file's fate is known. Where the system shares no flushes
// (platform::flushes_shared(), Windows), each file is converted whole as it
// is added.
class Batch {
 public:
  // Asked of each file once it is open and looked at (info), before anything
  // else: Outcome::go_on, else skipped (passed over quietly) or retry
  // (finish() the files waiting, then add the file again).
  using Admit = std::function<korvan::Outcome(const char* name, const platform::FileInfo& info)>;

  // Where other batches convert files beside this one: asked where a file
  // finds no descriptor or room and none of this batch's files waits,
  // whether another's file may yet free some.
  using Others = std::function<bool()>;

  Batch(const RunOptions& options, Admit admit, Others others = nullptr);
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // done, failed or refused when the file is done with already (converted,
  // left as it is, reported); pending when it waits for finish(); retry
  // (nothing said) when the process has run out of descriptors, or the disk
  // of room, with files waiting (here or anywhere), or admit asks; skipped as admit says. Each file
  // waiting holds two descriptors, and each folder one. said: where the file's messages are kept,
  // or nullptr to give them at once.
  korvan::Outcome add(const char* name, korvan::Said* said = nullptr);
  // Finishes every file waiting: failed when any of them failed, else done.
  korvan::Outcome finish();
  // The number of files waiting.
  [[nodiscard]] std::size_t size() const;
  // Their bytes, together.
  [[nodiscard]] std::int64_t bytes() const;

  struct Runs;

 private:
  std::unique_ptr<Runs> runs_;
  RunOptions options_;
  Admit admit_;
  Others others_;
};
