// Runs the built korvan in a fresh folder and captures what it did.
#pragma once

#include <sys/resource.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvan_test {

// A small CRLF text, what korvan makes of it, and an output file's earlier content.
inline const std::string crlf = "one\r\ntwo\r\n";
inline const std::string lf = "one\ntwo\n";
inline const std::string old_output = "the output file as it was before\n";

// bytes less every CR: what korvan makes of them.
inline std::string without_cr(std::string bytes) {
  std::erase(bytes, '\r');
  return bytes;
}

struct Result {
  int status = -1;  // exit status, or 128 + signal number when killed
  std::string out;  // everything written to stdout
  std::string err;  // everything written to stderr
};

struct Limits {
  rlim_t address_space = 0;  // RLIMIT_AS in bytes, 0 for none
  rlim_t file_size = 0;      // RLIMIT_FSIZE in bytes, 0 for none
  unsigned seconds = 0;      // ended by SIGALRM after this long, 0 for never
  uid_t user = 0;            // run as this user, with a group of the same id; 0: as the test runs
};

// The korvan binary under test: KORVAN_BIN when set, else the one built here.
const char* tool_binary();

// True when the tool runs under a wrapper (emulator, memory checker) that a
// resource limit on the child would break.
bool wrapped();

// True when the tool under test is a Windows program (KORVAN_WINDOWS=1, e.g. run
// under wine): its standard error is text with CR LF line ends, and what only
// POSIX systems have (symlinks, FIFOs, permission bits, /dev/full) is not tested.
bool windows_tool();

// Text as the tool writes it to standard error: each \n is CR LF on Windows.
std::string err_text(const std::string& text);

// In a child about to run the tool: every signal back to its default action
// and none blocked, as a shell starts a program, whatever ran the tests; an
// inherited ignored or blocked signal would hide a death by that signal.
void default_signals();

// Runs korvan with args, in folder cwd. KORVAN_BIN names another binary to run;
// KORVAN_RUNNER, words to run it under (an emulator, a memory checker).
Result run_tool(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                const Limits& limits = {});

// A fresh temporary folder, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& file, const std::string& bytes);
// The file's bytes, or nullopt when there is no such file.
std::optional<std::string> read_file(const std::filesystem::path& file);
// The names in a folder, sorted.
std::vector<std::string> list_dir(const std::filesystem::path& dir);

// One end-to-end case: files laid out, a command, and what must follow.
struct Case {
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, std::string> before;  // files written into the folder first
  int status;
  std::string err;                                          // exact stderr
  std::map<std::string, std::optional<std::string>> after;  // nullopt: must not exist
};

// Runs a case in a fresh folder and checks status, empty stdout, stderr and files.
void check_case(const Case& c);

}  // namespace korvan_test
