// korvan-in-place: many files, each converted in place as `korvan FILE FILE`
// converts it, and a file with no CR left exactly as it is, by both programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <linux/io_uring.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

using namespace korvan_test;
namespace fs = std::filesystem;

namespace {

const uid_t nobody = 65534;  // Debian's unprivileged user; its group has the same id

const std::string usage = "usage: korvan-in-place [-f] [-q] [-j N] [--check [-z]] [--] FILE...\n";

// Each line of messages as korvan-in-place gives it, after its name.
std::string in_place_said(const std::string& messages) {
  std::string said;
  for (std::size_t at = 0; at < messages.size();) {
    const std::size_t end = messages.find('\n', at);
    said += "korvan-in-place: " + messages.substr(at, end - at + 1);
    at = end == std::string::npos ? messages.size() : end + 1;
  }
  return said;
}

// A file whose first CR comes after several windows of text without one.
std::string late_cr() {
  std::string text;
  while (text.size() < (1u << 20)) text += "a line with no carriage return\n";
  return text + "then\r\none\r\n";
}

void chown_to(const fs::path& file, uid_t user) {
  ASSERT_EQ(chown(file.c_str(), user, user), 0) << file << ": " << std::strerror(errno);
}

// Mounts a small tmpfs on dir/disk, with file in it holding bytes, the folder
// open to all and made append-only: a new file could be made there, but never
// take the original's place.
void append_only_disk(Scene& s, const std::string& bytes) {
  s.disk = std::make_unique<Tmpfs>(s.dir / "disk", "size=1m");
  ASSERT_EQ(s.disk->error(), "");
  write_file(s.dir / "disk/in", bytes);
  fs::create_symlink("in", s.dir / "disk/sym");
  ASSERT_EQ(chmod((s.dir / "disk").c_str(), 0777), 0);
  const int fd = open((s.dir / "disk").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  int flags = FS_APPEND_FL;
  EXPECT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << std::strerror(errno);
  close(fd);
}

// Whether folder is on a file system that lives in memory, where nothing is flushed.
bool in_memory(const fs::path& folder) {
  struct statfs fs {};
  return statfs(folder.c_str(), &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
}

}  // namespace

// The system calls a file costs, counted by strace over 1 file and over 41,
// the start-up and a group's shared flushes cancelled out: a CR-free file
// is looked at, opened, read and closed, no more; a CRLF file makes the
// calls docs/performance.md lists for it: 20, on a disk 21 with its
// write-back's start, and a few more a group (its first file's events read).
TEST(InPlaceMany, CallsAFile) {
  if (windows_tool() || !native_tool() || wrapped())
    GTEST_SKIP() << "counts this machine's system calls of the tool itself";
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "no strace";
#ifdef KORVAN_SANITIZED
  GTEST_SKIP()
      << "a sanitizer's runtime makes calls of its own, and leaves no leak check under strace";
#endif
  const TempDir dir;
  // The calls of one run on the first count files, in total.
  const auto calls = [&dir](const std::string& jobs, const std::string& prefix, int count) {
    std::string command = "cd '" + dir.path().string() + "' && strace -f -c -o counted '" +
                          in_place_binary() + "' -j " + jobs + " --";
    for (int i = 0; i < count; ++i) command += " " + prefix + std::to_string(i);
    EXPECT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
    const std::optional<std::string> counted = read_file(dir.path() / "counted");
    // The last line: % time, seconds, usecs/call, calls, [errors,] "total".
    std::istringstream lines(counted.value_or(""));
    std::string line;
    std::string last;
    while (std::getline(lines, line)) {
      if (line.ends_with(" total")) last = line;
    }
    std::istringstream fields(last);
    std::string time, seconds, each, total;
    fields >> time >> seconds >> each >> total;
    if (total.empty() || total.find_first_not_of("0123456789") != std::string::npos) {
      ADD_FAILURE() << counted.value_or("(nothing counted)");
      return 0.0;
    }
    return std::stod(total);
  };
  // One job's calls a file; two jobs add their own few (a wait, a wake).
  const struct {
    const char* jobs;
    const char* prefix;
    const char* bytes;
    double most;
  } rows[] = {{"1", "lf", "a\nb\n", 5},
              {"1", "crlf", "a\r\nb\r\n", 21.5},
              {"2", "lf", "a\nb\n", 7},
              {"2", "crlf", "a\r\nb\r\n", 23.5}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("-j ") + row.jobs);
    const auto fill = [&] {
      for (int i = 0; i < 41; ++i) {
        write_file(dir.path() / (row.prefix + std::to_string(i)), row.bytes);
      }
    };
    fill();
    const double one = calls(row.jobs, row.prefix, 1);
    fill();
    const double many = calls(row.jobs, row.prefix, 41);
    EXPECT_LE((many - one) / 40, row.most) << row.prefix << ": " << one << " and " << many;
  }
}

// Batches of names: each converted, refused or left as korvan FILE FILE
// would, every one tried, one status for all.
TEST(InPlaceMany, Batches) {
  const InPlaceTool tool;
  const std::string late = late_cr();
  std::string big;
  while (big.size() <= (std::size_t{64} << 20)) big += "a line of the first group\r\n";
  const auto converted = [](const std::vector<std::string>& names) {
    std::map<std::string, Expect> after;
    for (const auto& n : names) after[n] = lf;
    return after;
  };
  // Run as nobody: the folder open to all, the files nobody's but "locked",
  // which nobody may not read, and disk/in, in an append-only folder.
  const auto refusals = [](Scene& s) {
    ASSERT_EQ(chmod(s.dir.c_str(), 0777), 0);
    for (const char* f : {"a", "b", "c"}) chown_to(s.dir / f, nobody);
    ASSERT_EQ(chmod((s.dir / "locked").c_str(), 0600), 0);
    append_only_disk(s, crlf);
    chown_to(s.dir / "disk/in", nobody);
  };
  const auto links = [](Scene& s) {
    fs::create_symlink("a", s.dir / "sym");
    fs::create_symlink("sub", s.dir / "subsym");
    fs::create_hard_link(s.dir / "a", s.dir / "hard");
  };
  const auto append_only = [](Scene& s) { append_only_disk(s, crlf); };
  const auto fifo = [](Scene& s) { ASSERT_EQ(mkfifo((s.dir / "fifo").c_str(), 0600), 0); };
  // wine gives a file no Linux user may write the read-only attribute.
  const auto read_only = [](Scene& s) { ASSERT_EQ(chmod((s.dir / "ro").c_str(), 0444), 0); };
  // clang-format off
  std::vector<Case> cases = {
      {.name = "no names",
       .status = 2, .err = usage},
      {.name = "-V alone", .args = {"-V"}, .before = {{"-V", crlf}},
       .status = 1, .err = "korvan-in-place version 1.010\n" + usage, .after = {{"-V", crlf}}},
      // -V with anything after it is no option: nothing is converted.
      {.name = "-V among names is an unknown option", .args = {"-V", "a"},
       .before = {{"-V", crlf}, {"a", crlf}},
       .status = 2,
       .err = "korvan-in-place: unknown option '-V'\nTry 'korvan-in-place --help' for more information.\n",
       .after = {{"-V", crlf}, {"a", crlf}}},
      {.name = "-V after -- is a file name", .args = {"--", "-V", "a"},
       .before = {{"-V", crlf}, {"a", crlf}},
       .status = 0, .after = converted({"-V", "a"})},
      {.name = "many files, in several folders", .args = {"a", "b", "sub/c", "sub/deeper/d", "./e"},
       .before = {{"a", crlf}, {"b", crlf}, {"sub/c", crlf}, {"sub/deeper/d", crlf}, {"e", crlf}},
       .status = 0, .after = converted({"a", "b", "sub/c", "sub/deeper/d", "e"})},
      {.name = "a folder named twice", .args = {"sub", "a", "sub/../sub"},
       .before = {{"a", crlf}, {"sub/x", crlf}},
       .status = 1, .err = "korvan-in-place: sub: Is a directory\n", .after = {{"a", lf}, {"sub/x", crlf}}},
      {.name = "an empty file is left as it is", .args = {"a", "empty", "b"},
       .before = {{"a", crlf}, {"empty", ""}, {"b", crlf}},
       .status = 0, .after = {{"a", lf}, {"empty", ""}, {"b", lf}}},
      {.name = "files without a CR, with one late, and with CRs", .args = {"plain", "late", "a"},
       .before = {{"plain", lf}, {"late", late}, {"a", crlf}},
       .status = 0, .after = {{"plain", lf}, {"late", without_cr(late)}, {"a", lf}}},
  };
  if (windows_tool()) {
    // Names as Windows takes them: every spelling of one file is one file.
    cases.insert(cases.end(), {
      {.name = "a missing file and a missing folder among others",
       .args = {"a", "missing", "sub/c", "nowhere/d", "b"},
       .before = {{"a", crlf}, {"b", crlf}, {"sub/c", crlf}},
       .status = 1,
       .err = in_place_said("missing: No such file or directory\nnowhere/d: No such file or directory\n"),
       .after = converted({"a", "b", "sub/c"})},
      // Tried once: a refusal would otherwise be said once per spelling.
      {.name = "a read-only file in several spellings", .args = {"ro", "a", "RO", ".\\ro", "sub\\..\\Ro"},
       .before = {{"ro", crlf}, {"a", crlf}}, .setup = read_only,
       .status = 1, .err = "korvan-in-place: ro: Permission denied\n", .after = {{"ro", crlf}, {"a", lf}}},
    });
  } else {
    // Owners, links, FIFOs, mounts and the fault library: POSIX only.
    cases.insert(cases.end(), {
      {.name = "missing, unreadable and append-only-folder files among others, as nobody",
       .args = {"a", "missing", "b", "locked", "disk/in", "c"},
       .before = {{"a", crlf}, {"b", crlf}, {"c", crlf}, {"locked", crlf}}, .setup = refusals,
       .status = 1,
       .err = in_place_said("missing: No such file or directory\nlocked: Permission denied\n"
                            "disk/in: Operation not permitted\n"),
       .after = {{"a", lf}, {"b", lf}, {"c", lf}, {"locked", crlf}, {"disk/in", crlf},
                 {"disk/sym", link_to("in")}},
       .user = nobody},
      // Tried once: a refusal would otherwise be said once per name.
      {.name = "one refused file named three ways", .args = {"disk/in", "disk/sym", "disk/./in", "a"},
       .before = {{"a", crlf}}, .setup = append_only,
       .status = 1, .err = "korvan-in-place: disk/in: Operation not permitted\n",
       .after = {{"a", lf}, {"disk/in", crlf}, {"disk/sym", link_to("in")}}},
      {.name = "a file named twice, and through links to it and to its folder",
       .args = {"a", "sym", "a", "sub/b", "subsym/b", "./sub/../a"},
       .before = {{"a", crlf}, {"sub/b", crlf}}, .setup = links,
       .status = 0,
       .after = {{"a", lf}, {"sym", link_to("a")}, {"hard", crlf}, {"sub/b", lf},
                 {"subsym", link_to("sub")}}},
      // Each link converted; the second one's baseline is taken when its turn
      // comes, so the first's replace (one link fewer) is no change to it.
      {.name = "two hard links to one file", .args = {"a", "hard"}, .before = {{"a", crlf}}, .setup = links,
       .status = 0, .after = {{"a", lf}, {"hard", lf}, {"sym", link_to("a")}, {"subsym", link_to("sub")}}},
      // Each message names the file and says why.
      {.name = "a FIFO among files", .args = {"a", "fifo", "b"}, .before = {{"a", crlf}, {"b", crlf}},
       .setup = fifo,
       .status = 1, .err = "korvan-in-place: fifo: not a regular file\n",
       .after = {{"a", lf}, {"fifo", ""}, {"b", lf}}, .seconds = 30},
      {.name = "no memory for the first block of any file", .args = {"late", "a", "late2"},
       .before = {{"late", late}, {"a", crlf}, {"late2", late}},
       .fault = {.kind = "no-memory", .path = "", .nth_block = 1},
       .status = 1,
       .err = in_place_said("late: Cannot allocate memory\nlate2: Cannot allocate memory\n"),
       .after = {{"late", late}, {"a", lf}, {"late2", late}}},
      {.name = "no memory for the second block", .args = {"late"}, .before = {{"late", late}},
       .fault = {.kind = "no-memory", .path = "", .nth_block = 2},
       .status = 1, .err = "korvan-in-place: late: Cannot allocate memory\n",
       .after = {{"late", late}}},
    });
    // Flushes: where the test folders are on a file system in memory, none
    // is made, so none can fail or be stopped at, and every file is converted.
    // io_uring refused, each flush is an fsync of its own, which the fault
    // library can fail or stop at.
    const std::vector<Case> flushes = {
      // The folders' flush fails once the files are in place: each file it
      // covered is reported, and each is converted, not yet safe from a crash.
      {.name = "folder flush fails", .args = {"a", "b", "m/c"},
       .before = {{"a", crlf}, {"b", crlf}, {"m/c", crlf}}, .fault = {.kind = "fsync-folder", .path = "", .no_io_uring = true},
       .status = 1,
       .err = in_place_said("a: Input/output error\nb: Input/output error\nm/c: Input/output error\n"),
       .after = {{"a", lf}, {"b", lf}, {"m/c", lf}}},
      // A flush of the new files fails: none of them takes its name.
      {.name = "new files' flush fails", .args = {"a", "b"}, .before = {{"a", crlf}, {"b", crlf}},
       .fault = {.kind = "fsync", .path = "", .no_io_uring = true},
       .status = 1, .err = in_place_said("a: Input/output error\nb: Input/output error\n"),
       .after = {{"a", crlf}, {"b", crlf}}},
      // A signal part way through, at the third file's flush: the files of
      // its group (all four here) wait to be flushed together, so every one
      // is as it was, and no new file is left anywhere.
      // One job: its group is all four.
      {.name = "SIGTERM at the third file's flush", .args = {"-j", "1", "a", "b", "m/c", "d"},
       .before = {{"a", crlf}, {"b", crlf}, {"m/c", crlf}, {"d", crlf}},
       .fault = {.kind = "raise", .path = "m/.korvan-", .signal = SIGTERM, .no_io_uring = true},
       .status = 128 + SIGTERM, .after = {{"a", crlf}, {"b", crlf}, {"m/c", crlf}, {"d", crlf}}},
      {.name = "SIGTERM at the third file's flush, named new files",
       .args = {"-j", "1", "a", "b", "m/c", "d"},
       .before = {{"a", crlf}, {"b", crlf}, {"m/c", crlf}, {"d", crlf}},
       .fault = {.kind = "raise", .path = "m/.korvan-", .signal = SIGTERM, .no_tmpfile = true,
                 .no_io_uring = true},
       .status = 128 + SIGTERM, .after = {{"a", crlf}, {"b", crlf}, {"m/c", crlf}, {"d", crlf}}},
      // A group holds 64 MiB at most: the first file alone makes one, and is
      // converted before the second's flush (the fourth: a group flushes
      // three times) meets the signal.
      // One job's groups: two jobs would give each file a group of its own.
      {.name = "a group of 64 MiB ends before the next file's flush",
       .args = {"-j", "1", "big", "small"},
       .before = {{"big", big}, {"small", crlf}},
       .fault = {.kind = "raise-at-flush", .path = "", .signal = SIGTERM, .nth_block = 4},
       .status = 128 + SIGTERM, .after = {{"big", without_cr(big)}, {"small", crlf}}},
    };
    // A tmpfs is never flushed, wherever the test folders are: every flush
    // failing there is never met.
    const auto on_tmpfs = [](Scene& s) {
      s.disk = std::make_unique<Tmpfs>(s.dir / "disk", "size=1m");
      ASSERT_EQ(s.disk->error(), "");
      fs::create_directory(s.dir / "disk/m");
      for (const char* f : {"disk/a", "disk/b", "disk/m/c"}) write_file(s.dir / f, crlf);
    };
    cases.push_back({.name = "on a tmpfs nothing is flushed", .args = {"disk/a", "disk/b", "disk/m/c"},
                     .setup = on_tmpfs,
                     .fault = {.kind = "fsync", .path = "", .no_io_uring = true, .never_met = true},
                     .status = 0, .after = {{"disk/a", lf}, {"disk/b", lf}, {"disk/m/c", lf}}});
    const bool nothing_flushed = in_memory(fs::temp_directory_path());
    for (Case c : flushes) {
      if (nothing_flushed) {
        c.status = 0;
        c.err = "";
        c.fault.never_met = true;
        for (auto& [name, expect] : c.after) expect = without_cr(c.before.at(name));
      }
      cases.push_back(c);
    }
  }
  // clang-format on
  for (const auto& c : cases) check_case(c);
}

// A folder that takes no new file (immutable), while its file may be written:
// the file is refused with the system's reason for the new file, on
// Windows too, where the call that makes it sets no errno.
TEST(InPlaceMany, FolderThatTakesNoNewFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a mount and folder flags";
  const InPlaceTool tool;
  const auto immutable = [](Scene& s) {
    s.disk = std::make_unique<Tmpfs>(s.dir / "disk", "size=1m");
    ASSERT_EQ(s.disk->error(), "");
    fs::create_directory(s.dir / "disk/shut");
    write_file(s.dir / "disk/shut/f", crlf);
    const int fd = open((s.dir / "disk/shut").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    int flags = FS_IMMUTABLE_FL;
    EXPECT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << std::strerror(errno);
    close(fd);
  };
  // POSIX refuses the folder from its flags; Windows when the new file is refused.
  const char* reason = windows_tool() ? "Permission denied" : "Operation not permitted";
  check_case({.name = "a file in an immutable folder, and one beside it",
              .args = {"disk/shut/f", "a"},
              .before = {{"a", crlf}},
              .setup = immutable,
              .status = 1,
              .err = std::string("korvan-in-place: disk/shut/f: ") + reason + "\n",
              .after = {{"a", lf}, {"disk/shut/f", crlf}}});
}

// A file whose name another file takes just before its exchange, in a group:
// refused, its name left to the other file, the status 1 though every other
// file is converted; no call explains it, so the message says what happened.
TEST(InPlaceMany, NameTakenAtTheExchange) {
  if (windows_tool())
    GTEST_SKIP() << "POSIX files and calls; the tool under test is a Windows build";
  const InPlaceTool tool;
  const std::string other = "another file\n";
  const std::string said =
      "korvan-in-place: a: the name no longer leads to the file that was read\n";
  // Moved over at the new file's naming: the look right before its exchange
  // sees the name changed, as korvan f f's would.
  const std::string changed = "korvan-in-place: a: file changed while being converted\n";
  // clang-format off
  const std::vector<Case> cases = {
      // One job's group of two: the look before each exchange comes after
      // both new files are named.
      {.name = "unnamed new files", .args = {"-j", "1", "a", "b"},
       .before = {{"a", crlf}, {"b", crlf}, {"intruder", other}},
       .fault = {.kind = "move-over", .path = "a"},
       .status = 1, .err = changed, .after = {{"a", other}, {"b", lf}}},
      {.name = "named new files", .args = {"-j", "1", "a", "b"},
       .before = {{"a", crlf}, {"b", crlf}, {"intruder", other}},
       .fault = {.kind = "move-over", .path = "a", .no_tmpfile = true},
       .status = 1, .err = said, .after = {{"a", other}, {"b", lf}}},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
}

// A folder its user may write but not list is opened as a path only, which
// cannot be flushed (EBADF): its files are converted all the same, status 0.
TEST(InPlaceMany, FolderNotListable) {
  if (windows_tool())
    GTEST_SKIP() << "POSIX files and calls; the tool under test is a Windows build";
  if (geteuid() != 0) GTEST_SKIP() << "needs root: files of another user";
  const InPlaceTool tool;
  const auto write_only_folder = [](Scene& s) {
    ASSERT_EQ(chmod(s.dir.c_str(), 0755), 0);
    for (const char* f : {"d/a", "d/b"}) chown_to(s.dir / f, nobody);
    chown_to(s.dir / "d", nobody);
    ASSERT_EQ(chmod((s.dir / "d").c_str(), 0333), 0);
  };
  check_case({.name = "two files in a folder that cannot be listed, as nobody",
              .args = {"d/a", "d/b"},
              .before = {{"d/a", crlf}, {"d/b", crlf}},
              .setup = write_only_folder,
              .status = 0,
              .after = {{"d/a", lf}, {"d/b", lf}},
              .user = nobody});
}

// No memory for one file's window: that file alone fails; the files after
// it, smaller than a window, are still converted, in its group and later ones.
TEST(InPlaceMany, NoMemoryForOneFile) {
  if (windows_tool())
    GTEST_SKIP() << "POSIX files and calls; the tool under test is a Windows build";
  if (wrapped())
    GTEST_SKIP() << "a memory checker brings its own malloc, which the shim cannot refuse";
  const InPlaceTool tool;
  const std::string big = crlf_text(20000);  // over a window
  std::vector<std::string> args = {"big"};
  std::map<std::string, std::string> before = {{"big", big}};
  std::map<std::string, Expect> after = {{"big", big}};
  // 300 small files: the group of "big" closes at 256, and another follows.
  for (int i = 0; i < 300; ++i) {
    args.push_back("f" + std::to_string(i));
    before[args.back()] = crlf;
    after[args.back()] = lf;
  }
  check_case({.name = "the first file's window refused",
              .args = args,
              .before = before,
              .fault = {.kind = "no-memory", .path = "big", .nth_block = 1},
              .status = 1,
              .err = "korvan-in-place: big: Cannot allocate memory\n",
              .after = after,
              .seconds = 60});
}

// A message that ends with where a file was left, as korvan's do: in a
// group, the other files converted (WritesDuringTheGroupKept has the new
// file written meanwhile).
TEST(InPlaceMany, NotesOfWhereFilesAre) {
  if (windows_tool())
    GTEST_SKIP() << "POSIX files and calls; the tool under test is a Windows build";
  const InPlaceTool tool;
  // clang-format off
  const std::vector<Case> cases = {
      {.name = "an original that cannot be removed", .args = {"a", "sub/b"},
       .before = {{"a", crlf}, {"sub/b", crlf}}, .fault = {.kind = "unlink", .path = "sub/.korvan-"},
       .status = 1,
       .err = "korvan-in-place: sub/b: Input/output error; the original is now sub/.korvan-*\n",
       .after = {{"a", lf}, {"sub/b", lf}, {"sub/.korvan-*", crlf}}, .picked = ".korvan-"},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
}

// A file with no CR, in place, by either program: nothing made, written or
// flushed, the file itself untouched; a refusal that comes before any read
// stays one; a write to it while it is read is a change, as in a conversion.
TEST(InPlaceMany, NoCarriageReturnLeftAsItIs) {
  // Links, attributes, owners and the fault library; Batches has the
  // Windows build's files without a CR.
  if (windows_tool())
    GTEST_SKIP() << "POSIX files and calls; the tool under test is a Windows build";
  const std::string plain = "no carriage return here\n";
  const std::string late = late_cr();
  auto before = std::make_shared<Identity>();
  // Two links, a user attribute, times and a mode of its own: all must stay.
  const auto recorded = [before](Scene& s) {
    fs::create_hard_link(s.dir / "a", s.dir / "hard");
    ASSERT_EQ(chmod((s.dir / "a").c_str(), 0640), 0);
    ASSERT_EQ(
        std::system(("setfattr -n user.note -v kept '" + (s.dir / "a").string() + "'").c_str()), 0);
    *before = identity(s.dir / "a");
  };
  const auto unchanged = [before](const fs::path& dir) { EXPECT_EQ(identity(dir / "a"), *before); };
  const auto replaced = [before](const fs::path& dir) {
    EXPECT_NE(identity(dir / "a").st.st_ino, before->st.st_ino);
  };
  const auto read_only_as_nobody = [](Scene& s) {
    ASSERT_EQ(chmod(s.dir.c_str(), 0777), 0);
    chown_to(s.dir / "a", nobody);
    ASSERT_EQ(chmod((s.dir / "a").c_str(), 0444), 0);
  };
  const auto append_only = [](Scene& s) { append_only_disk(s, "no carriage return\n"); };
  // The fields of a Case, with the arguments for each program.
  struct Row {
    std::string name = {};
    std::vector<std::string> korvan_args = {};  // the same case for korvan
    std::vector<std::string> args = {};         // and for korvan-in-place
    std::map<std::string, std::string> before = {};
    std::function<void(Scene&)> setup = {};
    Fault fault = {};
    int status = {};
    std::string err = {};  // korvan's; korvan-in-place gives each line after its name
    std::map<std::string, Expect> after = {};
    uid_t user = {};
    // korvan-in-place's, where it differs more: a refusal, which korvan names alone.
    std::optional<std::string> in_place_err = {};
    std::optional<int> in_place_status = {};  // and its status, where it differs
    std::function<void(const fs::path&)> check = {};
    unsigned seconds = {};  // a time limit, where a fault could keep the run going for ever
  };
  // clang-format off
  const std::vector<Row> rows = {
      {.name = "left as it is", .korvan_args = {"a", "a"}, .args = {"a"}, .before = {{"a", plain}},
       .setup = recorded,
       .status = 0, .after = {{"a", plain}, {"hard", plain}}, .check = unchanged},
      {.name = "through a symlink", .korvan_args = {"a", "sym"}, .args = {"sym"}, .before = {{"a", plain}},
       .setup = [recorded](Scene& s) { recorded(s); fs::create_symlink("a", s.dir / "sym"); },
       .status = 0, .after = {{"a", plain}, {"hard", plain}, {"sym", link_to("a")}}, .check = unchanged},
      // The control: one CR, and the file is replaced.
      {.name = "one CR at the very end is converted", .korvan_args = {"a", "a"}, .args = {"a"},
       .before = {{"a", plain + "\r"}}, .setup = recorded,
       .status = 0, .after = {{"a", plain}, {"hard", plain + "\r"}}, .check = replaced},
      {.name = "first CR past the first windows", .korvan_args = {"a", "a"}, .args = {"a"},
       .before = {{"a", late}},
       .status = 0, .after = {{"a", without_cr(late)}}},
      {.name = "first CR past the first windows, the copy cut short", .korvan_args = {"a", "a"},
       .args = {"a"}, .before = {{"a", late}}, .fault = {.kind = "copy-cut", .path = ""},
       .status = 0, .after = {{"a", without_cr(late)}}},
      // The reads that take over from the copy fail: a read error, not a run without end.
      {.name = "first CR past the first windows, the reads after a cut copy fail",
       .korvan_args = {"a", "a"}, .args = {"a"}, .before = {{"a", late}},
       .fault = {.kind = "copy-cut-read", .path = "a"},
       .status = 1, .err = "a: Input/output error\n", .after = {{"a", late}}, .seconds = 30},
      // korvan refuses as before; korvan-in-place, which has nothing to
      // write, reads the file and leaves it, as the checks that guard a
      // write wait for its first CR. With a CR, both refuse.
      {.name = "own read-only file", .korvan_args = {"a", "a"}, .args = {"a"},
       .before = {{"a", plain}}, .setup = read_only_as_nobody,
       .status = 1, .err = "a\n", .after = {{"a", plain}}, .user = nobody,
       .in_place_err = "", .in_place_status = 0},
      {.name = "own read-only file with a CR", .korvan_args = {"a", "a"}, .args = {"a"},
       .before = {{"a", plain + "\r"}}, .setup = read_only_as_nobody,
       .status = 1, .err = "a\n", .after = {{"a", plain + "\r"}}, .user = nobody,
       .in_place_err = "korvan-in-place: a: Permission denied\n"},
      {.name = "in an append-only folder", .korvan_args = {"disk/in", "disk/in"},
       .args = {"disk/in"}, .setup = append_only,
       .status = 1, .err = "disk/in\n",
       .after = {{"disk/in", "no carriage return\n"}, {"disk/sym", link_to("in")}},
       .in_place_err = "", .in_place_status = 0},
      {.name = "in an append-only folder, with a CR", .korvan_args = {"disk/in", "disk/in"},
       .args = {"disk/in"}, .setup = [](Scene& s) { append_only_disk(s, "a CR\r\n"); },
       .status = 1, .err = "disk/in\n",
       .after = {{"disk/in", "a CR\r\n"}, {"disk/sym", link_to("in")}},
       .in_place_err = "korvan-in-place: disk/in: Operation not permitted\n"},
      // Nothing to write: korvan-in-place undoes nothing the writer did.
      {.name = "written to while it is read", .korvan_args = {"a", "a"}, .args = {"a"},
       .before = {{"a", plain}}, .fault = {.kind = "overwrite", .path = "a"},
       .status = 1, .err = "a: file changed while being converted\n",
       .after = {{"a", "X" + plain.substr(1)}}, .in_place_err = "", .in_place_status = 0},
      {.name = "grown while it is read", .korvan_args = {"a", "a"}, .args = {"a"}, .before = {{"a", plain}},
       .fault = {.kind = "grow", .path = "a"},
       .status = 1, .err = "a: file grew while being read\n", .after = {{"a", plain + "more\r\n"}}},
      {.name = "shrunk while it is read", .korvan_args = {"a", "a"}, .args = {"a"},
       .before = {{"a", plain}}, .fault = {.kind = "shrink", .path = "a"},
       .status = 1, .err = "a: file shrank while being read\n", .after = {{"a", part_of(plain)}}},
      {.name = "its read fails", .korvan_args = {"a", "a"}, .args = {"a"}, .before = {{"a", plain}},
       .fault = {.kind = "read-at-end", .path = "a"},
       .status = 1, .err = "a: Input/output error\n", .after = {{"a", plain}}},
  };
  // clang-format on
  for (const bool many : {false, true}) {
    for (const Row& row : rows) {
      std::optional<InPlaceTool> tool;
      if (many) tool.emplace();
      check_case({.name = (many ? "korvan-in-place: " : "korvan: ") + row.name,
                  .args = many ? row.args : row.korvan_args,
                  .before = row.before,
                  .setup = row.setup,
                  .fault = row.fault,
                  .status = many ? row.in_place_status.value_or(row.status) : row.status,
                  .err = !many ? row.err : row.in_place_err.value_or(in_place_said(row.err)),
                  .after = row.after,
                  .user = row.user,
                  .check = row.check,
                  .seconds = row.seconds});
    }
  }
}

// Thousands of names with only 64 descriptors: each file's run releases all
// it opened, and a third of them failing carries nothing to the next.
TEST(InPlaceMany, ThousandsOfNamesUnderFewDescriptors) {
  if (wrapped()) GTEST_SKIP() << "a descriptor limit would reach the wrapper too";
  const InPlaceTool tool;
  const TempDir dir;
  fs::create_directory(dir.path() / "f");
  std::vector<std::string> args;
  std::string want_err;
  for (int i = 0; i < 3000; ++i) {
    const std::string n = "f/" + std::to_string(i);
    args.push_back(n);
    if (i % 3 == 0) {
      write_file(dir.path() / n, crlf);
    } else if (i % 3 == 1) {
      write_file(dir.path() / n, lf);
    } else if (i % 2 == 0) {
      want_err += "korvan-in-place: " + n + ": No such file or directory\n";
    } else {
      fs::create_directory(dir.path() / n);
      want_err += "korvan-in-place: " + n + ": Is a directory\n";
    }
  }
  Limits limits;
  limits.open_files = 64;
  const Result r = run_tool(args, dir.path(), limits);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, want_err);
  for (int i = 0; i < 3000; i += 3) {
    EXPECT_EQ(read_file(dir.path() / args[static_cast<std::size_t>(i)]), lf) << i;
    EXPECT_EQ(read_file(dir.path() / args[static_cast<std::size_t>(i) + 1]), lf) << i + 1;
  }
  for (const std::string& name : list_dir(dir.path() / "f")) {
    EXPECT_NE(name.rfind(".korvan-", 0), 0u) << name;
  }
}

// More new files in one process than the signal record holds at once
// (1,024): each file's entry is let go once its replace is done, so a file
// of a group late in a long batch is recorded too, and a SIGTERM there
// leaves none of its new file behind. Named from the start, as without
// unnamed files, the new files are the handler's to remove.
TEST(InPlaceMany, SignalLateInALongBatch) {
  if (windows_tool())
    GTEST_SKIP() << "POSIX files and calls; the tool under test is a Windows build";
  if (!native_tool()) GTEST_SKIP() << "a fault library for this machine cannot reach the tool";
  if (!dynamically_linked(KORVAN_DYNAMIC_BIN)) GTEST_SKIP() << "no dynamic build to preload into";
  const InPlaceTool tool;
  const TempDir dir;
  fs::create_directory(dir.path() / "f");
  const int files = 1030;
  std::vector<std::string> names;
  for (int i = 0; i < files; ++i) names.push_back("f/" + std::to_string(i));
  // One job, and as many as the machine gives, whose other jobs go on
  // until the signal's handler has waited for their groups' exchanges.
  for (const bool one_job : {true, false}) {
    SCOPED_TRACE(one_job ? "-j 1" : "one job per CPU");
    for (const std::string& name : names) write_file(dir.path() / name, crlf);
    std::vector<std::string> args = names;
    if (one_job) args.insert(args.begin(), {"-j", "1"});
    Result r;
    const FaultsMet met;
    {
      Env env;
      // At the open of the last file: those before it in its group have their new files.
      inject(env,
             {.kind = "raise-at-open", .path = "f/1029", .signal = SIGTERM, .no_tmpfile = true},
             dir.path(), met);
      r = run_tool(args, dir.path(), Limits{.seconds = 60});
    }
    met.expect_some("raise-at-open");
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(r.err, "");
    // One job's groups hold 256 files at most: those past the first 1,024
    // were not yet replaced.
    for (int i = 0; i < files; ++i) {
      const std::optional<std::string> got =
          read_file(dir.path() / names[static_cast<std::size_t>(i)]);
      if (i >= 1024 && one_job) {
        EXPECT_EQ(got, crlf) << i;
      } else {
        EXPECT_TRUE(got == crlf || got == lf) << i;
      }
    }
    std::vector<std::string> left;
    for (const std::string& name : list_dir(dir.path() / "f")) {
      if (name.starts_with(".korvan-")) left.push_back(name);
    }
    EXPECT_EQ(left, std::vector<std::string>{});
  }
}

// Descriptors the tool did not expect: inherited open, they leave its groups
// too little room. A file that meets the limit waits for its group to finish,
// and is tried again: none fails for it.
TEST(InPlaceMany, OutOfDescriptorsPartWay) {
  if (wrapped()) GTEST_SKIP() << "a descriptor limit would reach the wrapper too";
  const InPlaceTool tool;
  // Files of one link are known by device and inode; those of more by their
  // name: either must be tried again, not taken as converted.
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "each file with a second link" : "files of one link");
    const TempDir dir;
    fs::create_directory(dir.path() / "a");
    fs::create_directory(dir.path() / "b");
    fs::create_directory(dir.path() / "links");
    std::vector<std::string> args;
    for (int i = 0; i < 60; ++i) {
      args.push_back((i % 2 == 0 ? "a/" : "b/") + std::to_string(i));
      write_file(dir.path() / args.back(), crlf);
      if (linked)
        fs::create_hard_link(dir.path() / args.back(), dir.path() / "links" / std::to_string(i));
    }
    Limits limits;
    limits.open_files = 64;
    limits.held_open = 36;
    // Two jobs, whatever this machine's CPUs: a sanitizer's runtime needs
    // descriptors of its own, which many jobs' watches and rings would take.
    args.insert(args.begin(), {"-j", "2"});
    const Result r = run_tool(args, dir.path(), limits);
    args.erase(args.begin(), args.begin() + 2);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const std::string& name : args) EXPECT_EQ(read_file(dir.path() / name), lf) << name;
    for (const char* folder : {"a", "b"}) {
      for (const std::string& name : list_dir(dir.path() / folder)) {
        EXPECT_NE(name.rfind(".korvan-", 0), 0u) << name;
      }
    }
  }
  // Too few for even one file: each fails with the system's reason, none is
  // passed over. The descriptors the tool is left are taken away one by one
  // until it can convert no file, short of being unable to start (126). A
  // sanitizer's runtime needs descriptors of its own, and reports falsely
  // without them.
#ifndef KORVAN_SANITIZED
  for (int held = 40; held < 64; ++held) {
    const TempDir dir;
    write_file(dir.path() / "a", crlf);
    write_file(dir.path() / "b", crlf);
    Limits limits;
    limits.open_files = 64;
    limits.held_open = held;
    // One job: with two, the first to start may take what the other lacks.
    const Result r = run_tool({"-j", "1", "a", "b"}, dir.path(), limits);
    if (r.status == 0) continue;
    SCOPED_TRACE(std::to_string(64 - held) + " descriptors left");
    ASSERT_NE(r.status, 126) << "no limit left the tool too few descriptors for a file";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "korvan-in-place: a: Too many open files\nkorvan-in-place: b: Too many open files\n");
    EXPECT_EQ(read_file(dir.path() / "a"), crlf);
    EXPECT_EQ(read_file(dir.path() / "b"), crlf);
    return;
  }
  ADD_FAILURE() << "every limit let the tool convert";
#endif
}

// Writes that another program makes while a group is under way are never
// undone. Where the system cannot exchange two names, a write to a file read
// earlier in the group, made while a later one is read, is seen at the last
// look before the rename. Where it can, a write through the name once the
// new file holds it, while the original was written to as well (so the
// names go back), is kept in the new file, left beside and named.
TEST(InPlaceMany, WritesDuringTheGroupKept) {
  if (windows_tool())
    GTEST_SKIP() << "POSIX files and calls; the tool under test is a Windows build";
  const std::string text = "line one\r\nline two\r\n";
  const std::string written = "X" + text.substr(1);
  const std::string changed = "file changed while being converted";
  const std::string kept = changed + "; the new file, written to meanwhile, is now .korvan-*\n";
  const std::map<std::string, Expect> both_written = {
      {"f", written}, {".korvan-*", without_cr(text) + "written meanwhile\n"}};
  // clang-format off
  std::vector<Case> in_place = {
      // The control: the rename alone, with nothing written.
      {.name = "no exchange, nothing written", .args = {"a", "b"},
       .before = {{"a", text}, {"b", text}}, .fault = {.kind = "none", .path = "", .no_exchange = true},
       .status = 0, .after = {{"a", without_cr(text)}, {"b", without_cr(text)}}},
      {.name = "no exchange, the first file written while the second is read", .args = {"a", "b"},
       .before = {{"a", text}, {"b", text}},
       .fault = {.kind = "overwrite-target-at-open", .path = "b", .no_exchange = true, .target = "a"},
       .status = 1, .err = "korvan-in-place: a: " + changed + "\n",
       .after = {{"a", written}, {"b", without_cr(text)}}},
      {.name = "both written after the exchange", .args = {"f", "g"},
       .before = {{"f", text}, {"g", text}}, .fault = {.kind = "write-both-after-exchange", .path = "f"},
       .status = 1, .err = "korvan-in-place: f: " + kept,
       .after = {{"f", written}, {".korvan-*", without_cr(text) + "written meanwhile\n"},
                 {"g", without_cr(text)}},
       .picked = ".korvan-"},
  };
  // A file is read before its watch starts, which waits for the first CR:
  // a write that lands after that read, with times that cannot show it, is
  // seen by the read made again once the watch is on, watch or none. A file
  // of more than a window is watched from its start.
  const std::string late = late_cr();
  for (const bool watch : {true, false}) {
    for (const bool large : {false, true}) {
      const std::string& bytes = large ? late : text;
      in_place.push_back({.name = std::string("written right after its first read, ") +
                                  (large ? "more than a window, " : "") +
                                  (watch ? "watched" : "without a watch"),
                          .args = {"a"}, .before = {{"a", bytes}},
                          .fault = {.kind = "overwrite", .path = "a", .no_times = true,
                                    .no_watch = !watch},
                          .status = 1, .err = "korvan-in-place: a: " + changed + "\n",
                          .after = {{"a", "X" + bytes.substr(1)}}});
    }
  }
  // After its exchange, the original is looked at once, by the new file's
  // name: a write its times cannot show is the watch's to tell, or without
  // one its bytes read again.
  for (const bool watch : {true, false}) {
    in_place.push_back({.name = std::string("written once the new file has its name, ") +
                                (watch ? "watched" : "without a watch"),
                        .args = {"a", "b"}, .before = {{"a", text}, {"b", text}},
                        .fault = {.kind = "overwrite-after-exchange", .path = "a", .no_times = true,
                                  .no_watch = !watch},
                        .status = 1, .err = "korvan-in-place: a: " + changed + "\n",
                        .after = {{"a", written}, {"b", without_cr(text)}}});
  }
  const std::vector<Case> korvan = {
      {.name = "korvan f f: both written after the exchange", .args = {"f", "f"},
       .before = {{"f", text}}, .fault = {.kind = "write-both-after-exchange", .path = "f"},
       .status = 1, .err = "f: " + kept, .after = both_written, .picked = ".korvan-"},
      // Its size the same and its time of last write in the same second: only
      // the nanoseconds tell the write.
      {.name = "korvan f f: a file moved over the name, the new file rewritten in the same second",
       .args = {"f", "f"}, .before = {{"f", text}, {"intruder", "another file\n"}},
       .fault = {.kind = "move-over-rewrite-after-exchange", .path = "f"},
       .status = 1,
       .err = "f: another file took its name while being converted; the new file, written to "
              "meanwhile, is now .korvan-*\n",
       .after = {{"f", "another file\n"}, {".korvan-*", "X" + without_cr(text).substr(1)}},
       .picked = ".korvan-"},
  };
  // A second name of the file, made while the group waits for its flushes:
  // replacing the file would part the two names.
  for (const bool watch : {true, false}) {
    in_place.push_back({.name = std::string("a hard link made before the flushes, ") +
                                (watch ? "watched" : "without a watch"),
                        .args = {"a", "b"}, .before = {{"a", text}, {"b", text}},
                        .fault = {.kind = "link-at-flush", .path = "a", .no_watch = !watch,
                                  .no_io_uring = true},
                        .status = 1, .err = "korvan-in-place: a: " + changed + "\n",
                        .after = {{"a", text}, {"a.link", text}, {"b", without_cr(text)}}});
  }
  // clang-format on
  for (const auto& c : korvan) check_case(c);
  const InPlaceTool tool;
  // Each in one group of both files: one job's.
  for (Case& c : in_place) c.args.insert(c.args.begin(), {"-j", "1"});
  for (const auto& c : in_place) check_case(c);
}

// A file of one link is known by its device and inode number within its
// group only: once the group is done, its original is gone and the system
// may give its number to a new file, as to one that another program saves
// anew (a new file moved over the name) under a name still to come. That
// file is converted, not taken for one converted already.
TEST(InPlaceMany, FileSavedAnewUnderAFreedNumber) {
  if (windows_tool())
    GTEST_SKIP() << "POSIX files and calls; the tool under test is a Windows build";
  if (!native_tool()) GTEST_SKIP() << "a fault library for this machine cannot reach the tool";
  if (wrapped()) GTEST_SKIP() << "a descriptor limit would reach the wrapper too";
  struct statfs fs {};
  ASSERT_EQ(statfs(fs::temp_directory_path().c_str(), &fs), 0);
  if (fs.f_type != EXT4_SUPER_MAGIC && fs.f_type != XFS_SUPER_MAGIC) {
    GTEST_SKIP() << "the test folders' file system (type " << std::hex << fs.f_type
                 << ") is not ext4 or xfs, which give a freed inode number to the next new file";
  }
  const InPlaceTool tool;
  const TempDir dir;
  write_file(dir.path() / "first", crlf);
  write_file(dir.path() / "last", crlf);
  Result r;
  const FaultsMet met;
  {
    Env env;
    // At the open of "last", once the group of "first" is done.
    inject(env, {.kind = "reuse-at-open", .path = "last", .target = "first"}, dir.path(), met);
    Limits limits;
    limits.open_files = 20;  // a group of one: (20 - 16) / 4
    r = run_tool({"-j", "1", "first", "last"}, dir.path(), limits);
  }
  met.expect_some("reuse-at-open");
  const std::optional<std::string> saved = read_file(dir.path() / "last");
  if (saved.has_value() && saved->starts_with("saved anew, another number")) {
    GTEST_SKIP() << "the file system gave the file saved anew another inode number";
  }
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir.path() / "first"), lf);
  EXPECT_EQ(saved, "saved anew\n");
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"first", "last"}));
}

// Memory running out, at any point of a batch (the windows of a file, or a
// step's own small needs, std::bad_alloc): the tool says so and ends with
// status 1, never aborts, and every file is converted or as it was, with no
// new file left. The limits swept go from the least the tool starts under
// to the first that lets it convert every file.
TEST(InPlaceMany, OutOfMemory) {
#ifdef KORVAN_SANITIZED
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit allows";
#endif
  if (wrapped()) GTEST_SKIP() << "resource limits would apply to the wrapper";
  const InPlaceTool tool;
  const std::string big = crlf_text(30000);
  std::vector<std::string> names = {"big"};
  for (int i = 0; i < 300; ++i) names.push_back("f" + std::to_string(i));
  const auto limited = [](rlim_t kib) {
    Limits limits;
    limits.address_space = kib << 10;
    return limits;
  };
  rlim_t start = 0;
  {
    const TempDir probe;
    for (rlim_t kib = 512; kib <= 64 << 10 && start == 0; kib += 64) {
      if (run_tool({"--version"}, probe.path(), limited(kib)).status == 0) start = kib;
    }
  }
  ASSERT_NE(start, 0U) << "the tool does not start under 64 MiB of address space";
  const std::regex no_memory("korvan-in-place: ([^\n]+: )?Cannot allocate memory\n");
  int ran_out = 0;
  bool all_converted = false;
  for (rlim_t kib = start; kib <= start + (16 << 10) && !all_converted; kib += 64) {
    SCOPED_TRACE(std::to_string(kib) + " KiB of address space");
    const TempDir dir;
    write_file(dir.path() / "big", big);
    for (std::size_t i = 1; i < names.size(); ++i) write_file(dir.path() / names[i], crlf);
    const Result r = run_tool(names, dir.path(), limited(kib));
    ASSERT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << ", stderr:\n" << r.err;
    std::string rest = r.err;
    for (std::smatch m;
         std::regex_search(rest, m, no_memory, std::regex_constants::match_continuous);) {
      rest = m.suffix();
    }
    EXPECT_EQ(rest, "") << "stderr:\n" << r.err;
    EXPECT_EQ(r.status == 1, !r.err.empty()) << r.err;
    if (r.status == 1) ++ran_out;
    all_converted = r.status == 0;
    for (const std::string& name : names) {
      const std::optional<std::string> got = read_file(dir.path() / name);
      const std::string& before = name == "big" ? big : crlf;
      EXPECT_TRUE(got == before || (got == without_cr(before))) << name;
      if (all_converted) {
        EXPECT_EQ(got, without_cr(before)) << name;
      }
    }
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(list_dir(dir.path()), sorted);
  }
  EXPECT_GT(ran_out, 0) << "no limit made memory run out";
  EXPECT_TRUE(all_converted) << "no limit let every file be converted";
}

#ifdef KORVAN_TEST_LIBURING
namespace {

// Whether this kernel lets a process set up an io_uring.
bool io_uring_allowed() {
  io_uring_params params{};
  const long fd = syscall(__NR_io_uring_setup, 4, &params);
  if (fd < 0) return false;
  close(static_cast<int>(fd));
  return true;
}

}  // namespace
#endif

// A flush that fails for one new file of a group fails that file alone, with
// its reason: it keeps its old bytes, its new file goes, and the others are
// converted. io_uring refused, each flush is an fsync the fault library can
// fail; on io_uring, it calls none.
TEST(InPlaceMany, OneFlushFails) {
  if (windows_tool())
    GTEST_SKIP() << "POSIX files and calls; the tool under test is a Windows build";
  const InPlaceTool tool;
  const std::map<std::string, std::string> files = {{"a", crlf}, {"sub/b", crlf}, {"c", crlf}};
  const std::vector<std::string> args = {"a", "sub/b", "c"};
  // The ring flushes a group of more than one file: one job's, all three.
  const std::vector<std::string> one_job = {"-j", "1", "a", "sub/b", "c"};
  const std::map<std::string, Expect> converted = {{"a", lf}, {"sub/b", lf}, {"c", lf}};
  const Fault fails{.kind = "fsync", .path = "sub/.korvan-", .no_io_uring = true};
  Fault fails_named = fails;
  fails_named.no_tmpfile = true;
  // clang-format off
  std::vector<Case> cases = {
      {.name = "one new file's flush fails", .args = args, .before = files, .fault = fails,
       .status = 1, .err = "korvan-in-place: sub/b: Input/output error\n",
       .after = {{"a", lf}, {"sub/b", crlf}, {"c", lf}}},
      {.name = "one named new file's flush fails", .args = args, .before = files, .fault = fails_named,
       .status = 1, .err = "korvan-in-place: sub/b: Input/output error\n",
       .after = {{"a", lf}, {"sub/b", crlf}, {"c", lf}}},
      {.name = "no fault", .args = args, .before = files,
       .status = 0, .after = converted},
  };
  // clang-format on
  // On a file system in memory nothing is flushed, so nothing fails.
  if (in_memory(fs::temp_directory_path())) {
    for (Case& c : cases) {
      c.status = 0;
      c.err = "";
      c.after = converted;
      c.fault.never_met = true;
    }
  }
#ifdef KORVAN_TEST_LIBURING
  if (io_uring_allowed() && !in_memory(fs::temp_directory_path())) {
    // The flush is made on the ring, and its completion says EIO.
    cases.push_back({.name = "on io_uring, one new file's flush fails",
                     .args = one_job,
                     .before = files,
                     .fault = {.kind = "ring-fsync", .path = "sub/.korvan-"},
                     .status = 1,
                     .err = "korvan-in-place: sub/b: Input/output error\n",
                     .after = {{"a", lf}, {"sub/b", crlf}, {"c", lf}}});
  }
  if (io_uring_allowed()) {
    cases.push_back({.name = "on io_uring, no fsync call to fail",
                     .args = one_job,
                     .before = files,
                     .fault = {.kind = "fsync", .path = "sub/.korvan-", .never_met = true},
                     .status = 0,
                     .after = converted});
  }
#endif
  for (const auto& c : cases) check_case(c);
}

// A group's new files need not all fit at once: where a new file finds no
// room or no inode while others of its group wait, the group is finished,
// which frees its originals' room, and the file is tried again. Each disk
// has room for the files and one new file at a time; only a file that finds
// no room alone fails.
TEST(InPlaceMany, DiskWithRoomForOneNewFile) {
  if (windows_tool())
    GTEST_SKIP() << "POSIX files and calls; the tool under test is a Windows build";
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to mount a tmpfs";
  const InPlaceTool tool;
  // 15 pages each, 14 once converted.
  std::string file;
  while (file.size() < 15 * 4096) file += "a line of a file on a nearly full disk\r\n";
  file.resize(15 * 4096 - 2);
  file += "\r\n";
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back("disk/" + std::to_string(i));
  const auto disk = [file, names](const char* options, const std::string& extra) {
    return [=](Scene& s) {
      s.disk = std::make_unique<Tmpfs>(s.dir / "disk", options);
      ASSERT_EQ(s.disk->error(), "");
      for (const auto& n : names) write_file(s.dir / n, file);
      if (!extra.empty()) write_file(s.dir / extra, file + file);
    };
  };
  std::map<std::string, Expect> converted;
  for (const auto& n : names) converted[n] = without_cr(file);
  std::map<std::string, Expect> big_kept = converted;
  big_kept["disk/big"] = file + file;
  std::vector<std::string> with_big = names;
  with_big.insert(with_big.begin() + 5, "disk/big");
  // clang-format off
  const std::vector<Case> cases = {
      // 150 pages of files and 22 free.
      {.name = "room for one new file", .args = names, .setup = disk("size=688k", ""),
       .status = 0, .after = converted},
      // One inode free: the folder and the ten files hold the rest.
      {.name = "one inode free", .args = names, .setup = disk("size=8m,nr_inodes=12", ""),
       .status = 0, .after = converted},
      // 30 pages of its own, with 22 free and then 6 fewer: it fails, alone.
      {.name = "a file too big for the room left", .args = with_big,
       .setup = disk("size=808k", "disk/big"),
       .status = 1, .err = in_place_said("disk/big: No space left on device\n"),
       .after = big_kept},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
  // Over a quota (the fault library's: this kernel may have no quotas on tmpfs).
  if (!native_tool() || !dynamically_linked(KORVAN_DYNAMIC_BIN)) return;
  check_case({.name = "over a quota",
              .args = {"a", "b", "c"},
              .before = {{"a", crlf}, {"b", crlf}, {"c", crlf}},
              .fault = {.kind = "quota-once", .path = ".korvan-"},
              .status = 0,
              .after = {{"a", lf}, {"b", lf}, {"c", lf}}});
}

// While the signals wait, a group flushes again only the new files it has
// just named: one made with its name (no unnamed files here, as on FUSE)
// was flushed with it already. Three files: three flushes of new files,
// then, unnamed, three more once named, and the folder's; the fifth flush
// meets SIGTERM, which waits for the group to be in place.
TEST(InPlaceMany, NoSecondFlushOfNamedNewFiles) {
  if (windows_tool())
    GTEST_SKIP() << "POSIX files and calls; the tool under test is a Windows build";
  if (!native_tool()) GTEST_SKIP() << "a fault library for this machine cannot reach the tool";
  if (!dynamically_linked(KORVAN_DYNAMIC_BIN)) GTEST_SKIP() << "no dynamic build to preload into";
  if (in_memory(fs::temp_directory_path())) GTEST_SKIP() << "the test folders are never flushed";
  const InPlaceTool tool;
  const std::map<std::string, std::string> files = {{"a", crlf}, {"b", crlf}, {"c", crlf}};
  const std::map<std::string, Expect> converted = {{"a", lf}, {"b", lf}, {"c", lf}};
  // clang-format off
  const std::vector<Case> cases = {
      {.name = "named from the start: four flushes", .args = {"-j", "1", "a", "b", "c"},
       .before = files,
       .fault = {.kind = "raise-at-flush", .path = "", .signal = SIGTERM, .no_tmpfile = true,
                 .nth_block = 5, .no_io_uring = true},
       .status = 0, .after = converted},
      {.name = "unnamed: seven", .args = {"-j", "1", "a", "b", "c"}, .before = files,
       .fault = {.kind = "raise-at-flush", .path = "", .signal = SIGTERM, .nth_block = 5,
                 .no_io_uring = true},
       .status = 128 + SIGTERM, .after = converted},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
}

// Run as root over a tree another user can write, korvan-in-place follows no
// symbolic link of that user's, neither the file's own name nor a folder on
// the way, so that a link planted in the tree cannot lead it to a file
// outside; and a folder swapped for such a link once the name was followed
// leads it nowhere either. A link of one's own is followed as before, and
// korvan itself follows any.
TEST(InPlaceMany, LinksOfAnotherUserNotFollowed) {
  if (windows_tool())
    GTEST_SKIP() << "POSIX links and owners; the tool under test is a Windows build";
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give links another owner";
  const std::string text = "line one\r\nline two\r\n";
  const std::string secret = "root's own\r\n";
  // tree/notes.txt and tree/out, links of nobody's to what is outside the
  // tree; tree/mine.txt and tree/here, the caller's own links into it.
  const auto planted = [](Scene& s) {
    fs::create_symlink("../outside/secret.conf", s.dir / "tree/notes.txt");
    fs::create_symlink("../outside", s.dir / "tree/out");
    fs::create_symlink("sub/file.txt", s.dir / "tree/mine.txt");
    fs::create_symlink(".", s.dir / "tree/here");
    for (const char* link : {"tree/notes.txt", "tree/out"}) {
      ASSERT_EQ(lchown((s.dir / link).c_str(), nobody, nobody), 0);
    }
  };
  const std::map<std::string, std::string> tree = {{"tree/sub/file.txt", text},
                                                   {"outside/secret.conf", secret}};
  const std::map<std::string, Expect> links = {
      {"tree/notes.txt", link_to("../outside/secret.conf")},
      {"tree/out", link_to("../outside")},
      {"tree/mine.txt", link_to("sub/file.txt")},
      {"tree/here", link_to(".")}};
  const auto with = [&links](std::map<std::string, Expect> files) {
    files.insert(links.begin(), links.end());
    return files;
  };
  const std::string not_followed = "symbolic link of another user not followed: ";
  // tree/save1, nobody's link to outside, takes tree/sub's place right as
  // the file's name is opened, once it was followed; the folder stays as tree/save1.
  const auto swapped_link = [](Scene& s) {
    fs::create_symlink("../outside", s.dir / "tree/save1");
    ASSERT_EQ(lchown((s.dir / "tree/save1").c_str(), nobody, nobody), 0);
  };
  // clang-format off
  const std::vector<Case> cases = {
      {.name = "another user's link as the name, and one as a folder on the way",
       .args = {"tree/notes.txt", "tree/out/secret.conf", "tree/sub/file.txt"},
       .before = tree, .setup = planted,
       .status = 1,
       .err = "korvan-in-place: tree/notes.txt: " + not_followed + "tree/notes.txt\n"
              "korvan-in-place: tree/out/secret.conf: " + not_followed + "tree/out\n",
       .after = with({{"tree/sub/file.txt", without_cr(text)}, {"outside/secret.conf", secret}})},
      {.name = "reached by a name that turns back, and through one's own link",
       .args = {"tree/sub/../notes.txt", "tree/here/out/secret.conf"},
       .before = tree, .setup = planted,
       .status = 1,
       .err = "korvan-in-place: tree/sub/../notes.txt: " + not_followed + "tree/sub/../notes.txt\n"
              "korvan-in-place: tree/here/out/secret.conf: " + not_followed + "tree/out\n",
       .after = with({{"tree/sub/file.txt", text}, {"outside/secret.conf", secret}})},
      {.name = "one's own link named: converted at its target", .args = {"tree/mine.txt"},
       .before = tree, .setup = planted,
       .status = 0, .after = with({{"tree/sub/file.txt", without_cr(text)}, {"outside/secret.conf", secret}})},
      {.name = "a folder on the way swapped for another user's link once followed",
       .args = {"tree/sub/file.txt"},
       .before = {{"tree/sub/file.txt", text}, {"outside/file.txt", secret}}, .setup = swapped_link,
       .fault = {.kind = "save-at", .path = "tree/sub", .target = "open:1"},
       .status = 1, .err = "korvan-in-place: tree/sub/file.txt: " + not_followed + "tree/sub\n",
       .after = {{"tree/sub", link_to("../outside")}, {"tree/save1/file.txt", text},
                 {"outside/file.txt", secret}}},
  };
  // clang-format on
  {
    const InPlaceTool tool;
    for (const auto& c : cases) check_case(c);
  }
  check_case(
      {.name = "korvan f f follows any link, as it always has",
       .args = {"tree/notes.txt", "tree/notes.txt"},
       .before = tree,
       .setup = planted,
       .status = 0,
       .after = with({{"tree/sub/file.txt", text}, {"outside/secret.conf", without_cr(secret)}})});
}

// A ring whose submit fails once: that group's files are flushed one by one,
// and the ring is used no more, since the entries it never took would be
// submitted with the next flush and their results read as that flush's.
TEST(InPlaceMany, RingThatFailsIsGivenUp) {
  if (windows_tool())
    GTEST_SKIP() << "POSIX files and calls; the tool under test is a Windows build";
#ifndef KORVAN_TEST_LIBURING
  GTEST_SKIP() << "a build without liburing flushes no file on a ring";
#else
  if (!native_tool()) GTEST_SKIP() << "a fault library for this machine cannot reach the tool";
  if (!io_uring_allowed()) GTEST_SKIP() << "io_uring is refused here";
  if (in_memory(fs::temp_directory_path())) GTEST_SKIP() << "nothing is flushed in memory";
  const InPlaceTool tool;
  const TempDir dir;
  fs::create_directory(dir.path() / "m");
  for (const char* f : {"a", "b", "m/c"}) write_file(dir.path() / f, crlf);
  const FaultsMet met;
  Result r;
  {
    Env env;
    inject(env, {.kind = "ring-submit", .path = ""}, dir.path(), met);
    // One job: one group, whose flush fails on the ring.
    r = run_tool({"-j", "1", "a", "b", "m/c"}, dir.path(), Limits{.seconds = 60});
  }
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  for (const char* f : {"a", "b", "m/c"}) EXPECT_EQ(read_file(dir.path() / f), lf) << f;
  const std::vector<std::string> kinds = met.kinds();
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds[0], "ring-submit");
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "ring-again"), 0)
      << testing::PrintToString(kinds);
  // Each new file flushed the plain way in the flush that failed, before
  // any is named (where unnamed files are named later and flushed again).
  const auto named = std::find(kinds.begin(), kinds.end(), "named");
  EXPECT_GE(std::count(kinds.begin(), named, "plain-fsync"), 3) << testing::PrintToString(kinds);
#endif
}
