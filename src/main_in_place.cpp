// korvan-in-place: convert each named file in place, as `korvan FILE FILE` does.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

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
  // Each file its own run: every descriptor and block of one is released
  // before the next, so the number of files changes neither.
  const RunOptions options{true, true};
  std::set<std::string> done;
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string key = resolved(argv[i]);
    if (!key.empty() && !done.insert(key).second) continue;
    if (convert_file(argv[i], argv[i], options) != 0) status = 1;
  }
  return status;
}
