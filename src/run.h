// One run: open the input and take its baseline, choose where the bytes go,
// stream them there, commit. Whatever it still holds when it ends, on any
// path, is released, so that a process can convert one file after another.
#pragma once

#include <memory>
#include <string>

#include "batch.h"
#include "folders.h"
#include "input.h"
#include "messages.h"
#include "output.h"
#include "run_options.h"
#include "stream.h"
#include "text_kind.h"

namespace korvan {

// What a batch gives each of its runs.
struct InBatch {
  platform::Folders* folders = nullptr;  // the folders its files share
  bool may_retry = false;                // files are waiting: out of descriptors, try again later
  const Batch::Admit* admit = nullptr;   // asked once the input is looked at
  Said* said = nullptr;                  // where its messages are kept, if not given at once
  const Batch::Others* others =
      nullptr;  // where may_retry is false: whether to try again all the same
};

class Run {
 public:
  Run(const char* file_name, const char* new_file, const RunOptions& options,
      const InBatch& batch = {});
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  // The run to its end; in a batch, in place, up to the flushes (pending).
  Outcome convert();
  // Says ending's message, and gives the outcome it stands for.
  Outcome end(const Ending& ending);
  // The output, where the run is in place.
  InPlaceOutput& in_place() { return static_cast<InPlaceOutput&>(*output_); }

  Input input;  // declared before the output: closed after it

 private:
  const char* new_file_;
  RunOptions options_;
  InBatch batch_;
  Messages messages_;
  std::unique_ptr<Output> output_;
  bool in_place_ = false;
  TextScan scan_;     // in place, unless forced: whether the file is text
  std::string note_;  // why it is not, once it is known

  std::string walk_note_;  // why the walk to the file stopped
  // The name opened in one call that followed no link: it is no link itself.
  bool opened_at_name_ = false;

  // korvan-in-place's runs, a batch's: a file with no CR is only opened,
  // read and closed. What guards a write (the watch, the right to write,
  // the name and its folder looked at) waits for the first CR.
  [[nodiscard]] bool checks_at_first_cr() const { return batch_.admit != nullptr; }
  Ending checks_before_writing(Blocks& blocks, std::int64_t count, bool read_again);

  Ending walk_to_input(platform::FileInfo& found, bool& walked);
  Ending open_input(const platform::FileInfo* walked_to, bool opened);
  bool take_blocks(std::int64_t size, Blocks& blocks);
  bool retake_baseline();
  Ending choose_output();
  Ending write_through();
  TextScan* scan_or_null();
  Ending left_as_it_is();
  Ending start_in_place(Blocks& blocks, std::int64_t size, std::int64_t& done);
  Ending stream_and_commit(Blocks& blocks, std::int64_t size, std::int64_t done);
};

}  // namespace korvan
