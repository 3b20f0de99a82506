// korvan-in-place: convert each named file in place, as `korvan FILE FILE` does.
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "convert.h"
#ifdef _WIN32
#include "files_windows.h"
#endif

namespace {

const double version = KORVAN_VERSION;

void usage() { std::fprintf(stderr, "usage: korvan-in-place FILE...\n"); }

// What name leads to, its folder's links and its own followed: two names for
// one file this way are one file, converted once. Two hard links stay two
// names, each converted. Empty when name leads nowhere: then it is only tried.
std::string resolved(const char* name) {
#ifdef _WIN32
  // The final path of what the name reaches, as the system spells it: one
  // for every spelling of one file (letter case, short names, \\?\, links).
  const std::wstring wide = platform::system_path(name);
  const HANDLE h = platform::look_at(wide.c_str());
  if (h == INVALID_HANDLE_VALUE) return {};
  std::wstring path;
  const bool found = platform::final_path(h, wide, path);
  CloseHandle(h);
  return found ? platform::to_utf8(path.c_str()) : std::string();
#else
  char* path = realpath(name, nullptr);
  if (path == nullptr) return {};
  std::string key = path;
  std::free(path);
  return key;
#endif
}

// How many files a group holds: three descriptors each at most (the file,
// its new file, its folder, which files in one folder share), under the
// limit on open files, with room to spare; at most 256, so that the ending signals,
// held while a group's files take their names, wait no longer than 256
// exchanges.
std::size_t group_size() {
#ifdef _WIN32
  return 256;
#else
  struct rlimit limit {};
  rlim_t open_files = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    open_files = limit.rlim_cur;
  }
  const rlim_t spare = 16;
  const rlim_t fit = open_files > spare + 4 ? (open_files - spare) / 4 : 1;
  return static_cast<std::size_t>(std::min<rlim_t>(fit, 256));
#endif
}

// The bytes a group holds at most, unflushed: a flush, and the wait of the
// ending signals during the group's last steps, stay short however large
// the files.
const std::int64_t group_bytes = std::int64_t{64} << 20;

// The command line; on Windows, its arguments converted to UTF-8 by wmain.
int run(int argc, char** argv) {
  // As korvan: a write to a pipe whose reader has gone, or past a file-size
  // limit, is reported like any failed write, not the end of the process.
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
#ifdef SIGXFSZ
  std::signal(SIGXFSZ, SIG_IGN);
#endif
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
  // Files go in groups that share their flushes (Batch). A group holds
  // three descriptors a file at most, so its size follows the limit on open
  // files; and two names of one file never share a group, so that the
  // second is read after the first has been replaced.
  //
  // Each file is known once open: a file of one link has one folder and name,
  // so its identity says which; only one with more is looked up whole, a
  // folder's links followed. A name that leads nowhere is only tried.
  std::set<std::string> done;
  std::set<std::pair<std::uint64_t, std::uint64_t>> single;
  std::set<std::pair<std::uint64_t, std::uint64_t>> in_group;
  // What the last file admitted added to those, taken back if it is tried again.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> admitted_id;
  std::string admitted_key;
  const auto admit = [&](const char* name, const platform::FileInfo& info) {
    admitted_id.reset();
    admitted_key.clear();
#ifdef _WIN32
    // Looked up before the file is opened (below).
    static_cast<void>(name);
    static_cast<void>(info);
    return 0;
#else
    const std::pair<std::uint64_t, std::uint64_t> id{info.device, info.id};
    std::string key;
    const bool by_identity = info.links == 1 && !info.directory;
    if (by_identity ? single.contains(id) : !(key = resolved(name)).empty() && done.contains(key)) {
      return Batch::skipped;
    }
    if (in_group.contains(id)) return Batch::retry;
    if (by_identity) {
      single.insert(id);
      admitted_id = id;
    }
    if (!key.empty()) {
      done.insert(key);
      admitted_key = key;
    }
    in_group.insert(id);
    return 0;
#endif
  };
  const RunOptions options{true, true};
  Batch batch(options, admit);
  const std::size_t group = group_size();
  int status = 0;
  for (int i = 1; i < argc; ++i) {
#ifdef _WIN32
    // Every spelling of one file, links and all, is one final path, found
    // without opening the file: a folder, which does not open, is said once.
    if (const std::string key = resolved(argv[i]); !key.empty() && !done.insert(key).second) {
      continue;
    }
#endif
    if (batch.size() >= group || batch.bytes() >= group_bytes) {
      if (batch.finish() != 0) status = 1;
      in_group.clear();
    }
    int added = batch.add(argv[i]);
    if (added == Batch::retry) {
      if (admitted_id) single.erase(*admitted_id);
      done.erase(admitted_key);
      if (batch.finish() != 0) status = 1;
      in_group.clear();
      added = batch.add(argv[i]);
    }
    if (added == 1) status = 1;
  }
  if (batch.finish() != 0) status = 1;
  return status;
}

}  // namespace

#ifdef _WIN32
// As korvan: the arguments taken as UTF-16, whole, and passed on as UTF-8.
int wmain(int argc, wchar_t** argv) {
  platform::utf8_messages();
  return run(argc, platform::utf8_arguments(argc, argv));
}
#else
int main(int argc, char** argv) { return run(argc, argv); }
#endif
