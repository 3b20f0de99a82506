// korvan-in-place: convert each named file in place, as `korvan FILE FILE` does.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "convert.h"

namespace {

const double version = 1.01;

void usage() { std::fprintf(stderr, "usage: korvan-in-place FILE...\n"); }

// What name leads to, its folder's links and its own followed: two names for
// one file this way are one file, converted once. Two hard links stay two
// names, each converted. Empty when name leads nowhere: then it is only tried.
std::string resolved(const char* name) {
  char* path = realpath(name, nullptr);
  if (path == nullptr) return {};
  std::string key = path;
  std::free(path);
  return key;
}

// How many files a group holds: three descriptors each, under the limit on
// open files, with room to spare; at most 256, so that the ending signals,
// held while a group's files take their names, wait no longer than 256
// exchanges.
std::size_t group_size() {
  struct rlimit limit {};
  rlim_t open_files = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    open_files = limit.rlim_cur;
  }
  const rlim_t spare = 16;
  const rlim_t fit = open_files > spare + 4 ? (open_files - spare) / 4 : 1;
  return static_cast<std::size_t>(std::min<rlim_t>(fit, 256));
}

}  // namespace

int main(int argc, char** argv) {
  // As korvan: a write to a pipe whose reader has gone, or past a file-size
  // limit, is reported like any failed write, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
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
  // Files go in groups that share their flushes (Batch). A group holds three
  // descriptors a file, so its size follows the limit on open files; and
  // two names of one file never share a group, so that the second is read
  // after the first has been replaced.
  const RunOptions options{true, true};
  Batch batch(options);
  const std::size_t group = group_size();
  std::set<std::string> done;
  std::set<std::pair<dev_t, ino_t>> single;
  std::set<std::pair<dev_t, ino_t>> in_group;
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    struct stat st {};
    const bool known = stat(argv[i], &st) == 0;
    // A file of one link has one folder and name: its identity says which.
    // Only one with more is looked up whole, a folder's links followed.
    if (known && st.st_nlink == 1 && !S_ISDIR(st.st_mode)) {
      if (!single.insert({st.st_dev, st.st_ino}).second) continue;
    } else if (const std::string key = resolved(argv[i]);
               !key.empty() && !done.insert(key).second) {
      continue;
    }
    if (batch.size() >= group || (known && in_group.count({st.st_dev, st.st_ino}) != 0)) {
      if (batch.finish() != 0) status = 1;
      in_group.clear();
    }
    const int added = batch.add(argv[i]);
    if (added == Batch::pending && known) in_group.insert({st.st_dev, st.st_ino});
    if (added == 1) status = 1;
  }
  if (batch.finish() != 0) status = 1;
  return status;
}
