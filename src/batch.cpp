// Files converted in place in groups that share their flushes. Each file is
// read, filtered and written to its new file, sealed, as it is added; then
// finish() takes each later step for every file of the group before the
// next, in named phases: start the write-back, flush the new files, name
// them and exchange each, its original looked at right before, with the
// ending signals held, and flush each folder once.
#include "batch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "flushes.h"
#include "folders.h"
#include "run.h"
#include "signals.h"
#include "texts.h"

using korvan::Outcome;

struct Batch::Runs {
  // Kept until the runs that use them are done: declared first, gone last.
  platform::Folders folders;
  std::vector<std::unique_ptr<korvan::Run>> list;
};

Batch::Batch(const RunOptions& options, Admit admit, Others others)
    : runs_(std::make_unique<Runs>()),
      options_(options),
      admit_(std::move(admit)),
      others_(std::move(others)) {}

Batch::~Batch() = default;

std::size_t Batch::size() const { return runs_->list.size(); }

std::int64_t Batch::bytes() const {
  std::int64_t total = 0;
  for (const auto& run : runs_->list) total += run->input.baseline.size;
  return total;
}

// Where the system shares no flushes, the run is given no folders: it then
// converts its file whole, and none waits.
Outcome Batch::add(const char* name, korvan::Said* said) {
  platform::Folders* folders = platform::flushes_shared() ? &runs_->folders : nullptr;
  auto run = std::make_unique<korvan::Run>(
      name, name, options_,
      korvan::InBatch{folders, !runs_->list.empty(), &admit_, said, others_ ? &others_ : nullptr});
  const Outcome outcome = run->convert();
  if (outcome == Outcome::pending) runs_->list.push_back(std::move(run));
  return outcome;
}

namespace {

using korvan::Run;
using RunList = std::vector<std::unique_ptr<Run>>;
using platform::Flush;
using platform::FlushScope;

// A group's runs to the end, and whether any failed.
class Group {
 public:
  explicit Group(RunList& runs) : runs_(runs) {
    for (auto& run : runs_) scopes_.push_back(run->in_place().replacement.flush_scope());
  }

  // The writing of every new file is started first, so that each flush
  // waits for less.
  void start_write_back() {
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      if (scopes_[i].kind == Flush::each) runs_[i]->in_place().replacement.start_flush();
    }
  }

  // Every new file flushed, together, or those of only; each failure fails
  // its own file.
  void flush_temp_files(const std::vector<bool>* only = nullptr) {
    std::vector<int> fds;
    std::vector<std::size_t> whose;
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      if (!runs_[i] || scopes_[i].kind == Flush::none || (only != nullptr && !(*only)[i])) {
        continue;
      }
      fds.push_back(runs_[i]->in_place().replacement.temp_fd());
      whose.push_back(i);
    }
    std::vector<int> errors;
    platform::flush_together(fds, errors);
    for (std::size_t k = 0; k < whose.size(); ++k) {
      if (errors[k] != 0) drop(whose[k], std::strerror(errors[k]));
    }
  }

  // From naming the first new file to removing the last original, the
  // ending signals wait, as in a single run.
  void name_and_exchange() {
    const platform::SignalsHeld held;
    std::vector<bool> named_now(runs_.size(), false);
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      if (!runs_[i]) continue;
      platform::InPlace& replacement = runs_[i]->in_place().replacement;
      named_now[i] = !replacement.temp_file_named();
      if (const char* error = replacement.name_temp_file()) drop(i, error);
    }
    // A file flushed while it had no name can come back empty after a power
    // cut (btrfs): flushed again once named. One flushed with its name, as
    // where the system has no unnamed files, gains nothing from a second
    // flush, which would only keep the signals waiting longer.
    flush_temp_files(&named_now);
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      if (runs_[i]) exchange(i);
    }
  }

  // Until its folder is flushed no replace is durable: each folder once,
  // all together. A failure there fails every file it covered, each
  // already converted. A folder opened only as a path cannot be flushed,
  // and says so with EBADF: nothing more to be done.
  void flush_folders() {
    std::vector<FlushScope> folders;
    std::vector<int> fds;
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      if (!runs_[i] || scopes_[i].kind == Flush::none ||
          std::find(folders.begin(), folders.end(), scopes_[i]) != folders.end()) {
        continue;
      }
      folders.push_back(scopes_[i]);
      fds.push_back(runs_[i]->in_place().replacement.folder_fd());
    }
    std::vector<int> errors;
    platform::flush_together(fds, errors);
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      if (!runs_[i] || scopes_[i].kind == Flush::none) continue;
      const auto k = static_cast<std::size_t>(
          std::find(folders.begin(), folders.end(), scopes_[i]) - folders.begin());
      if (errors[k] != 0 && errors[k] != EBADF) {
        end(runs_[i], korvan::failure(runs_[i]->in_place().name(), std::strerror(errors[k])));
      }
    }
  }

  [[nodiscard]] Outcome outcome() const { return any_failed_ ? Outcome::failed : Outcome::done; }

 private:
  RunList& runs_;
  std::vector<FlushScope> scopes_;
  bool any_failed_ = false;
  bool exchanged_any_ = false;  // a file's put made, and its look after it

  // Closes file i's new file and puts it in its original's place.
  void exchange(std::size_t i) {
    std::unique_ptr<Run>& run = runs_[i];
    korvan::InPlaceOutput& output = run->in_place();
    if (const char* error = output.replacement.close_temp_file()) {
      drop(i, error);
      return;
    }
    korvan::Input& input = run->input;
    // Looked at right before its own exchange, as a single run does: a file
    // moved over the name (an editor's save) while the group was read, named
    // and flushed stays there, never exchanged. The watch's events were read
    // moments ago by the look after the last exchange; any since are read
    // by this file's own look after its exchange, which swaps the names back.
    if (input.changed_since_read(!exchanged_any_)) {
      output.discard();
      end(run, korvan::failure(input.name, text::changed));
      return;
    }
    const char* error = nullptr;
    const platform::Put result =
        output.replacement.put(input.fd, input.baseline, input.watch, error);
    exchanged_any_ = true;
    if (result != platform::Put::done) {
      end(run, output.ending_of(result, error, input));
    } else if (output.replacement.was_only_name()) {
      input.watch.ended();
    }
  }

  // File i's new file dropped after a failed step.
  void drop(std::size_t i, const char* error) {
    korvan::InPlaceOutput& output = runs_[i]->in_place();
    output.discard();
    end(runs_[i], korvan::failure(output.name(), error));
  }

  // Ends a file's run so.
  void end(std::unique_ptr<Run>& run, const korvan::Ending& ending) {
    if (run->end(ending) != Outcome::done) any_failed_ = true;
    run.reset();
  }
};

}  // namespace

Outcome Batch::finish() {
  RunList& list = runs_->list;
  Outcome outcome = Outcome::done;
  {
    Group group(list);
    group.start_write_back();
    group.flush_temp_files();
    group.name_and_exchange();
    group.flush_folders();
    outcome = group.outcome();
  }
  list.clear();
  runs_->folders.clear();
  return outcome;
}
