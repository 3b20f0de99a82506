// Changes that others make while the tool runs: a name pointed elsewhere
// between two looks, a write that the file's times cannot show, a running
// program, a folder whose flags cannot be learned, and every signal that ends
// a process. POSIX only: a shim preloaded into the tool makes each change at
// the system call named in its row.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include "harness.h"

using namespace korvan_test;
namespace fs = std::filesystem;

namespace {

const char* const windows_skip = "POSIX files and calls; the tool under test is a Windows build";

const uid_t nobody = 65534;  // Debian's unprivileged user; its group has the same id

// "notes" -> "real", which holds CRLF text.
void notes_links_to_real(Scene& s) { fs::create_symlink("real", s.dir / "notes"); }

}  // namespace

// In place, the name is only looked at, never opened for writing: whatever it
// is made to lead to meanwhile is neither created, nor opened, nor emptied.
TEST(Faults, NameChangedBetweenLooks) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  const std::string changed = "notes: file changed while being converted\n";
  const auto real_and_fifo = [](Scene& s) {
    notes_links_to_real(s);
    ASSERT_EQ(mkfifo((s.dir / "fifo").c_str(), 0600), 0);
  };
  const Fault to_nologin{"relink", "notes", 0, false, false, false, "nologin"};
  const Fault to_fifo{"relink", "notes", 0, false, false, false, "fifo"};
  // clang-format off
  const std::vector<Case> cases = {
      {"link pointed at a missing file: the file is not created", {"notes", "notes"}, {{"real", crlf}},
       notes_links_to_real, to_nologin,
       1, changed, {{"real", crlf}, {"notes", link_to("nologin")}, {"nologin", std::nullopt}}},
      {"link pointed at a FIFO without a reader: never opened, so never waited on", {"notes", "notes"},
       {{"real", crlf}}, real_and_fifo, to_fifo,
       1, changed, {{"real", crlf}, {"notes", link_to("fifo")}, {"fifo", ""}}},
      {"name removed: not made again", {"notes", "notes"}, {{"notes", crlf}}, {}, {"relink", "notes"},
       1, changed, {{"notes", std::nullopt}}},
      {"default output name removed: not made again", {"KORVAN.txt"}, {{"KORVAN.txt", crlf}}, {},
       {"relink", "KORVAN.txt"},
       1, "KORVAN.txt: file changed while being converted\n", {{"KORVAN.txt", std::nullopt}}},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
}

// A write to the input while the tool holds it is refused, and left as the
// writer made it, even where the file's times cannot tell (here: none at
// all), and even once the new file has taken the name. A change of rights
// the same.
TEST(Faults, WrittenWhileConverted) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  const std::string text = "line one\r\nline two\r\n";
  const std::string written = "X" + text.substr(1);
  const std::string changed = "in: file changed while being converted\n";
  Fault overwrite{"overwrite", "in"};
  overwrite.no_times = true;
  Fault after_exchange{"overwrite-after-exchange", "in"};
  after_exchange.no_times = true;
  Fault chmod{"chmod", "in"};
  chmod.no_times = true;
  const auto still_private = [](const fs::path& dir) {
    EXPECT_EQ(fs::status(dir / "in").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"in place, written while read", {"in", "in"}, {{"in", text}}, {}, overwrite,
       1, changed, {{"in", written}}},
      {"in place, written once the new file has its name", {"in", "in"}, {{"in", text}}, {}, after_exchange,
       1, changed, {{"in", written}}},
      {"in place, made private while converted", {"in", "in"}, {{"in", text}}, {}, chmod,
       1, changed, {{"in", text}}, nullptr, 0, still_private},
      // The copy would mix old and new bytes: it is emptied, as when the run fails early.
      {"second name, written while read", {"in", "out"}, {{"in", text}, {"out", old_output}}, {}, overwrite,
       1, changed, {{"in", written}, {"out", ""}}},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
}

// The same, and more, where no watch can be had (the user's inotify instances
// all in use): in place, a change the file's size and times do not show,
// made before the new file takes the name or while the original is still
// open under another name after it, is refused and kept; a run with no
// change converts.
TEST(Faults, ChangedWithoutWatch) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  const std::string text = "line one\r\nline two\r\n";
  const std::string written = "X" + text.substr(1);
  const std::string changed = "in: file changed while being converted\n";
  // kind, and whether the times are all 0 (a clock that cannot tell).
  const auto without_watch = [](const char* kind, bool no_times) {
    Fault f{kind, "in"};
    f.no_times = no_times;
    f.no_watch = true;
    return f;
  };
  const auto private_in = [](const fs::path& dir) {
    EXPECT_EQ(fs::status(dir / "in").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  };
  const auto attribute = [](const char* value) {
    return [value](const fs::path& dir) {
      char got[16] = {};
      const ssize_t n = getxattr((dir / "in").c_str(), "user.changed", got, sizeof got - 1);
      EXPECT_EQ(n < 0 ? std::string("(none)") : std::string(got), value);
    };
  };
  const auto with_attribute = [](Scene& s) {
    ASSERT_EQ(setxattr((s.dir / "in").c_str(), "user.changed", "no", 2, 0), 0);
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"no change", {"in", "in"}, {{"in", text}}, with_attribute, without_watch("none", true),
       0, "", {{"in", without_cr(text)}}, nullptr, 0, attribute("no")},
      {"written once read, times all 0", {"in", "in"}, {{"in", text}}, {},
       without_watch("overwrite-at-end", true),
       1, changed, {{"in", written}}},
      {"written once the new file has its name, times all 0", {"in", "in"}, {{"in", text}}, {},
       without_watch("overwrite-after-exchange", true),
       1, changed, {{"in", written}}},
      {"made private while converted, times all 0", {"in", "in"}, {{"in", text}}, {},
       without_watch("chmod", true),
       1, changed, {{"in", text}}, nullptr, 0, private_in},
      {"made private once the new file has its name", {"in", "in"}, {{"in", text}}, {},
       without_watch("chmod-after-exchange", false),
       1, changed, {{"in", text}}, nullptr, 0, private_in},
      {"attribute changed once the new file has its name", {"in", "in"}, {{"in", text}},
       with_attribute, without_watch("xattr-after-exchange", false),
       1, changed, {{"in", text}}, nullptr, 0, attribute("yes")},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
}

// A program that is running cannot be opened for writing, but converting it
// in place never does that: its name goes to the new file.
TEST(Faults, RunningProgramInPlace) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  TempDir dir;
  const fs::path prog = dir.path() / "prog";
  fs::copy_file("/bin/sleep", prog);
  const std::optional<std::string> before = read_file(prog);
  ASSERT_TRUE(before.has_value());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(prog.c_str(), "prog", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Running once its file cannot be opened for writing any more.
  for (int i = 0; i < 200; ++i) {
    const int fd = open(prog.c_str(), O_WRONLY);
    if (fd < 0) break;
    close(fd);
    usleep(10000);
  }
  const Result r = run_tool({"prog", "prog"}, dir.path());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(prog), without_cr(*before));
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"prog"}));
}

// Where the replace leaves a file of its own or another's under a temporary
// name, the message says where it is.
TEST(Faults, LeftBehindIsNamed) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  if (!dynamically_linked(KORVAN_DYNAMIC_BIN)) GTEST_SKIP() << "no dynamic build to preload into";
  if (!native_tool()) GTEST_SKIP() << "a fault library for this machine cannot reach the tool";
  struct Row {
    const char* name;
    Fault fault;
    bool append_only;  // the folder is made append-only first
    std::regex err;
    std::string in;        // what "in" holds afterwards
    std::string the_temp;  // what the one .korvan-* file holds afterwards
  };
  Fault no_flags{"no-flags", "", 0, true};  // named from the start, as on FUSE
  const std::vector<Row> rows = {
      {"the other file, when it cannot be put back",
       {"swap-back-fails", "in"},
       false,
       std::regex("in: Operation not permitted; the file that had taken its name is now "
                  "\\.korvan-[A-Za-z0-9]{6}\n"),
       lf,
       "an intruder\n"},
      {"the new file, in an append-only folder whose flags cannot be learned", no_flags, true,
       std::regex("in: Operation not permitted; new file left behind: \\.korvan-[A-Za-z0-9]{6}\n"),
       crlf, lf},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const fs::path disk = dir.path() / "disk";
    fs::create_directory(disk);
    const Tmpfs mount(disk, "size=1m");
    ASSERT_EQ(mount.error(), "");
    write_file(disk / "in", crlf);
    write_file(disk / "intruder", "an intruder\n");
    const int folder = open(disk.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = FS_APPEND_FL;
    if (row.append_only) {
      ASSERT_EQ(ioctl(folder, FS_IOC_SETFLAGS, &flags), 0);
    }
    Result r;
    {
      Env env;
      inject(env, row.fault, disk);
      r = run_tool({"in", "in"}, disk);
    }
    flags = 0;
    ioctl(folder, FS_IOC_SETFLAGS, &flags);
    close(folder);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_match(r.err, row.err)) << r.err;
    EXPECT_EQ(read_file(disk / "in"), row.in);
    std::vector<std::string> names = list_dir(disk);
    ASSERT_EQ(names.size(), row.append_only ? 3U : 2U) << testing::PrintToString(names);
    const std::string temp = names[0];  // ".korvan-..." sorts first
    EXPECT_NE(r.err.find(temp), std::string::npos) << temp;
    EXPECT_EQ(read_file(disk / temp), row.the_temp);
  }
}

// Every signal that ends a process, while a named new file is written: it
// goes, the original stays, and the status is the signal's. Two real-time
// signals stand for all of them; not the last, which valgrind keeps for itself.
TEST(Faults, EveryEndingSignal) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  for (const int sig : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL,
                        SIGPWR, SIGRTMIN, SIGRTMIN + 8}) {
    const Case c{std::string("signal ") + strsignal(sig),
                 {"in", "in"},
                 {{"in", crlf}},
                 {},
                 {"raise", ".korvan-", sig, true},
                 128 + sig,
                 "",
                 {{"in", crlf}}};
    check_case(c);
  }
}

// A file system whose modes are fixed refuses every change of mode, even to
// the mode a file has: none is asked for then.
TEST(Faults, FixedModes) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  const Fault fixed{"fchmod", ""};
  const auto private_in = [](Scene& s) {
    fs::permissions(s.dir / "in", fs::perms::owner_read | fs::perms::owner_write);
  };
  const Case c{"mode already right", {"in", "in"}, {{"in", crlf}}, private_in, fixed, 0, "",
               {{"in", lf}}};
  check_case(c);
}

// A folder whose names can be added but not removed, which the caller may
// write but not list: refused before anything is made there, as a listable one.
TEST(Faults, AppendOnlyFolderNotListable) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a mount, folder flags and another user";
  const Case c{"in place, run by a user who may not list the folder",
               {"disk/in", "disk/in"},
               {},
               [](Scene& s) {
                 ASSERT_EQ(chmod(s.dir.c_str(), 0755), 0);
                 s.disk = std::make_unique<Tmpfs>(s.dir / "disk", "size=1m");
                 ASSERT_EQ(s.disk->error(), "");
                 write_file(s.dir / "disk/in", crlf);
                 ASSERT_EQ(chown((s.dir / "disk/in").c_str(), nobody, nobody), 0);
                 ASSERT_EQ(chmod((s.dir / "disk").c_str(), 0333), 0);
                 const int folder = open((s.dir / "disk").c_str(), O_RDONLY | O_DIRECTORY);
                 int flags = FS_APPEND_FL;
                 EXPECT_EQ(ioctl(folder, FS_IOC_SETFLAGS, &flags), 0);
                 close(folder);
               },
               {},
               1,
               "disk/in\n",
               {{"disk/in", crlf}},
               nullptr,
               nobody};
  check_case(c);
}

// A run that fails once some of the result is written leaves the files as a
// run that failed before any write: a second name emptied, in place the
// original alone and untouched. The input is some windows long.
TEST(Faults, FailsPartWay) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  std::string text;
  while (text.size() < (std::size_t{1} << 20)) text += "a line of CRLF text\r\n";
  const std::string error = "in: Input/output error\n";
  const Fault read_fails{"read-part-way", "in"};
  // clang-format off
  const std::vector<Case> cases = {
      {"read fails", {"in", "out"}, {{"in", text}, {"out", old_output}}, {}, read_fails,
       1, error, {{"in", text}, {"out", ""}}},
      {"read fails, in place", {"in", "in"}, {{"in", text}}, {}, read_fails,
       1, error, {{"in", text}}},
      {"SIGTERM", {"in", "out"}, {{"in", text}}, {}, {"raise-part-way", "in", SIGTERM},
       128 + SIGTERM, "", {{"in", text}, {"out", ""}}},
      {"SIGHUP, default output", {"in"}, {{"in", text}}, {}, {"raise-part-way", "in", SIGHUP},
       128 + SIGHUP, "", {{"in", text}, {"KORVAN.txt", ""}}},
      {"SIGTERM in place", {"in", "in"}, {{"in", text}}, {}, {"raise-part-way", "in", SIGTERM},
       128 + SIGTERM, "", {{"in", text}}},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
}
