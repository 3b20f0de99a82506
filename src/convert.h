// The conversion run: one input file, every 0x0D removed, one output file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "files.h"
#include "outcome.h"

// What a program that converts many files asks of each run beyond korvan's own.
struct RunOptions {
  bool empty_left = false;      // an empty input is left as it is, status 0, nothing said
  bool whole_messages = false;  // every message ends in a line end, the size ones too
  // Every message begins "program: ", names the file and says why (korvan's
  // own messages, where this is nullptr, are kept as they have always been).
  const char* program = nullptr;
  bool regular_only = false;  // what is not a regular file is refused
  bool text_only = false;     // a file that is not one-byte text is left as it is, said
  bool quiet = false;         // nothing said of a file left as it is
};

// Converts file_name into new_file and returns the exit status: 0 when new_file
// holds the result, 1 after a failure, which it has reported on stderr.
// When both names reach the same file, the file is replaced in place, safely;
// a file with no CR in it is then left as it is, untouched.
int convert_file(const char* file_name, const char* new_file, const RunOptions& options = {});

// Reads file_name and says whether converting it in place would change it:
// would_change (its name printed on standard output) when it holds a CR and
// is not left as it is; done when not; refused or failed, reported. Nothing
// is written to any file.
korvan::Outcome check_file(const char* file_name, const RunOptions& options);

// Files converted in place together, so that they share their flushes. Each
// is read, filtered and written to its new file as it is added; finish()
// then flushes the new files together, puts each in its original's place,
// and flushes each folder once (src/batch.cpp). The messages and statuses
// are those of convert_file(f, f, options), each given as soon as the file's
// fate is known. On Windows each file is converted whole as it is added.
class Batch {
 public:
  // Asked of each file once it is open and looked at (info), before anything
  // else: Outcome::done to go on, else skipped (passed over quietly) or retry
  // (finish() the files waiting, then add the file again).
  using Admit = std::function<korvan::Outcome(const char* name, const platform::FileInfo& info)>;

  Batch(const RunOptions& options, Admit admit);
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // done, failed or refused when the file is done with already (converted,
  // left as it is, reported); pending when it waits for finish(); retry
  // (nothing said) when the process has run out of descriptors with files
  // waiting, or admit asks; skipped as admit says. Each file waiting holds
  // two descriptors, and each folder one.
  korvan::Outcome add(const char* name);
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
};
