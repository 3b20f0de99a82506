// korvan-in-place: convert each named file in place, as `korvan FILE FILE` does.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "batch.h"
#include "check.h"
#include "files.h"
#include "messages.h"
#include "program.h"
#include "run_options.h"
#include "texts.h"

using korvan::Outcome;

namespace {

const double version = KORVAN_VERSION;

constexpr const char* program = "korvan-in-place";

// The program's own messages, those of no file.
constexpr korvan::Messages messages(program, true, false);

void usage(FILE* to) { std::fputs(text::in_place_usage, to); }

void help() {
  usage(stdout);
  std::fputs(text::in_place_help, stdout);
}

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
// A file of one link has one folder and name, so its identity says which,
// but only within its group: once a group is done its originals are gone,
// and the system may give their numbers to new files, such as one another
// program saves anew under a name still to come. Named again in a later
// group, it is read again, and found converted. One with more links is
// looked up whole, a folder's links followed. A name that leads nowhere is
// only tried.
class NamesSeen {
 public:
  using Id = std::pair<std::uint64_t, std::uint64_t>;

  // Where files are known by name before they open: whether this one was
  // converted already.
  bool seen_before_open(const char* name) {
    if (!platform::files_known_by_name()) return false;
    const std::string key = platform::file_key(name);
    return !key.empty() && !done_.insert(key).second;
  }

  // Once the file is open and looked at (info): go on, skip it, or try it
  // again once the group is done.
  Outcome admit(const char* name, const platform::FileInfo& info) {
    last_id_ = {};
    last_key_.clear();
    if (platform::files_known_by_name()) return Outcome::go_on;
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
    return Outcome::go_on;
  }

  // The file admitted last is to be tried again: not seen yet.
  void take_back() {
    if (last_id_ != Id{}) single_.erase(last_id_);
    done_.erase(last_key_);
  }

  // A group is done: its files may be read again, and their numbers be
  // given to other files.
  void group_done() {
    in_group_.clear();
    single_.clear();
  }

 private:
  std::set<std::string> done_;
  std::set<Id> single_;
  std::set<Id> in_group_;
  Id last_id_;  // what the last file admitted added, taken back if it is tried again
  std::string last_key_;
};

// What the command line asks for.
struct Command {
  bool check = false;
  bool force = false;
  bool quiet = false;
  bool null_ended = false;
  int first_file = 0;  // argv's first file name; argc when none
};

// Reads the options before the file names; the exit status to end with at
// once (help, version, a usage error), or -1 to go on.
int read_options(int argc, char** argv, Command& command) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--help") {
      help();
      return 0;
    }
    if (arg == "--version") {
      std::printf(text::in_place_version, version);
      return 0;
    }
    if (arg == "--check") {
      command.check = true;
    } else if (arg == "--force") {
      command.force = true;
    } else if (arg == "--quiet") {
      command.quiet = true;
    } else if (arg == "--null") {
      command.null_ended = true;
    } else if (arg.starts_with("--")) {
      messages.unknown_option(argv[i]);
      return 2;
    } else {
      // Short options, one or more after one dash.
      for (const char c : arg.substr(1)) {
        if (c == 'h') {
          help();
          return 0;
        }
        if (c == 'f') {
          command.force = true;
        } else if (c == 'q') {
          command.quiet = true;
        } else if (c == 'z') {
          command.null_ended = true;
        } else {
          messages.unknown_option(c);
          return 2;
        }
      }
    }
  }
  command.first_file = i;
  return -1;
}

// Lists the files that would change, each once, as the conversion converts
// each once: 0 when none would, 1 when some would, 2 when one could not be
// read, or the list could not be written (said).
int check(int argc, char** argv, const Command& command, const RunOptions& options) {
  // Nothing is replaced: a file's identity stays its own throughout, so all
  // the names are one group. A second hard link is another name of a file
  // seen already, to be skipped like any other.
  NamesSeen seen;
  const CheckAdmit admit = [&seen](const char* name, const platform::FileInfo& info) {
    const Outcome verdict = seen.admit(name, info);
    return verdict == Outcome::retry ? Outcome::skipped : verdict;
  };
  bool failed = false;
  bool would_change = false;
  int output_error = 0;
  for (int i = command.first_file; i < argc; ++i) {
    if (seen.seen_before_open(argv[i])) continue;
    const Outcome outcome = check_file(argv[i], options, admit, output_error);
    failed = failed || outcome == Outcome::failed || outcome == Outcome::refused;
    would_change = would_change || outcome == Outcome::would_change;
  }
  if (const int error = korvan::Messages::flush_list(); error != 0 && output_error == 0) {
    output_error = error;
  }
  if (output_error != 0) {
    messages.output_failed(output_error);
    failed = true;
  }
  return failed ? 2 : would_change ? 1 : 0;
}

// Converts each file in place, in groups: 0 when each was converted or left
// as it is, 1 when one failed.
int convert(int argc, char** argv, const Command& command, const RunOptions& options) {
  NamesSeen seen;
  Batch batch(options, [&seen](const char* name, const platform::FileInfo& info) {
    return seen.admit(name, info);
  });
  const std::size_t group = group_size();
  bool failed = false;
  const auto finish = [&] {
    if (batch.finish() != Outcome::done) failed = true;
    seen.group_done();
  };
  for (int i = command.first_file; i < argc; ++i) {
    if (seen.seen_before_open(argv[i])) continue;
    if (batch.size() >= group || batch.bytes() >= group_bytes) finish();
    Outcome added = Outcome::failed;
    try {
      added = batch.add(argv[i]);
      if (added == Outcome::retry) {
        seen.take_back();
        finish();
        added = batch.add(argv[i]);
      }
    } catch (const std::bad_alloc&) {
      // Its run is undone as it unwinds: the file stays as it was.
      messages.no_memory(argv[i]);
    }
    if (korvan::exit_status(added) != 0) failed = true;
  }
  finish();
  return failed ? 1 : 0;
}

}  // namespace

int program_main(int argc, char** argv) {
  // -V alone shows the version, then the usage text, with status 1, as korvan -V does.
  if (argc == 2 && std::strcmp(argv[1], "-V") == 0) {
    std::fprintf(stderr, text::in_place_dash_v, version);
    usage(stderr);
    return 1;
  }
  // Every name in a message is shown so that no terminal acts on it.
  text::names_quoted();
  Command command;
  if (const int status = read_options(argc, argv, command); status >= 0) return status;
  if (command.first_file >= argc) {
    usage(stderr);
    return 2;
  }
  RunOptions options;
  options.empty_left = true;
  options.whole_messages = true;
  options.program = program;
  options.regular_only = true;
  options.text_only = !command.force;
  options.quiet = command.quiet;
  options.null_ended = command.null_ended;
  options.own_links_only = true;
  try {
    return command.check ? check(argc, argv, command, options)
                         : convert(argc, argv, command, options);
  } catch (const std::bad_alloc&) {
    // Out of memory between files: the group's files not yet in place stay
    // as they were, and the files not reached are untouched.
    messages.no_memory();
    return command.check ? 2 : 1;
  }
}
