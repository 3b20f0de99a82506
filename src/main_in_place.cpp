// korvan-in-place: convert each named file in place, as `korvan FILE FILE` does.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "convert.h"
#ifdef _WIN32
#include "files_windows.h"
#endif

namespace {

const double version = 1.01;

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
