// Where both programs start: the system's setup, then the program's own.
#include "program.h"

#include "files.h"

#ifdef _WIN32
#include "windows/shared.h"

// A plain main would be given its arguments in the ANSI code page, which cannot
// hold a name in most scripts: take them as UTF-16 and pass them on as UTF-8.
int wmain(int argc, wchar_t** argv) {
  platform::start_program();
  return program_main(argc, platform::utf8_arguments(argc, argv));
}
#else
int main(int argc, char** argv) {
  platform::start_program();
  return program_main(argc, argv);
}
#endif
