// Changes that others make while the tool runs, as Changes.*: a name pointed
// elsewhere between two looks, another file moved over the name, writes to
// the input and changes of its size or rights, a program running from it, and
// signals that end the run. What the system refuses or gives at the tool's own
// request (failing calls, limits, odd inputs and outputs, owners, permissions
// and attributes, mounts) is in faults_test.cpp. POSIX only: a shim preloaded
// into the tool makes most changes at the system call named in its row, and
// each test skips for a Windows build.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "harness.h"

using namespace korvan_test;
namespace fs = std::filesystem;

namespace {

const char* const windows_skip = "POSIX files and calls; the tool under test is a Windows build";

// "notes" -> "real", which holds CRLF text.
void notes_links_to_real(Scene& s) { fs::create_symlink("real", s.dir / "notes"); }

}  // namespace

// In place, the name is only looked at, never opened for writing: whatever it
// is made to lead to meanwhile is neither created, nor opened, nor emptied.
TEST(Changes, NameChangedBetweenLooks) {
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
TEST(Changes, WrittenWhileConverted) {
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
      // The copy would mix old and new bytes: the name keeps what it held.
      {"second name, written while read", {"in", "out"}, {{"in", text}, {"out", old_output}}, {}, overwrite,
       1, changed, {{"in", written}, {"out", old_output}}},
      // Only its time of change shows it: the times of the rewrite were put back.
      {"second name, rewritten with its times put back", {"in", "out"}, {{"in", text}, {"out", old_output}}, {},
       {"overwrite-keep-time", "in"}, 1, changed, {{"in", written}, {"out", old_output}}},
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
TEST(Changes, RunningProgramInPlace) {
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

// Every signal that ends a process, while a named new file is written: it
// goes, the original stays, and the status is the signal's. Two real-time
// signals stand for all of them; not the last, which valgrind keeps for itself.
TEST(Changes, EveryEndingSignal) {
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

// An input that shrinks or grows after its size was taken is refused, never
// converted in part: a second name emptied, in place the file as the writer
// left it. The shim changes the size right before the tool's first read.
TEST(Changes, SizeChangedWhileRead) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  const std::string text = crlf_text(400);
  const std::string half = text.substr(0, text.size() / 2);
  const std::string grown = text + "more\r\n";
  // clang-format off
  const std::vector<Case> cases = {
      {"input shrinks before it is read", {"in", "out"}, {{"in", text}, {"out", old_output}}, {}, {"shrink", "in"},
       1, "in: file shrank while being read\n", {{"in", half}, {"out", old_output}}},
      {"input grows before it is read", {"in", "out"}, {{"in", text}, {"out", old_output}}, {}, {"grow", "in"},
       1, "in: file grew while being read\n", {{"in", grown}, {"out", old_output}}},
      {"input shrinks, in place", {"in", "in"}, {{"in", text}}, {}, {"shrink", "in"},
       1, "in: file shrank while being read\n", {{"in", half}}},
      {"input grows, in place by the default output name", {"KORVAN.txt"}, {{"KORVAN.txt", text}}, {},
       {"grow", "KORVAN.txt"}, 1, "KORVAN.txt: file grew while being read\n", {{"KORVAN.txt", grown}}},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
}

// In place, no other file is ever replaced, and a change made to the input
// during the run is kept and reported: a file moved over the name, the
// original removed and its inode number given to another file, an append, a
// change of rights.
TEST(Changes, NoOtherFileReplaced) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  const std::string text = crlf_text(400);
  const std::string grown = text + "more\r\n";
  const std::string other = "an unrelated file\n";
  // Another file, to be moved over the name; afterwards it stays there, and the
  // original under its other name.
  const std::map<std::string, std::string> with_intruder = {{"in", text}, {"intruder", other}};
  const std::map<std::string, Expect> intruder_stays = {
      {"in", other}, {"sym", other}, {"hard", text}};
  // clang-format off
  const std::vector<Case> cases = {
      {"input appended to after it was read, in place", {"in", "in"}, {{"in", text}}, {}, {"append", "in"},
       1, "in: file changed while being converted\n", {{"in", grown}}},
      // Another file moved over the name: it stays, and the original with it
      // under its other name; the result goes.
      {"file moved over the name right before the replace", {"in", "in"},
       with_intruder, link_to_in, {"move-over", "in"}, 1, "in\n", intruder_stays},
      {"file moved over the name right before the replace, named new file", {"in", "in"},
       with_intruder, link_to_in, {"move-over", "in", 0, true}, 1, "in\n", intruder_stays},
      {"file moved over the name, on a file system without the exchange", {"in", "in"},
       with_intruder, link_to_in, {"move-over", "in", 0, false, true}, 1, "in\n", intruder_stays},
      {"file moved over the name before the output is opened, in place", {"in", "in"}, with_intruder,
       link_to_in, {"move-over-at-open", "in"}, 1, "in: file changed while being converted\n", intruder_stays},
      {"file moved over the input's name before the output is opened",
       {"in", "out"}, {{"in", text}, {"out", old_output}, {"intruder", other}}, {}, {"move-over-at-open", "in"},
       1, "in: file changed while being converted\n", {{"in", other}, {"out", old_output}}},
      {"original removed and its inode number given to another file, in place", {"in", "in"},
       {{"in", text}}, {}, {"reuse", "in"}, 1, "in: file changed while being converted\n",
       // Once the tool has closed the original, as a run does on every path, the shim
       // makes other files until one takes its inode number, which the system may never give.
       {{"in", absent_or("an unrelated file\n")}}},
      {"original made private while converted, in place", {"in", "in"}, {{"in", text}}, {}, {"chmod", "in"}, 1,
       "in: file changed while being converted\n", {{"in", text}}, nullptr, 0, owned("in", geteuid(), getegid(), 0600)},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
}

// At a second name, only the file the tool found there is written or
// removed: a file another program moves over the name right before the
// exchange stays there, and a name made to lead elsewhere right before the
// open that writes through it is not written.
TEST(Changes, SecondNameChangedMeanwhile) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  const std::string text = crlf_text(400);
  const std::string other = "an unrelated file\n";
  const std::string changed = "in: file changed while being converted\n";
  // "dangling" leads to a file not yet made: written through.
  const auto dangling = [](Scene& s) { fs::create_symlink("made", s.dir / "dangling"); };
  // out has a second link: written through, not replaced.
  const auto hard_linked_out = [](Scene& s) {
    fs::create_hard_link(s.dir / "out", s.dir / "out2");
  };
  const Fault dangling_to_input{"relink-at-open", "dangling", 0, false, false, false, "in"};
  const Fault out_to_other{"relink-at-open", "out", 0, false, false, false, "other"};
  // clang-format off
  const std::vector<Case> cases = {
      // The new file is named (linkat), then exchanged with what holds the name.
      {"file moved over the output right before the exchange", {"in", "out"},
       {{"in", text}, {"out", old_output}, {"intruder", other}}, {}, {"move-over", "out"},
       1, "out\n", {{"in", text}, {"out", other}}},
      {"dangling link pointed at the input right before it is opened", {"in", "dangling"},
       {{"in", text}}, dangling, dangling_to_input,
       1, changed, {{"in", text}, {"dangling", link_to("in")}}},
      {"hard-linked output made a link to another file right before it is opened", {"in", "out"},
       {{"in", text}, {"out", old_output}, {"other", other}}, hard_linked_out, out_to_other,
       1, "out\n", {{"in", text}, {"out", link_to("other")}, {"out2", old_output}, {"other", other}}},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
}

// A signal that ends the run, sent between writing the new file and renaming
// it, or once some of the result is written: in place the new file goes and
// the original stays, a second name is emptied, and the tool ends by that
// same signal.
TEST(Changes, SignalDuringTheRun) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  const std::string text = crlf_text(400);
  const char* temp = ".korvan-";  // start of the in-place new file's name
  const std::map<std::string, Expect> untouched = {{"in", text}, {"sym", text}, {"hard", text}};
  std::string long_text;  // some windows long
  while (long_text.size() < (std::size_t{1} << 20)) long_text += "a line of CRLF text\r\n";
  // clang-format off
  const std::vector<Case> cases = {
      // Between writing the new file and renaming it.
      {"SIGTERM in place, named new file", {"in", "in"}, {{"in", text}}, link_to_in, {"raise", temp, SIGTERM, true},
       128 + SIGTERM, "", untouched},
      {"SIGHUP in place through a symlink, named new file", {"in", "sym"}, {{"in", text}},
       link_to_in, {"raise", temp, SIGHUP, true}, 128 + SIGHUP, "", untouched},
      {"SIGINT in place", {"in", "in"}, {{"in", text}}, link_to_in, {"raise", temp, SIGINT},
       128 + SIGINT, "", untouched},
      // No handler runs: only a new file without a name leaves nothing behind.
      {"SIGKILL in place", {"in", "in"}, {{"in", text}}, link_to_in, {"raise", temp, SIGKILL},
       128 + SIGKILL, "", untouched},
      // Part way through the write.
      {"SIGTERM part way", {"in", "out"}, {{"in", long_text}}, {}, {"raise-part-way", "in", SIGTERM},
       128 + SIGTERM, "", {{"in", long_text}, {"out", std::nullopt}}},
      {"SIGHUP part way, default output", {"in"}, {{"in", long_text}}, {}, {"raise-part-way", "in", SIGHUP},
       128 + SIGHUP, "", {{"in", long_text}, {"KORVAN.txt", std::nullopt}}},
      {"SIGTERM part way, in place", {"in", "in"}, {{"in", long_text}}, {}, {"raise-part-way", "in", SIGTERM},
       128 + SIGTERM, "", {{"in", long_text}}},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
}
