// korvan: remove every carriage return (0x0D) from a file.
#include <cstdio>
#include <cstring>

#include "convert.h"
#include "program.h"
#include "texts.h"

namespace {

const double version = KORVAN_VERSION;

// The version, an empty line and the three forms, in five writes.
void usage() {
  std::fprintf(stderr, text::usage[0], version);
  for (int i = 1; i < 5; ++i) std::fputs(text::usage[i], stderr);
}

}  // namespace

int program_main(int argc, char** argv) {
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
