// Changes that others make while the tool runs: a name pointed elsewhere
// between two looks, another file moved over the name, writes to the input
// and changes of its size or rights, a program running from it, and signals
// that end the run. POSIX only: a shim preloaded into the tool makes most
// changes at the system call named in its row.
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
  const Fault to_nologin{.kind = "relink", .path = "notes", .target = "nologin"};
  const Fault to_fifo{.kind = "relink", .path = "notes", .target = "fifo"};
  // clang-format off
  const std::vector<Case> cases = {
      {.name = "link pointed at a missing file: the file is not created", .args = {"notes", "notes"},
       .before = {{"real", crlf}}, .setup = notes_links_to_real, .fault = to_nologin,
       .status = 1, .err = changed,
       .after = {{"real", crlf}, {"notes", link_to("nologin")}, {"nologin", std::nullopt}}},
      {.name = "link pointed at a FIFO without a reader: never opened, so never waited on",
       .args = {"notes", "notes"}, .before = {{"real", crlf}}, .setup = real_and_fifo, .fault = to_fifo,
       .status = 1, .err = changed, .after = {{"real", crlf}, {"notes", link_to("fifo")}, {"fifo", ""}},
       .seconds = 30},
      {.name = "name removed: not made again", .args = {"notes", "notes"}, .before = {{"notes", crlf}},
       .fault = {.kind = "relink", .path = "notes"},
       .status = 1, .err = changed, .after = {{"notes", std::nullopt}}},
      {.name = "default output name removed: not made again", .args = {"KORVAN.txt"},
       .before = {{"KORVAN.txt", crlf}}, .fault = {.kind = "relink", .path = "KORVAN.txt"},
       .status = 1, .err = "KORVAN.txt: file changed while being converted\n",
       .after = {{"KORVAN.txt", std::nullopt}}},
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
  const Fault overwrite{.kind = "overwrite", .path = "in", .no_times = true};
  const Fault after_exchange{.kind = "overwrite-after-exchange", .path = "in", .no_times = true};
  const Fault chmod{.kind = "chmod", .path = "in", .no_times = true};
  const auto still_private = [](const fs::path& dir) {
    EXPECT_EQ(fs::status(dir / "in").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  };
  // clang-format off
  const std::vector<Case> cases = {
      {.name = "in place, written while read", .args = {"in", "in"}, .before = {{"in", text}},
       .fault = overwrite,
       .status = 1, .err = changed, .after = {{"in", written}}},
      {.name = "in place, written once the new file has its name", .args = {"in", "in"},
       .before = {{"in", text}}, .fault = after_exchange,
       .status = 1, .err = changed, .after = {{"in", written}}},
      {.name = "in place, made private while converted", .args = {"in", "in"}, .before = {{"in", text}},
       .fault = chmod,
       .status = 1, .err = changed, .after = {{"in", text}}, .check = still_private},
      // The copy would mix old and new bytes: the name keeps what it held.
      {.name = "second name, written while read", .args = {"in", "out"},
       .before = {{"in", text}, {"out", old_output}}, .fault = overwrite,
       .status = 1, .err = changed, .after = {{"in", written}, {"out", old_output}}},
      // Written through (another link): emptied, as after any failure.
      {.name = "second name written through, written while read", .args = {"in", "out"},
       .before = {{"in", text}, {"out", old_output}},
       .setup = [](Scene& s) { fs::create_hard_link(s.dir / "out", s.dir / "out2"); },
       .fault = overwrite,
       .status = 1, .err = changed, .after = {{"in", written}, {"out", ""}, {"out2", ""}}},
      // Only its time of change shows it: the times of the rewrite were put back.
      {.name = "second name, rewritten with its times put back", .args = {"in", "out"},
       .before = {{"in", text}, {"out", old_output}},
       .fault = {.kind = "overwrite-keep-time", .path = "in"},
       .status = 1, .err = changed, .after = {{"in", written}, {"out", old_output}}},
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
    return Fault{.kind = kind, .path = "in", .no_times = no_times, .no_watch = true};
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
      {.name = "no change", .args = {"in", "in"}, .before = {{"in", text}}, .setup = with_attribute,
       .fault = without_watch("none", true),
       .status = 0, .after = {{"in", without_cr(text)}}, .check = attribute("no")},
      {.name = "written once read, times all 0", .args = {"in", "in"}, .before = {{"in", text}},
       .fault = without_watch("overwrite-at-end", true),
       .status = 1, .err = changed, .after = {{"in", written}}},
      {.name = "written once the new file has its name, times all 0", .args = {"in", "in"},
       .before = {{"in", text}}, .fault = without_watch("overwrite-after-exchange", true),
       .status = 1, .err = changed, .after = {{"in", written}}},
      {.name = "made private while converted, times all 0", .args = {"in", "in"}, .before = {{"in", text}},
       .fault = without_watch("chmod", true),
       .status = 1, .err = changed, .after = {{"in", text}}, .check = private_in},
      {.name = "made private once the new file has its name", .args = {"in", "in"},
       .before = {{"in", text}}, .fault = without_watch("chmod-after-exchange", false),
       .status = 1, .err = changed, .after = {{"in", text}}, .check = private_in},
      {.name = "attribute changed once the new file has its name", .args = {"in", "in"},
       .before = {{"in", text}}, .setup = with_attribute,
       .fault = without_watch("xattr-after-exchange", false),
       .status = 1, .err = changed, .after = {{"in", text}}, .check = attribute("yes")},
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
  const Result r = run_tool({"prog", "prog"}, dir.path(), Limits{.seconds = 30});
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
    const Case c{
        .name = std::string("signal ") + strsignal(sig),
        .args = {"in", "in"},
        .before = {{"in", crlf}},
        .fault = {.kind = "raise", .path = ".korvan-", .signal = sig, .no_tmpfile = true},
        .status = 128 + sig,
        .after = {{"in", crlf}},
        // A handler that never returns would otherwise hang the suite.
        .seconds = 30,
    };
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
      {.name = "input shrinks before it is read", .args = {"in", "out"},
       .before = {{"in", text}, {"out", old_output}}, .fault = {.kind = "shrink", .path = "in"},
       .status = 1, .err = "in: file shrank while being read\n",
       .after = {{"in", half}, {"out", old_output}}},
      {.name = "input grows before it is read", .args = {"in", "out"},
       .before = {{"in", text}, {"out", old_output}}, .fault = {.kind = "grow", .path = "in"},
       .status = 1, .err = "in: file grew while being read\n",
       .after = {{"in", grown}, {"out", old_output}}},
      {.name = "input shrinks, in place", .args = {"in", "in"}, .before = {{"in", text}},
       .fault = {.kind = "shrink", .path = "in"},
       .status = 1, .err = "in: file shrank while being read\n", .after = {{"in", half}}},
      {.name = "input grows, in place by the default output name", .args = {"KORVAN.txt"},
       .before = {{"KORVAN.txt", text}}, .fault = {.kind = "grow", .path = "KORVAN.txt"},
       .status = 1, .err = "KORVAN.txt: file grew while being read\n", .after = {{"KORVAN.txt", grown}}},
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
      {.name = "input appended to after it was read, in place", .args = {"in", "in"},
       .before = {{"in", text}}, .fault = {.kind = "append", .path = "in"},
       .status = 1, .err = "in: file changed while being converted\n", .after = {{"in", grown}}},
      // Another file moved over the name: it stays, and the original with it
      // under its other name; the result goes.
      {.name = "file moved over the name right before the replace", .args = {"in", "in"},
       .before = with_intruder, .setup = link_to_in, .fault = {.kind = "move-over", .path = "in"},
       .status = 1, .err = "in\n", .after = intruder_stays},
      {.name = "file moved over the name right before the replace, named new file", .args = {"in", "in"},
       .before = with_intruder, .setup = link_to_in,
       .fault = {.kind = "move-over", .path = "in", .no_tmpfile = true},
       .status = 1, .err = "in\n", .after = intruder_stays},
      {.name = "file moved over the name, on a file system without the exchange", .args = {"in", "in"},
       .before = with_intruder, .setup = link_to_in,
       .fault = {.kind = "move-over", .path = "in", .no_exchange = true},
       .status = 1, .err = "in\n", .after = intruder_stays},
      {.name = "file moved over the name before the output is opened, in place", .args = {"in", "in"},
       .before = with_intruder, .setup = link_to_in, .fault = {.kind = "move-over-at-open", .path = "in"},
       .status = 1, .err = "in: file changed while being converted\n", .after = intruder_stays},
      {.name = "file moved over the input's name before the output is opened", .args = {"in", "out"},
       .before = {{"in", text}, {"out", old_output}, {"intruder", other}},
       .fault = {.kind = "move-over-at-open", .path = "in"},
       .status = 1, .err = "in: file changed while being converted\n",
       .after = {{"in", other}, {"out", old_output}}},
      {.name = "original removed and its inode number given to another file, in place",
       .args = {"in", "in"}, .before = {{"in", text}}, .fault = {.kind = "reuse", .path = "in"},
       .status = 1, .err = "in: file changed while being converted\n",
       // Once the tool has closed the original, as a run does on every path, the shim
       // makes other files until one takes its inode number, which the system may never give.
       .after = {{"in", absent_or("an unrelated file\n")}}},
      {.name = "original made private while converted, in place", .args = {"in", "in"},
       .before = {{"in", text}}, .fault = {.kind = "chmod", .path = "in"},
       .status = 1, .err = "in: file changed while being converted\n", .after = {{"in", text}},
       .check = owned("in", geteuid(), getegid(), 0600)},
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
  const Fault dangling_to_input{.kind = "relink-at-open", .path = "dangling", .target = "in"};
  const Fault out_to_other{.kind = "relink-at-open", .path = "out", .target = "other"};
  // clang-format off
  const std::vector<Case> cases = {
      // The new file is named (linkat), then exchanged with what holds the name.
      {.name = "file moved over the output right before the exchange", .args = {"in", "out"},
       .before = {{"in", text}, {"out", old_output}, {"intruder", other}},
       .fault = {.kind = "move-over", .path = "out"},
       .status = 1, .err = "out\n", .after = {{"in", text}, {"out", other}}},
      {.name = "dangling link pointed at the input right before it is opened", .args = {"in", "dangling"},
       .before = {{"in", text}}, .setup = dangling, .fault = dangling_to_input,
       .status = 1, .err = changed, .after = {{"in", text}, {"dangling", link_to("in")}}},
      {.name = "hard-linked output made a link to another file right before it is opened",
       .args = {"in", "out"}, .before = {{"in", text}, {"out", old_output}, {"other", other}},
       .setup = hard_linked_out, .fault = out_to_other,
       .status = 1, .err = "out\n",
       .after = {{"in", text}, {"out", link_to("other")}, {"out2", old_output}, {"other", other}}},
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
      {.name = "SIGTERM in place, named new file", .args = {"in", "in"}, .before = {{"in", text}},
       .setup = link_to_in, .fault = {.kind = "raise", .path = temp, .signal = SIGTERM, .no_tmpfile = true},
       .status = 128 + SIGTERM, .after = untouched},
      {.name = "SIGHUP in place through a symlink, named new file", .args = {"in", "sym"},
       .before = {{"in", text}}, .setup = link_to_in,
       .fault = {.kind = "raise", .path = temp, .signal = SIGHUP, .no_tmpfile = true},
       .status = 128 + SIGHUP, .after = untouched},
      {.name = "SIGINT in place", .args = {"in", "in"}, .before = {{"in", text}}, .setup = link_to_in,
       .fault = {.kind = "raise", .path = temp, .signal = SIGINT},
       .status = 128 + SIGINT, .after = untouched},
      // No handler runs: only a new file without a name leaves nothing behind.
      {.name = "SIGKILL in place", .args = {"in", "in"}, .before = {{"in", text}}, .setup = link_to_in,
       .fault = {.kind = "raise", .path = temp, .signal = SIGKILL},
       .status = 128 + SIGKILL, .after = untouched},
      // Part way through the write.
      {.name = "SIGTERM part way", .args = {"in", "out"}, .before = {{"in", long_text}},
       .fault = {.kind = "raise-part-way", .path = "in", .signal = SIGTERM},
       .status = 128 + SIGTERM, .after = {{"in", long_text}, {"out", std::nullopt}}},
      {.name = "SIGHUP part way, default output", .args = {"in"}, .before = {{"in", long_text}},
       .fault = {.kind = "raise-part-way", .path = "in", .signal = SIGHUP},
       .status = 128 + SIGHUP, .after = {{"in", long_text}, {"KORVAN.txt", std::nullopt}}},
      {.name = "SIGTERM part way, in place", .args = {"in", "in"}, .before = {{"in", long_text}},
       .fault = {.kind = "raise-part-way", .path = "in", .signal = SIGTERM},
       .status = 128 + SIGTERM, .after = {{"in", long_text}}},
  };
  // clang-format on
  for (Case c : cases) {
    // A handler that never returns would otherwise hang the suite.
    c.seconds = 30;
    check_case(c);
  }
}

// An editor that saves by moving a new file over the name may do so during
// the exchange, more than once: whatever the name holds at the end is the
// newest file anyone put there, and the older one, moved out, is named.
// "save1" and "save2" are the editor's saves, moved over the name at the
// calls each row names; a batch looks at each file right before its own
// exchange, so that a save made while the group is named and flushed is
// never exchanged at all.
TEST(Changes, SavedAnewDuringTheExchange) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  const std::string text = crlf_text(40);
  const std::string first = "the editor's first save\n";
  const std::string second = "the editor's second save\n";
  const std::map<std::string, std::string> saves = {
      {"in", text}, {"save1", first}, {"save2", second}};
  const std::string older_aside =
      "another file took its name while being converted; the file that had taken its name is "
      "now .korvan-*\n";
  const std::map<std::string, Expect> newest_on_name = {{"in", second}, {".korvan-*", first}};
  const auto save_at = [](const char* calls) {
    return Fault{.kind = "save-at", .path = "in", .target = calls};
  };
  // One row for each program; korvan-in-place's messages begin with its name.
  struct Row {
    const char* name;
    const char* calls;
    int status;
    std::string err;  // after "in: "
    std::map<std::string, Expect> after;
  };
  // clang-format off
  const std::vector<Row> rows = {
      {"saved before the exchange and again right after it", "renameat2:1,renameat2:1+",
       1, older_aside, newest_on_name},
      {"saved before the exchange and again right before the swap back", "renameat2:1,renameat2:2",
       1, older_aside, newest_on_name},
      {"saved right after the exchange: the save stays, the original goes", "renameat2:1+",
       0, "", {{"in", first}, {"save2", second}}},
      {"original written, then saved over, right after the exchange", "renameat2:1+write,renameat2:1+",
       1, "file changed while being converted; the original is now .korvan-*\n",
       {{"in", first}, {".korvan-*", "X" + text.substr(1)}, {"save2", second}}},
  };
  // clang-format on
  for (const Row& row : rows) {
    const std::string err = row.err.empty() ? "" : "in: " + row.err;
    check_case({.name = std::string("korvan f f: ") + row.name,
                .args = {"in", "in"},
                .before = saves,
                .fault = save_at(row.calls),
                .status = row.status,
                .err = err,
                .after = row.after,
                .picked = row.err.empty() ? nullptr : ".korvan-"});
  }
  const InPlaceTool tool;
  for (const Row& row : rows) {
    const std::string err = row.err.empty() ? "" : "korvan-in-place: in: " + row.err;
    check_case({.name = std::string("korvan-in-place: ") + row.name,
                .args = {"in"},
                .before = saves,
                .fault = save_at(row.calls),
                .status = row.status,
                .err = err,
                .after = row.after,
                .picked = row.err.empty() ? nullptr : ".korvan-"});
  }
  // Saved while the group is named: looked at before its exchange, the file
  // stays the save, and the second save, due after an exchange, never comes.
  check_case({.name = "korvan-in-place: saved while named, before its exchange",
              .args = {"in"},
              .before = saves,
              .fault = save_at("linkat:1,renameat2:1+"),
              .status = 1,
              .err = "korvan-in-place: in: file changed while being converted\n",
              .after = {{"in", first}, {"save2", second}}});
}
