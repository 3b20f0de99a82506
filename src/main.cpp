// korvan: remove every carriage return (0x0D) from a file.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "convert.h"
#include "files.h"

namespace {

const double version = KORVAN_VERSION;

void usage() {
  std::fprintf(stderr, "KORVAN Version %1.3f\n", version);
  std::fprintf(stderr, "\n");
  std::fprintf(stderr, "KORVAN -V \n");
  std::fprintf(stderr, "KORVAN file_name # Produce KORVAN.txt \n");
  std::fprintf(stderr, "KORVAN file_name new_file\n");
}

// The command line; on Windows, its arguments converted to UTF-8 by wmain.
int run(int argc, char** argv) {
#ifdef SIGPIPE
  // A write to a pipe or FIFO whose reader has gone fails with EPIPE and is
  // reported like any failed write, instead of ending the process unreported.
  std::signal(SIGPIPE, SIG_IGN);
#endif
#ifdef SIGXFSZ
  // Past a file-size limit (ulimit -f) a write fails with EFBIG and is
  // reported, instead of the process being ended with nothing said.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  // Names are used as the arguments hold them, whole: no copy, so no length limit.
  const char* file_name = nullptr;
  const char* new_file = nullptr;
  if (argc == 2) {
    if (std::strcmp(argv[1], "-V") == 0) {
      usage();
      return 1;
    }
    file_name = argv[1];
    new_file = "KORVAN.txt";
  } else if (argc == 3) {
    file_name = argv[1];
    new_file = argv[2];
  } else {
    usage();
    return 1;
  }
  return convert_file(file_name, new_file);
}

}  // namespace

#ifdef _WIN32
// A plain main would be given its arguments in the ANSI code page, which cannot
// hold a name in most scripts: take them as UTF-16 and pass them on as UTF-8.
int wmain(int argc, wchar_t** argv) {
  platform::utf8_messages();
  return run(argc, platform::utf8_arguments(argc, argv));
}
#else
int main(int argc, char** argv) { return run(argc, argv); }
#endif
