// korvan-in-place: convert each named file in place, as `korvan FILE FILE` does.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "convert.h"
#include "program.h"

using korvan::Outcome;

namespace {

const double version = 1.01;

void usage() { std::fprintf(stderr, "usage: korvan-in-place FILE...\n"); }

// How many files a group holds: each holds three descriptors at most (the
// file, its new file, its folder, which files in one folder share), and is
// given four, so that the group stays under the limit on open files less
// 16 for the process's own; at most 256, so that the ending signals, held
// while a group's files take their names, wait no longer than 256 exchanges.
std::size_t group_size() {
  const std::uint64_t open_files = platform::open_file_limit();
  const std::uint64_t spare = 16;
  const std::uint64_t fit = open_files > spare + 4 ? (open_files - spare) / 4 : 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(fit, 256));
}

// The bytes a group holds at most, unflushed: a flush, and the wait of the
// ending signals during the group's last steps, stay short however large
// the files.
const std::int64_t group_bytes = std::int64_t{64} << 20;

// The files converted so far, so that two names of one file are converted
// once; and those of the group waiting, so that two names of one file never
// share a group, and the second is read after the first has been replaced.
// A file of one link has one folder and name, so its identity says which;
// one with more is looked up whole, a folder's links followed. A name that
// leads nowhere is only tried.
class NamesSeen {
 public:
  using Id = std::pair<std::uint64_t, std::uint64_t>;

  // Where files are known by name before they open: whether this one was
  // converted already.
  bool seen_before_open(const char* name) {
    if (!platform::files_known_by_name) return false;
    const std::string key = platform::file_key(name);
    return !key.empty() && !done_.insert(key).second;
  }

  // Once the file is open and looked at (info): go on, skip it, or try it
  // again once the group is done.
  Outcome admit(const char* name, const platform::FileInfo& info) {
    last_id_ = {};
    last_key_.clear();
    if (platform::files_known_by_name) return Outcome::done;
    const Id id{info.device, info.id};
    const bool by_identity = info.links == 1 && !info.directory;
    std::string key;
    if (by_identity ? single_.contains(id)
                    : !(key = platform::file_key(name)).empty() && done_.contains(key)) {
      return Outcome::skipped;
    }
    if (in_group_.contains(id)) return Outcome::retry;
    if (by_identity) {
      single_.insert(id);
      last_id_ = id;
    }
    if (!key.empty()) {
      done_.insert(key);
      last_key_ = key;
    }
    in_group_.insert(id);
    return Outcome::done;
  }

  // The file admitted last is to be tried again: not seen yet.
  void take_back() {
    if (last_id_ != Id{}) single_.erase(last_id_);
    done_.erase(last_key_);
  }

  // A group is done: its files may be read again.
  void group_done() { in_group_.clear(); }

 private:
  std::set<std::string> done_;
  std::set<Id> single_;
  std::set<Id> in_group_;
  Id last_id_;  // what the last file admitted added, taken back if it is tried again
  std::string last_key_;
};

}  // namespace

int program_main(int argc, char** argv) {
  if (argc < 2) {
    usage();
    return 1;
  }
  // -V alone shows the version, then the usage text, with status 1, as korvan -V does.
  if (argc == 2 && std::strcmp(argv[1], "-V") == 0) {
    std::fprintf(stderr, "korvan-in-place version %1.3f\n", version);
    usage();
    return 1;
  }
  NamesSeen seen;
  Batch batch(
      {.empty_left = true, .whole_messages = true},
      [&seen](const char* name, const platform::FileInfo& info) { return seen.admit(name, info); });
  const std::size_t group = group_size();
  bool failed = false;
  const auto finish = [&] {
    if (batch.finish() != Outcome::done) failed = true;
    seen.group_done();
  };
  for (int i = 1; i < argc; ++i) {
    if (seen.seen_before_open(argv[i])) continue;
    if (batch.size() >= group || batch.bytes() >= group_bytes) finish();
    Outcome added = batch.add(argv[i]);
    if (added == Outcome::retry) {
      seen.take_back();
      finish();
      added = batch.add(argv[i]);
    }
    if (korvan::exit_status(added) != 0) failed = true;
  }
  finish();
  return failed ? 1 : 0;
}
