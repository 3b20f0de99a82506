// korvan-in-place: many files, each converted in place as `korvan FILE FILE`
// converts it, and a file with no CR left exactly as it is, by both programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

using namespace korvan_test;
namespace fs = std::filesystem;

namespace {

const uid_t nobody = 65534;  // Debian's unprivileged user; its group has the same id

const std::string usage = "usage: korvan-in-place FILE...\n";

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

// What must not change on a file that is left as it is.
struct Identity {
  struct stat st {};
  bool operator==(const Identity& o) const {
    return st.st_dev == o.st.st_dev && st.st_ino == o.st.st_ino && st.st_nlink == o.st.st_nlink &&
           st.st_mode == o.st.st_mode && st.st_uid == o.st.st_uid && st.st_gid == o.st.st_gid &&
           st.st_mtim.tv_sec == o.st.st_mtim.tv_sec && st.st_mtim.tv_nsec == o.st.st_mtim.tv_nsec &&
           st.st_ctim.tv_sec == o.st.st_ctim.tv_sec && st.st_ctim.tv_nsec == o.st.st_ctim.tv_nsec;
  }
};

Identity identity(const fs::path& file) {
  Identity id;
  EXPECT_EQ(lstat(file.c_str(), &id.st), 0) << file;
  return id;
}

std::ostream& operator<<(std::ostream& out, const Identity& id) {
  return out << "inode " << id.st.st_ino << ", " << id.st.st_nlink << " links, mode " << std::oct
             << id.st.st_mode << std::dec << ", mtime " << id.st.st_mtim.tv_sec << "."
             << id.st.st_mtim.tv_nsec << ", ctime " << id.st.st_ctim.tv_sec << "."
             << id.st.st_ctim.tv_nsec;
}

}  // namespace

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
      {"no names", {}, {}, {}, {}, 1, usage, {}},
      {"-V alone", {"-V"}, {{"-V", crlf}}, {}, {},
       1, "korvan-in-place version 1.010\n" + usage, {{"-V", crlf}}},
      {"-V among names is a file name", {"-V", "a"}, {{"-V", crlf}, {"a", crlf}}, {}, {},
       0, "", converted({"-V", "a"})},
      {"many files, in several folders", {"a", "b", "sub/c", "sub/deeper/d", "./e"},
       {{"a", crlf}, {"b", crlf}, {"sub/c", crlf}, {"sub/deeper/d", crlf}, {"e", crlf}}, {}, {},
       0, "", converted({"a", "b", "sub/c", "sub/deeper/d", "e"})},
      {"a folder named twice", {"sub", "a", "sub/../sub"}, {{"a", crlf}, {"sub/x", crlf}}, {}, {},
       1, "sub\n", {{"a", lf}, {"sub/x", crlf}}},
      {"an empty file is left as it is", {"a", "empty", "b"}, {{"a", crlf}, {"empty", ""}, {"b", crlf}}, {}, {},
       0, "", {{"a", lf}, {"empty", ""}, {"b", lf}}},
      {"files without a CR, with one late, and with CRs", {"plain", "late", "a"},
       {{"plain", lf}, {"late", late}, {"a", crlf}}, {}, {},
       0, "", {{"plain", lf}, {"late", without_cr(late)}, {"a", lf}}},
  };
  if (windows_tool()) {
    // Names as Windows takes them: every spelling of one file is one file.
    cases.insert(cases.end(), {
      {"a missing file and a missing folder among others", {"a", "missing", "sub/c", "nowhere/d", "b"},
       {{"a", crlf}, {"b", crlf}, {"sub/c", crlf}}, {}, {},
       1, "missing\nnowhere/d\n", converted({"a", "b", "sub/c"})},
      // Tried once: a refusal would otherwise be said once per spelling.
      {"a read-only file in several spellings", {"ro", "a", "RO", ".\\ro", "sub\\..\\Ro"},
       {{"ro", crlf}, {"a", crlf}}, read_only, {},
       1, "ro\n", {{"ro", crlf}, {"a", lf}}},
    });
  } else {
    // Owners, links, FIFOs, mounts and the fault library: POSIX only.
    cases.insert(cases.end(), {
      {"missing, unreadable and append-only-folder files among others, as nobody",
       {"a", "missing", "b", "locked", "disk/in", "c"},
       {{"a", crlf}, {"b", crlf}, {"c", crlf}, {"locked", crlf}}, refusals, {},
       1, "missing\nlocked\ndisk/in\n",
       {{"a", lf}, {"b", lf}, {"c", lf}, {"locked", crlf}, {"disk/in", crlf}, {"disk/sym", link_to("in")}},
       nullptr, nobody},
      // Tried once: a refusal would otherwise be said once per name.
      {"one refused file named three ways", {"disk/in", "disk/sym", "disk/./in", "a"},
       {{"a", crlf}}, append_only, {},
       1, "disk/in\n", {{"a", lf}, {"disk/in", crlf}, {"disk/sym", link_to("in")}}},
      {"a file named twice, and through links to it and to its folder",
       {"a", "sym", "a", "sub/b", "subsym/b", "./sub/../a"}, {{"a", crlf}, {"sub/b", crlf}}, links, {},
       0, "", {{"a", lf}, {"sym", link_to("a")}, {"hard", crlf}, {"sub/b", lf},
               {"subsym", link_to("sub")}}},
      // Each link converted; the second one's baseline is taken when its turn
      // comes, so the first's replace (one link fewer) is no change to it.
      {"two hard links to one file", {"a", "hard"}, {{"a", crlf}}, links, {},
       0, "", {{"a", lf}, {"hard", lf}, {"sym", link_to("a")}, {"subsym", link_to("sub")}}},
      // Each message as korvan gives it, with a line end after the sizes too.
      {"a FIFO among files", {"a", "fifo", "b"}, {{"a", crlf}, {"b", crlf}}, fifo, {},
       1, "p = malloc(size)\n-1 bytes\n", {{"a", lf}, {"fifo", ""}, {"b", lf}}},
      {"no memory for the first block of any file", {"late", "a", "late2"},
       {{"late", late}, {"a", crlf}, {"late2", late}}, {}, {"no-memory", "", 0, false, false, false, "", 1},
       1, "p = malloc(size)\n" + std::to_string(late.size()) + " bytes\np = malloc(size)\n" +
              std::to_string(late.size()) + " bytes\n",
       {{"late", late}, {"a", lf}, {"late2", late}}},
      {"no memory for the second block", {"late"}, {{"late", late}}, {},
       {"no-memory", "", 0, false, false, false, "", 2},
       1, "buffer = malloc(size)\n" + std::to_string(late.size()) + " bytes\n", {{"late", late}}},
    });
    // Flushes: where the test folders are on a file system in memory, none
    // is made, so none can fail or be stopped at, and every file is converted.
    const std::vector<Case> flushes = {
      // The folders' flush fails once the files are in place: each file it
      // covered is reported, and each is converted, not yet safe from a crash.
      {"folder flush fails", {"a", "b", "m/c"}, {{"a", crlf}, {"b", crlf}, {"m/c", crlf}}, {},
       {"fsync-folder", ""}, 1, "a: Input/output error\nb: Input/output error\nm/c: Input/output error\n",
       {{"a", lf}, {"b", lf}, {"m/c", lf}}},
      // A flush of the new files fails: none of them takes its name.
      {"new files' flush fails", {"a", "b"}, {{"a", crlf}, {"b", crlf}}, {}, {"fsync", ""},
       1, "a: Input/output error\nb: Input/output error\n", {{"a", crlf}, {"b", crlf}}},
      // A signal part way through, at the third file's flush: the files of
      // its group (all four here) wait to be flushed together, so every one
      // is as it was, and no new file is left anywhere.
      {"SIGTERM at the third file's flush", {"a", "b", "m/c", "d"},
       {{"a", crlf}, {"b", crlf}, {"m/c", crlf}, {"d", crlf}}, {}, {"raise", "m/.korvan-", SIGTERM},
       128 + SIGTERM, "", {{"a", crlf}, {"b", crlf}, {"m/c", crlf}, {"d", crlf}}},
      {"SIGTERM at the third file's flush, named new files", {"a", "b", "m/c", "d"},
       {{"a", crlf}, {"b", crlf}, {"m/c", crlf}, {"d", crlf}}, {}, {"raise", "m/.korvan-", SIGTERM, true},
       128 + SIGTERM, "", {{"a", crlf}, {"b", crlf}, {"m/c", crlf}, {"d", crlf}}},
      // A group holds 64 MiB at most: the first file alone makes one, and is
      // converted before the second's flush (the fourth: a group flushes
      // three times) meets the signal.
      {"a group of 64 MiB ends before the next file's flush", {"big", "small"},
       {{"big", big}, {"small", crlf}}, {}, {"raise-at-flush", "", SIGTERM, false, false, false, "", 4},
       128 + SIGTERM, "", {{"big", without_cr(big)}, {"small", crlf}}},
    };
    // A tmpfs is never flushed, wherever the test folders are: every flush
    // failing there is never met.
    const auto on_tmpfs = [](Scene& s) {
      s.disk = std::make_unique<Tmpfs>(s.dir / "disk", "size=1m");
      ASSERT_EQ(s.disk->error(), "");
      fs::create_directory(s.dir / "disk/m");
      for (const char* f : {"disk/a", "disk/b", "disk/m/c"}) write_file(s.dir / f, crlf);
    };
    cases.push_back({"on a tmpfs nothing is flushed", {"disk/a", "disk/b", "disk/m/c"}, {}, on_tmpfs,
                     {"fsync", ""}, 0, "", {{"disk/a", lf}, {"disk/b", lf}, {"disk/m/c", lf}}});
    const bool nothing_flushed = in_memory(fs::temp_directory_path());
    for (Case c : flushes) {
      if (nothing_flushed) {
        c.status = 0;
        c.err = "";
        for (auto& [name, expect] : c.after) expect = without_cr(c.before.at(name));
      }
      cases.push_back(c);
    }
  }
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
  struct Row {
    std::string name;
    std::vector<std::string> korvan_args;  // the same case for korvan
    std::vector<std::string> args;         // and for korvan-in-place
    std::map<std::string, std::string> before;
    std::function<void(Scene&)> setup;
    Fault fault;
    int status;
    std::string err;
    std::map<std::string, Expect> after;
    uid_t user;
    std::function<void(const fs::path&)> check;
    unsigned seconds = 0;  // a time limit, where a fault could keep the run going for ever
  };
  // clang-format off
  const std::vector<Row> rows = {
      {"left as it is", {"a", "a"}, {"a"}, {{"a", plain}}, recorded, {},
       0, "", {{"a", plain}, {"hard", plain}}, 0, unchanged},
      {"through a symlink", {"a", "sym"}, {"sym"}, {{"a", plain}},
       [recorded](Scene& s) { recorded(s); fs::create_symlink("a", s.dir / "sym"); }, {},
       0, "", {{"a", plain}, {"hard", plain}, {"sym", link_to("a")}}, 0, unchanged},
      // The control: one CR, and the file is replaced.
      {"one CR at the very end is converted", {"a", "a"}, {"a"}, {{"a", plain + "\r"}}, recorded, {},
       0, "", {{"a", plain}, {"hard", plain + "\r"}}, 0, replaced},
      {"first CR past the first windows", {"a", "a"}, {"a"}, {{"a", late}}, {}, {},
       0, "", {{"a", without_cr(late)}}, 0, {}},
      {"first CR past the first windows, the copy cut short", {"a", "a"}, {"a"}, {{"a", late}}, {},
       {"copy-cut", ""}, 0, "", {{"a", without_cr(late)}}, 0, {}},
      // The reads that take over from the copy fail: a read error, not a run without end.
      {"first CR past the first windows, the reads after a cut copy fail", {"a", "a"}, {"a"},
       {{"a", late}}, {}, {"copy-cut-read", "a"}, 1, "a: Input/output error\n", {{"a", late}}, 0, {}, 30},
      {"own read-only file, refused as before", {"a", "a"}, {"a"}, {{"a", plain}}, read_only_as_nobody, {},
       1, "a\n", {{"a", plain}}, nobody, {}},
      {"in an append-only folder, refused as before", {"disk/in", "disk/in"}, {"disk/in"}, {}, append_only, {},
       1, "disk/in\n", {{"disk/in", "no carriage return\n"}, {"disk/sym", link_to("in")}}, 0, {}},
      {"written to while it is read", {"a", "a"}, {"a"}, {{"a", plain}}, {}, {"overwrite", "a"},
       1, "a: file changed while being converted\n", {{"a", "X" + plain.substr(1)}}, 0, {}},
      {"grown while it is read", {"a", "a"}, {"a"}, {{"a", plain}}, {}, {"grow", "a"},
       1, "a: file grew while being read\n", {{"a", plain + "more\r\n"}}, 0, {}},
      {"shrunk while it is read", {"a", "a"}, {"a"}, {{"a", plain}}, {}, {"shrink", "a"},
       1, "a: file shrank while being read\n", {{"a", part_of(plain)}}, 0, {}},
      {"its read fails", {"a", "a"}, {"a"}, {{"a", plain}}, {}, {"read-at-end", "a"},
       1, "a: Input/output error\n", {{"a", plain}}, 0, {}},
  };
  // clang-format on
  for (const bool many : {false, true}) {
    for (const Row& row : rows) {
      std::optional<InPlaceTool> tool;
      if (many) tool.emplace();
      Case c{(many ? "korvan-in-place: " : "korvan: ") + row.name,
             many ? row.args : row.korvan_args,
             row.before,
             row.setup,
             row.fault,
             row.status,
             row.err,
             row.after,
             nullptr,
             row.user,
             row.check};
      c.seconds = row.seconds;
      check_case(c);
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
      want_err += n + "\n";  // missing
    } else {
      fs::create_directory(dir.path() / n);
      want_err += n + "\n";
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
  std::vector<std::string> args;
  for (int i = 0; i < files; ++i) {
    args.push_back("f/" + std::to_string(i));
    write_file(dir.path() / args.back(), crlf);
  }
  Result r;
  {
    Env env;
    // At the open of the last file: those before it in its group have their new files.
    inject(env, {"raise-at-open", "f/1029", SIGTERM, true}, dir.path());
    r = run_tool(args, dir.path());
  }
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(r.err, "");
  // Groups hold 256 files at most: those past the first 1,024 were not yet replaced.
  for (int i = 0; i < files; ++i) {
    const std::optional<std::string> got =
        read_file(dir.path() / args[static_cast<std::size_t>(i)]);
    if (i >= 1024) {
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

// Descriptors the tool did not expect: inherited open, they leave its groups
// too little room. A file that meets the limit waits for its group to finish,
// and is tried again: none fails for it.
TEST(InPlaceMany, OutOfDescriptorsPartWay) {
  if (wrapped()) GTEST_SKIP() << "a descriptor limit would reach the wrapper too";
  const InPlaceTool tool;
  const TempDir dir;
  fs::create_directory(dir.path() / "a");
  fs::create_directory(dir.path() / "b");
  std::vector<std::string> args;
  for (int i = 0; i < 60; ++i) {
    args.push_back((i % 2 == 0 ? "a/" : "b/") + std::to_string(i));
    write_file(dir.path() / args.back(), crlf);
  }
  Limits limits;
  limits.open_files = 64;
  limits.held_open = 36;
  const Result r = run_tool(args, dir.path(), limits);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  for (const std::string& name : args) EXPECT_EQ(read_file(dir.path() / name), lf) << name;
  for (const char* folder : {"a", "b"}) {
    for (const std::string& name : list_dir(dir.path() / folder)) {
      EXPECT_NE(name.rfind(".korvan-", 0), 0u) << name;
    }
  }
}
