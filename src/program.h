// Each program's own start, called once the system's start (program.cpp)
// has taken the arguments, on Windows as UTF-8 from UTF-16, whole.
#pragma once

int program_main(int argc, char** argv);
