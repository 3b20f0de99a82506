// The end-to-end harness: runs the built korvan in a fresh folder, as a
// user's shell would, and checks what it did.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace korvan_test {

// What korvan writes to standard error when its command line is not one of its forms.
inline const std::string usage_text =
    "KORVAN Version 1.010\n"
    "\n"
    "KORVAN -V \n"
    "KORVAN file_name # Produce KORVAN.txt \n"
    "KORVAN file_name new_file\n";

// A small CRLF text, what korvan makes of it, and an output file's earlier content.
inline const std::string crlf = "one\r\ntwo\r\n";
inline const std::string lf = "one\ntwo\n";
inline const std::string old_output = "the output file as it was before\n";

// bytes less every CR: what korvan makes of them.
inline std::string without_cr(std::string bytes) {
  std::erase(bytes, '\r');
  return bytes;
}

// CRLF text of this many short lines, each different.
std::string crlf_text(size_t lines);

struct Result {
  int status = -1;  // exit status, or 128 + signal number when killed
  std::string out;  // everything written to stdout
  std::string err;  // everything written to stderr
};

struct Limits {
  rlim_t address_space = 0;  // RLIMIT_AS in bytes, 0 for none
  rlim_t file_size = 0;      // RLIMIT_FSIZE in bytes, 0 for none
  // Ended by SIGALRM after this long, 0 for no alarm. Whatever it is, a run
  // still going 10 s past it, or past deadline_seconds() with none, is
  // killed and fails the test: a tool that waits for ever must not hang the suite.
  unsigned seconds = 0;
  uid_t user = 0;  // run as this user, with a group of the same id; 0: as the test runs
  std::vector<int> closed = {};  // standard streams closed before the tool starts
  rlim_t open_files = 0;         // RLIMIT_NOFILE, 0 for as inherited
  int held_open = 0;  // descriptors the tool inherits open, as from a parent that kept them
  const char* out_to = nullptr;  // standard output opened on this file (/dev/full), not a pipe
};

// The korvan binary under test: KORVAN_BIN when set, else the one built here.
const char* tool_binary();

// korvan-in-place: KORVAN_IN_PLACE_BIN when set, else the one built here.
const char* in_place_binary();

// True when the tool runs under a wrapper (emulator, memory checker) that a
// resource limit on the child would break.
bool wrapped();

// False when the tool under test is built for another machine (KORVAN_FOREIGN=1,
// run under an emulator): this machine's fault library cannot be preloaded
// into it, nor its dynamically linked build be run in its place.
bool native_tool();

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

// How long a run may take when its Limits give no alarm: 300 s, 1200 s under a wrapper.
unsigned deadline_seconds();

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

// Every entry below dir that is not a folder (files, links, FIFOs), as
// relative paths, sorted.
std::vector<std::string> all_files(const std::filesystem::path& dir);

// Sets environment variables for the tool's run, and restores them after.
class Env {
 public:
  Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  ~Env();
  void set(const char* name, const std::string& value);

 private:
  struct Saved {
    const char* name;
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
};

// While it lives, the tool under test is korvan-in-place (through KORVAN_BIN),
// for run_tool and check_case alike.
class InPlaceTool {
 public:
  InPlaceTool() { env_.set("KORVAN_BIN", in_place_binary()); }

 private:
  Env env_;
};

// A size-limited tmpfs mounted on a folder for as long as the object lives.
class Tmpfs {
 public:
  Tmpfs(const std::filesystem::path& where, const char* options);
  ~Tmpfs();
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  // Empty when mounted, else why not.
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path where_;
  std::string error_;
};

// A system call made to misbehave in the tool, by the library tests/fault_shim.cpp
// preloaded into it; its comment says what each kind does.
struct Fault {
  const char* kind = {};  // KORVAN_FAULT for the shim, or none
  const char* path = {};  // relative to the test folder; "" for every file in it
  int signal = {};        // for the kinds that raise a signal
  bool no_tmpfile = {};   // the system gives no unnamed files
  bool no_exchange = {};  // nor exchanges two names
  bool no_times = {};     // stat gives every time as 0: a clock too coarse to see changes
  // For kinds "relink" and "relink-at-open": the link's new text, "" to remove
  // it; for "link-onto-input": the file the name becomes a hard link to; for
  // "save-at": the calls at which the name is saved anew ("renameat2:1,renameat2:1+").
  const char* target = "";
  // For kind "no-memory": the first block request that fails; "raise-at-flush": the flush.
  int nth_block = {};
  bool no_watch = {};     // no inotify instance can be had
  bool no_io_uring = {};  // io_uring refused: a group's flushes are plain fsync calls
  // The case shows that the tool makes no call the fault is at: it must be
  // met nowhere. Otherwise it must be met at least once (FaultsMet).
  bool never_met = {};
};

// Whether the binary at path loads shared libraries, so a preloaded library can reach it.
bool dynamically_linked(const char* path);

// The faults the shim injected in the runs since this was made, as it counts
// them (KORVAN_FAULT_COUNT): a fault that no longer reaches the tool leaves
// a run unchanged, and a test of it would pass for nothing.
class FaultsMet {
 public:
  FaultsMet();
  FaultsMet(const FaultsMet&) = delete;
  FaultsMet& operator=(const FaultsMet&) = delete;
  std::filesystem::path file() const { return dir_.path() / "met"; }
  // One word a fault injected, in order (e.g. "short-write short-write").
  std::vector<std::string> kinds() const;
  // A test failure unless at least one fault was injected.
  void expect_some(const std::string& what) const;
  // A test failure if any was.
  void expect_none(const std::string& what) const;

 private:
  TempDir dir_;
};

// Sets env for the next run of the tool to have the shim inject fault, aimed
// at files in dir, and count each injection in met.
void inject(Env& env, const Fault& fault, const std::filesystem::path& dir, const FaultsMet& met);

// What a case lays out beyond plain files, undone before the folder is removed.
struct Scene {
  std::filesystem::path dir;
  std::vector<int> fds;         // closed after the run, e.g. a FIFO's writer
  std::unique_ptr<Tmpfs> disk;  // a small disk mounted in the folder
  ~Scene();
};

// What a file must hold after a run: these bytes, a proper and non-empty
// beginning of them (part_of), a symlink with this text (link_to), or no
// file at all (std::nullopt).
struct Expect {
  enum Kind { exact, prefix, link, absent, maybe };
  Kind kind = absent;
  std::string bytes;
  Expect() = default;
  // Implicit, so that a table gives a file's bytes, or std::nullopt, as they are.
  Expect(std::string b) : kind(exact), bytes(std::move(b)) {}
  Expect(const char* b) : kind(exact), bytes(b) {}
  Expect(std::nullopt_t) {}
};
Expect part_of(const std::string& bytes);
// No file, or one that holds these bytes: what another process may or may not
// have made once the tool is done.
Expect absent_or(const std::string& bytes);
Expect link_to(const std::string& text);

// One end-to-end case: files laid out, a command, and what must follow. A
// table names each field it sets (designated initializers), in this order:
// what is done (name, args, before, setup, fault), then what must follow
// (status, err, out, after, and where a case needs them cwd, user, check,
// picked, seconds). A field left out keeps its default: no files, no set-up, no
// fault, an empty stderr and stdout.
struct Case {
  std::string name = {};
  std::vector<std::string> args = {};
  std::map<std::string, std::string> before = {};  // files written first, with their folders
  std::function<void(Scene&)> setup = {};          // further set-up: links, a FIFO, a mount
  Fault fault = {};                                // a system call made to fail, or none
  int status = {};
  // Exact stderr, with \n line ends: err_text makes them the tool's; "{dir}"
  // stands for the test folder's full path, here and in out.
  std::string err = {};
  std::string out = {};  // exact stdout, the same way
  // Every file in the folder afterwards (folders aside); a std::nullopt one must not exist.
  std::map<std::string, Expect> after = {};
  const char* cwd = {};  // folder to run in, relative; none: the test folder
  uid_t user = {};  // run as this user, from a copy of the tool it can reach; 0: as the test runs
  std::function<void(const std::filesystem::path&)> check = {};  // further checks on the folder
  // The start of the name of a file the tool leaves behind, whose end it picks
  // (".korvan-"): this start and "*", in err and in a name of after, stand for
  // the one file whose name starts so.
  const char* picked = {};
  // Ended by SIGALRM after this long, 0 for never: a run that never ends fails, not hangs.
  unsigned seconds = {};
};

// Set-up: "sym", a symlink to "in", and "hard", a hard link to it.
void link_to_in(Scene& s);

// A check that a file has this owner, group and mode bits afterwards.
std::function<void(const std::filesystem::path&)> owned(const char* name, uid_t uid, gid_t gid,
                                                        mode_t mode);

// What must not change on a file that is left as it is: its inode, links,
// mode, owner, times of last write and of last change.
struct Identity {
  struct stat st {};
  bool operator==(const Identity& o) const;
};
std::ostream& operator<<(std::ostream& out, const Identity& id);
Identity identity(const std::filesystem::path& file);

// A set-up step that records the identity of each file named (relative to the
// test folder), and a check that each has it still.
struct Untouched {
  std::vector<std::string> names;
  std::shared_ptr<std::map<std::string, Identity>> before =
      std::make_shared<std::map<std::string, Identity>>();
  void record(Scene& s) const;
  void check(const std::filesystem::path& dir) const;
};

// Runs a case in a fresh folder and checks the status, stdout, stderr,
// each file afterwards, that no other file is there, and the case's own check.
void check_case(const Case& c);

}  // namespace korvan_test
