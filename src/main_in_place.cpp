// korvan-in-place: convert each named file in place, as `korvan FILE FILE` does.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "batch.h"
#include "check.h"
#include "cpus.h"
#include "files.h"
#include "jobs.h"
#include "messages.h"
#include "names_seen.h"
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
// given four, so that the groups of all jobs stay under the limit on open
// files less 16 for the process's own and two for each job's (its watch and
// its ring); at most 256 in all, so that the ending signals, held while a
// group's files take their names, wait no longer than 256 exchanges.
std::size_t group_size(unsigned jobs) {
  const std::uint64_t open_files = platform::open_file_limit();
  const std::uint64_t spare = 16 + 2 * std::uint64_t{jobs};
  const std::uint64_t fit = open_files > spare + 4 ? (open_files - spare) / 4 : 1;
  return static_cast<std::size_t>(
      std::max<std::uint64_t>(std::min<std::uint64_t>(fit, 256) / jobs, 1));
}

// The bytes a group holds at most, unflushed: a flush, and the wait of the
// ending signals during the group's last steps, stay short however large
// the files.
const std::int64_t group_bytes = std::int64_t{64} << 20;

// What the command line asks for.
struct Command {
  bool check = false;
  bool force = false;
  bool quiet = false;
  bool null_ended = false;
  unsigned jobs = 0;   // files at once: 0 for one per CPU
  int first_file = 0;  // argv's first file name; argc when none
};

// A group's most files where several jobs run.
constexpr std::size_t most_group_of_a_job = 32;

// The most jobs asked for that are taken as asked.
constexpr unsigned most_jobs = 1024;

// -j's number: a whole number from 1, else 0 (said, a usage error).
unsigned jobs_of(const char* value) {
  char* end = nullptr;
  errno = 0;
  const unsigned long n = value[0] >= '0' && value[0] <= '9' ? std::strtoul(value, &end, 10) : 0;
  if (end == nullptr || *end != '\0' || errno != 0 || n == 0) {
    messages.bad_jobs(value);
    return 0;
  }
  return static_cast<unsigned>(std::min<unsigned long>(n, most_jobs));
}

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
    } else if (arg.starts_with("--jobs=") || arg == "--jobs") {
      const char* value = arg == "--jobs" ? (i + 1 < argc ? argv[++i] : nullptr) : argv[i] + 7;
      if (value == nullptr) {
        messages.missing_jobs(argv[i]);
        return 2;
      }
      if ((command.jobs = jobs_of(value)) == 0) return 2;
    } else if (arg.starts_with("--")) {
      messages.unknown_option(argv[i]);
      return 2;
    } else {
      // Short options, one or more after one dash; -j takes the rest of
      // the argument as its number, or the next argument.
      for (std::size_t k = 1; k < arg.size(); ++k) {
        const char c = arg[k];
        if (c == 'j') {
          const char* value =
              k + 1 < arg.size() ? argv[i] + k + 1 : (i + 1 < argc ? argv[++i] : nullptr);
          if (value == nullptr) {
            messages.missing_jobs("-j");
            return 2;
          }
          if ((command.jobs = jobs_of(value)) == 0) return 2;
          break;
        }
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
int check(int argc, char** argv, const Command& command, const RunOptions& options,
          const JobsPlan& plan) {
  if (plan.jobs > 1) {
    const int status =
        check_in_jobs(argv + command.first_file, argc - command.first_file, options, plan);
    if (status >= 0) return status;
  }
  // Nothing is replaced: a file's identity stays its own throughout, so all
  // the names are one group. A second hard link is another name of a file
  // seen already, to be skipped like any other.
  NamesSeen seen(1, true);
  int order = 0;  // the name being checked
  const CheckAdmit admit = [&seen, &order](const char* name, const platform::FileInfo& info) {
    const Outcome verdict = seen.admit(name, info, 0, order);
    return verdict == Outcome::retry ? Outcome::skipped : verdict;
  };
  bool failed = false;
  bool would_change = false;
  int output_error = 0;
  for (int i = command.first_file; i < argc; ++i) {
    order = i;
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
int convert(int argc, char** argv, const Command& command, const RunOptions& options,
            const JobsPlan& plan) {
  if (plan.jobs > 1) {
    const int status =
        convert_in_jobs(argv + command.first_file, argc - command.first_file, options, plan);
    if (status >= 0) return status;
  }
  NamesSeen seen;
  int order = 0;  // the name being converted
  Batch batch(options, [&seen, &order](const char* name, const platform::FileInfo& info) {
    return seen.admit(name, info, 0, order);
  });
  const std::size_t group = plan.group;
  bool failed = false;
  const auto finish = [&] {
    if (batch.finish() != Outcome::done) failed = true;
    seen.group_done();
  };
  for (int i = command.first_file; i < argc; ++i) {
    order = i;
    if (seen.seen_before_open(argv[i])) continue;
    if (batch.size() >= group || batch.bytes() >= plan.group_bytes ||
        seen.admitted() >= NamesSeen::most_kept) {
      finish();
    }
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
  // As many jobs as asked, or as CPUs, but no more than files; the limits
  // of a group shared among them.
  JobsPlan plan;
  const auto files = static_cast<unsigned>(argc - command.first_file);
  plan.jobs = std::min(command.jobs != 0 ? command.jobs : platform::cpus_available(), files);
  // Each job holds two descriptors of its own (its watch, its ring) and
  // needs room for a file's four: no more jobs than the limit on open files
  // leaves room for.
  const std::uint64_t room = platform::open_file_limit();
  plan.jobs = static_cast<unsigned>(
      std::min<std::uint64_t>(plan.jobs, room > 16 + 6 ? (room - 16) / 6 : 1));
  plan.jobs = std::max(plan.jobs, 1u);
  plan.group = group_size(plan.jobs);
  // Several jobs' groups flush at once, as one larger group would; each
  // kept small, the jobs overlap more. 2,000 files at -j 4 (AMD EPYC): in
  // groups of 16, 32 and 64, 217, 177 and 177 ms on ext4 against 271 at
  // -j 1; on tmpfs, 38 ms in groups of 16 against 89 to 110 in groups of 64.
  if (plan.jobs > 1) plan.group = std::min<std::size_t>(plan.group, most_group_of_a_job);
  plan.group_bytes = group_bytes / plan.jobs;
  try {
    return command.check ? check(argc, argv, command, options, plan)
                         : convert(argc, argv, command, options, plan);
  } catch (const std::bad_alloc&) {
    // Out of memory between files: the group's files not yet in place stay
    // as they were, and the files not reached are untouched.
    messages.no_memory();
    return command.check ? 2 : 1;
  }
}
