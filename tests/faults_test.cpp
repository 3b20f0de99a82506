// Faults, end to end: what the system refuses or gives at the tool's own
// request, with nobody else changing anything during the run. Failing system
// calls (a shim preloaded into the tool), resource limits, inputs and outputs
// that are not regular files (FIFOs, devices, symlinks), owners, permissions
// and attributes, mounts. POSIX only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include "harness.h"

using namespace korvan_test;
namespace fs = std::filesystem;

namespace {

// A Windows build run under an emulator has none of the POSIX files, mounts
// and preloading these cases are made of.
const char* const windows_skip = "POSIX files and calls; the tool under test is a Windows build";

// Mounts a small tmpfs on dir/disk (size and inode limits in options).
void mount_disk(Scene& s, const char* options) {
  s.disk = std::make_unique<Tmpfs>(s.dir / "disk", options);
  if (!s.disk->error().empty()) ADD_FAILURE() << "cannot mount a tmpfs: " << s.disk->error();
}

// Sets a folder's flags (append-only, immutable), as chattr does.
void set_folder_flags(const fs::path& folder, int flags) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0) << folder;
  EXPECT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << folder << ": " << std::strerror(errno);
  close(fd);
}

// Makes the disk mounted by mount_disk read-only.
void read_only(Scene& s) {
  if (mount(nullptr, (s.dir / "disk").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    ADD_FAILURE() << "cannot remount read-only: " << std::strerror(errno);
  }
}

const uid_t nobody = 65534;  // Debian's unprivileged user; its group has the same id

// Gives the file an owner, a group and mode bits, in that order (a change of
// owner clears set-id bits).
void set_owner(const fs::path& file, uid_t uid, gid_t gid, mode_t mode) {
  ASSERT_EQ(chown(file.c_str(), uid, gid), 0) << file;
  ASSERT_EQ(chmod(file.c_str(), mode), 0) << file;
}

// Inputs that are not ordinary files, and names that only POSIX systems have
// (bytes that are not UTF-8). A folder, a missing file, names with spaces or a
// leading dash, the empty name and names too long are rows of
// Convert.Directories, Convert.Failures, Convert.NamesOfAnyShape and
// CommandLine.LongNames, which run under Windows too.
TEST(Faults, Inputs) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  const std::string high = "\xe9t\xe9\xff.txt";  // not UTF-8
  const auto fifo_with_writer = [](Scene& s) {
    ASSERT_EQ(mkfifo((s.dir / "fifo").c_str(), 0600), 0);
    // Held open for writing, so that the tool's open does not wait for a writer.
    const int w = open((s.dir / "fifo").c_str(), O_RDWR);
    ASSERT_GE(w, 0);
    s.fds.push_back(w);
    ASSERT_EQ(write(w, "a\r\n", 3), 3);
  };
  // clang-format off
  const std::vector<Case> cases = {
      {.name = "input is a FIFO with a writer", .args = {"fifo", "out"}, .setup = fifo_with_writer,
       .status = 1, .err = "p = malloc(size)\n-1 bytes", .after = {{"fifo", ""}}, .seconds = 30},
      {.name = "input is /dev/null", .args = {"/dev/null", "out"}, .before = {{"out", old_output}},
       .status = 1, .err = "p = malloc(size)\n0 bytes", .after = {{"out", old_output}}},
      {.name = "names that are not UTF-8", .args = {high, high + "\x80"}, .before = {{high, crlf}},
       .status = 0, .after = {{high, crlf}, {high + "\x80", lf}}},
      {.name = "missing name that is not UTF-8", .args = {"\xff\xfe.txt", "out"},
       .status = 1, .err = "\xff\xfe.txt\n"},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
}

// The input at mode 0640, which a conversion in place must keep, and a
// symlink "sym" to it.
void sym_to_0640_in(Scene& s) {
  ASSERT_EQ(chmod((s.dir / "in").c_str(), 0640), 0);
  fs::create_symlink("in", s.dir / "sym");
}

// After a conversion in place through "sym": "in" kept its mode, and "sym"
// is still a symlink.
void kept_0640_and_sym(const fs::path& dir) {
  struct stat st {};
  ASSERT_EQ(stat((dir / "in").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(fs::is_symlink(dir / "sym"));
}

// The files of a chain of symlinks l1 ... l40 to "in", which holds bytes.
std::map<std::string, Expect> chain_of_links(const std::string& bytes) {
  std::map<std::string, Expect> files = {{"in", bytes}};
  for (int i = 1; i <= 40; ++i) files["l" + std::to_string(i)] = bytes;
  return files;
}

// Outputs that cannot be written, and outputs that reach the input through a
// symlink. A folder, a missing folder, the empty name and a name too long are
// rows of Convert.Directories, Convert.Failures, Convert.NamesOfAnyShape and
// CommandLine.LongNames, and a hard link to the input one of
// Convert.SameFileInPlace, which run under Windows too.
TEST(Faults, Outputs) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  const auto chain_of_40 = [](Scene& s) {
    for (int i = 1; i <= 40; ++i) {
      fs::create_symlink(i < 40 ? "l" + std::to_string(i + 1) : "in",
                         s.dir / ("l" + std::to_string(i)));
    }
  };
  const auto dangling = [](Scene& s) { fs::create_symlink("made", s.dir / "dangling"); };
  const auto sym_and_hard = [](Scene& s) {
    sym_to_0640_in(s);
    fs::create_hard_link(s.dir / "in", s.dir / "hard");
  };
  // clang-format off
  const std::vector<Case> cases = {
      // The link's target receives the result, so the hard link to the old file keeps it.
      {.name = "output is a symlink to the input", .args = {"in", "sym"}, .before = {{"in", crlf}},
       .setup = sym_and_hard,
       .status = 0, .after = {{"in", lf}, {"sym", lf}, {"hard", crlf}}, .check = kept_0640_and_sym},
      {.name = "input is a symlink to the output", .args = {"sym", "in"}, .before = {{"in", crlf}},
       .setup = sym_to_0640_in,
       .status = 0, .after = {{"in", lf}, {"sym", lf}}, .check = kept_0640_and_sym},
      {.name = "output is the end of a chain of 40 symlinks to the input, as many as the system follows",
       .args = {"in", "l1"}, .before = {{"in", crlf}}, .setup = chain_of_40,
       .status = 0, .after = chain_of_links(lf)},
      {.name = "output is a symlink to a missing file", .args = {"in", "dangling"},
       .before = {{"in", crlf}}, .setup = dangling,
       .status = 0, .after = {{"in", crlf}, {"dangling", lf}, {"made", lf}}},
      {.name = "output on a full disk", .args = {"in", "/dev/full"}, .before = {{"in", crlf}},
       .status = 1, .err = "/dev/full: No space left on device\n", .after = {{"in", crlf}}},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
}

// A disk that fills up part way through the write. In place, the result goes
// to a new file on the same disk, so the original must come through whole.
TEST(Faults, FullDisk) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  {
    TempDir probe;
    Tmpfs disk(probe.path() / "disk", "size=64k");
    if (!disk.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  }
  const std::string big = crlf_text(8000);   // about 190 KiB: more than the disk holds
  const std::string fits = crlf_text(1600);  // about 38 KiB: the disk holds it once, not twice
  const auto small_disk = [](Scene& s) { mount_disk(s, "size=64k"); };
  // The input lies on the disk, with a symlink and a hard link to it there.
  const auto input_on_disk = [fits](const char* name, const char* options) {
    return [fits, name, options](Scene& s) {
      mount_disk(s, options);
      write_file(s.dir / "disk" / name, fits);
      fs::create_symlink(name, s.dir / "disk/sym");
      fs::create_hard_link(s.dir / "disk" / name, s.dir / "disk/hard");
    };
  };
  const auto in_on_disk = input_on_disk("in", "size=64k");
  const auto korvan_on_disk = input_on_disk("KORVAN.txt", "size=64k");
  const auto in_on_disk_of_4_inodes = input_on_disk("in", "size=1m,nr_inodes=4");
  const auto in_append_only_folder = [input_on_disk](Scene& s) {
    input_on_disk("in", "size=1m")(s);
    set_folder_flags(s.dir / "disk", FS_APPEND_FL);
  };
  const auto read_only_disk = [](Scene& s) {
    mount_disk(s, "size=64k");
    read_only(s);
  };
  const auto input_on_read_only_disk = [input_on_disk](Scene& s) {
    input_on_disk("in", "size=64k")(s);
    read_only(s);
  };
  const std::map<std::string, Expect> untouched = {
      {"disk/in", fits}, {"disk/sym", fits}, {"disk/hard", fits}};
  const std::map<std::string, Expect> korvan_untouched = {
      {"disk/KORVAN.txt", fits}, {"disk/sym", fits}, {"disk/hard", fits}};
  // clang-format off
  const std::vector<Case> cases = {
      {.name = "output on a full disk", .args = {"in", "disk/out"}, .before = {{"in", big}},
       .setup = small_disk,
       .status = 1, .err = "disk/out: No space left on device\n",
       .after = {{"in", big}, {"disk/out", std::nullopt}}},
      {.name = "default output on a full disk", .args = {"../in"}, .before = {{"in", big}},
       .setup = small_disk,
       .status = 1, .err = "KORVAN.txt: No space left on device\n",
       .after = {{"in", big}, {"disk/KORVAN.txt", std::nullopt}}, .cwd = "disk"},
      {.name = "in place on a full disk", .args = {"disk/in", "disk/in"}, .setup = in_on_disk,
       .status = 1, .err = "disk/in: No space left on device\n", .after = untouched},
      {.name = "in place through a symlink on a full disk", .args = {"disk/in", "disk/sym"},
       .setup = in_on_disk,
       .status = 1, .err = "disk/sym: No space left on device\n", .after = untouched},
      {.name = "in place through a hard link on a full disk", .args = {"disk/in", "disk/hard"},
       .setup = in_on_disk,
       .status = 1, .err = "disk/hard: No space left on device\n", .after = untouched},
      {.name = "in place by the default output name on a full disk", .args = {"KORVAN.txt"},
       .setup = korvan_on_disk,
       .status = 1, .err = "KORVAN.txt: No space left on device\n", .after = korvan_untouched,
       .cwd = "disk"},
      {.name = "in place with no free inode for the new file", .args = {"disk/in", "disk/in"},
       .setup = in_on_disk_of_4_inodes,
       .status = 1, .err = "disk/in\n", .after = untouched},
      // The new file could be made, but never take the original's place, nor be removed.
      {.name = "in place in an append-only folder", .args = {"disk/in", "disk/in"},
       .setup = in_append_only_folder,
       .status = 1, .err = "disk/in\n", .after = untouched},
      {.name = "output on a read-only disk", .args = {"in", "disk/out"}, .before = {{"in", big}},
       .setup = read_only_disk,
       .status = 1, .err = "disk/out\n", .after = {{"in", big}}},
      {.name = "in place on a read-only disk", .args = {"disk/in", "disk/sym"},
       .setup = input_on_read_only_disk,
       .status = 1, .err = "disk/sym\n", .after = untouched},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
}

// A write that fails part way (the file-size limit stands in for a full disk)
// is reported with the system's reason. In place, the original survives whole.
TEST(Faults, WriteFailsPartWay) {
  if (wrapped()) GTEST_SKIP() << "resource limits would apply to the wrapper";
  const std::string big(64 * 1024, 'x');
  const std::string big_crlf = big + "\r\n" + big;
  const Limits limits{0, 4096};

  TempDir dir;
  write_file(dir.path() / "in", big_crlf);
  Result r = run_tool({"in", "out"}, dir.path(), limits);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "out: File too large\n");
  EXPECT_EQ(read_file(dir.path() / "in"), big_crlf);

  r = run_tool({"in", "./in"}, dir.path(), limits);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "./in: File too large\n");
  EXPECT_EQ(read_file(dir.path() / "in"), big_crlf);
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"in"}));
}

// No memory for a block: the first (p) or the second (buffer) is refused, as
// the shim makes malloc do. The message gives the input's size, whatever the
// block asked for. The input is sparse, so it costs no disk. Nothing is
// written: no output appears, and converting in place neither empties nor
// replaces the original. (Real limits, which a streaming run fits under, are
// the large tests'.)
TEST(Faults, OutOfMemory) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  if (wrapped()) {
    GTEST_SKIP() << "a memory checker brings its own malloc, which the shim cannot refuse";
  }
  if (!native_tool()) GTEST_SKIP() << "a fault library for this machine cannot reach the tool";
  if (!dynamically_linked(KORVAN_DYNAMIC_BIN)) GTEST_SKIP() << "no dynamic build to preload into";
  struct Row {
    const char* name;
    int nth_block;  // the first request for a block that fails
    std::vector<std::string> args;
    std::string err;
  };
  const off_t size = off_t{1} << 30;
  const std::string p_err = "p = malloc(size)\n1073741824 bytes";
  const std::string buffer_err = "buffer = malloc(size)\n1073741824 bytes";
  const std::vector<Row> rows = {
      {"p", 1, {"in", "out"}, p_err},
      {"buffer", 2, {"in", "out"}, buffer_err},
      {"p in place", 1, {"in", "in"}, p_err},
      {"buffer in place", 2, {"in", "in"}, buffer_err},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const fs::path in = dir.path() / "in";
    write_file(in, crlf);
    fs::resize_file(in, static_cast<std::uintmax_t>(size));
    Result r;
    const FaultsMet met;
    {
      Env env;
      inject(env, {.kind = "no-memory", .path = "in", .nth_block = row.nth_block}, dir.path(), met);
      r = run_tool(row.args, dir.path());
    }
    met.expect_some("no-memory");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"in"});
    EXPECT_EQ(fs::file_size(in), static_cast<std::uintmax_t>(size));
    std::ifstream f(in, std::ios::binary);
    std::string head(crlf.size(), '?');
    f.read(head.data(), static_cast<std::streamsize>(head.size()));
    EXPECT_EQ(head, crlf);
  }
}

// System calls that fail, are interrupted or cut short, and file systems
// without owners, without the exchange of two names: a shim preloaded into
// the tool does it at the call itself. What other processes change meanwhile
// is in changes_test.cpp.
TEST(Faults, FailingCalls) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  if (!dynamically_linked(KORVAN_DYNAMIC_BIN)) {
    GTEST_SKIP() << "no dynamically linked build of the tool to preload a library into";
  }
  const std::string text = crlf_text(400);
  // About 5 MiB: several of the largest writes short-write lets through, and
  // several chunks of the read.
  const std::string long_text = crlf_text(200000);
  const std::string half = text.substr(0, text.size() / 2);
  const std::string grown = text + "more\r\n";
  const std::string other = "an unrelated file\n";
  const char* temp = ".korvan-";  // start of the in-place new file's name
  const std::map<std::string, Expect> untouched = {{"in", text}, {"sym", text}, {"hard", text}};
  // Another file, to be moved over the name; afterwards it stays there, and the
  // original under its hard link.
  const std::map<std::string, std::string> with_intruder = {{"in", text}, {"intruder", other}};
  const std::map<std::string, Expect> intruder_stays = {
      {"in", other}, {"sym", other}, {"hard", text}};
  // clang-format off
  const std::vector<Case> cases = {
      {.name = "read fails", .args = {"in", "out"}, .before = {{"in", text}},
       .fault = {.kind = "read", .path = "in"},
       .status = 1, .err = "in: Input/output error\n", .after = {{"in", text}, {"out", std::nullopt}}},
      {.name = "read fails, in place", .args = {"in", "./in"}, .before = {{"in", text}},
       .fault = {.kind = "read", .path = "in"},
       .status = 1, .err = "in: Input/output error\n", .after = {{"in", text}}},
      // The new file's close: every byte written, but not known to be kept.
      {.name = "close of the output fails", .args = {"in", "out"}, .before = {{"in", text}},
       .fault = {.kind = "close", .path = ""},
       .status = 1, .err = "out: Input/output error\n", .after = {{"in", text}, {"out", std::nullopt}}},
      {.name = "fsync fails, in place", .args = {"in", "in"}, .before = {{"in", text}}, .setup = link_to_in,
       .fault = {.kind = "fsync", .path = temp},
       .status = 1, .err = "in: Input/output error\n", .after = untouched},
      {.name = "close fails, in place", .args = {"in", "in"}, .before = {{"in", text}}, .setup = link_to_in,
       .fault = {.kind = "close", .path = temp},
       .status = 1, .err = "in: Input/output error\n", .after = untouched},
      {.name = "rename fails, in place", .args = {"in", "in"}, .before = {{"in", text}},
       .setup = link_to_in, .fault = {.kind = "rename", .path = "in"},
       .status = 1, .err = "in: Input/output error\n", .after = untouched},
      {.name = "fsync fails, in place through a symlink", .args = {"in", "sym"}, .before = {{"in", text}},
       .setup = link_to_in, .fault = {.kind = "fsync", .path = temp},
       .status = 1, .err = "sym: Input/output error\n", .after = untouched},
      {.name = "rename fails, in place through a hard link", .args = {"in", "hard"},
       .before = {{"in", text}}, .setup = link_to_in, .fault = {.kind = "rename", .path = "hard"},
       .status = 1, .err = "hard: Input/output error\n", .after = untouched},
      {.name = "read at end of file fails", .args = {"in", "out"}, .before = {{"in", text}},
       .fault = {.kind = "read-at-end", .path = "in"},
       .status = 1, .err = "in: Input/output error\n", .after = {{"in", text}, {"out", std::nullopt}}},
      // Each read and write is interrupted once before it goes through.
      {.name = "reads and writes interrupted", .args = {"in", "out"}, .before = {{"in", text}},
       .fault = {.kind = "eintr", .path = ""},
       .status = 0, .after = {{"in", text}, {"out", without_cr(text)}}},
      // Each write takes fewer bytes than asked: the rest must follow from
      // where it stopped, and no byte not yet written may be given back.
      {.name = "writes cut short", .args = {"in", "out"}, .before = {{"in", long_text}},
       .fault = {.kind = "short-write", .path = ""},
       .status = 0, .after = {{"in", long_text}, {"out", without_cr(long_text)}}},
      {.name = "writes cut short, in place", .args = {"in", "in"}, .before = {{"in", long_text}},
       .fault = {.kind = "short-write", .path = ""},
       .status = 0, .after = {{"in", without_cr(long_text)}}},
      {.name = "in place on a file system without the exchange", .args = {"in", "in"},
       .before = {{"in", text}}, .setup = link_to_in,
       .fault = {.kind = "none", .path = "", .no_exchange = true},
       .status = 0, .after = {{"in", without_cr(text)}, {"sym", without_cr(text)}, {"hard", text}}},
      {.name = "file system without owners, owner already right, in place", .args = {"in", "in"},
       .before = {{"in", text}}, .fault = {.kind = "fchown", .path = "", .never_met = true},
       .status = 0, .after = {{"in", without_cr(text)}}},
      // The rename has happened, but it is not yet safe from a crash.
      {.name = "flushing the folder fails, in place", .args = {"in", "in"}, .before = {{"in", text}},
       .fault = {.kind = "fsync-folder", .path = ""},
       .status = 1, .err = "in: Input/output error\n", .after = {{"in", without_cr(text)}}},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
}

// A fault the library does not know would inject nothing and say nothing: it
// ends the tool before its main instead, saying what it was asked.
TEST(Faults, LibraryRefusesWhatItDoesNotKnow) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  if (!native_tool()) GTEST_SKIP() << "a fault library for this machine cannot reach the tool";
  struct Row {
    const char* kind;
    const char* variable;  // set beside the harness's own, or none
    const char* value;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"raed", nullptr, nullptr, "fault_shim: unknown fault kind: raed\n"},
      {"read", "KORVAN_FAULT_NTHH", "2", "fault_shim: unknown variable: KORVAN_FAULT_NTHH=2\n"},
      {"read", "KORVAN_FAULT_NO_WATCH", "yes",
       "fault_shim: a flag is 0 or 1: KORVAN_FAULT_NO_WATCH=yes\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.err);
    TempDir dir;
    write_file(dir.path() / "in", crlf);
    const FaultsMet met;
    Result r;
    {
      Env env;
      inject(env, {.kind = row.kind, .path = "in"}, dir.path(), met);
      if (row.variable != nullptr) env.set(row.variable, row.value);
      r = run_tool({"in", "out"}, dir.path());
    }
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"in"});
    met.expect_none(row.kind);
  }
}

// The output of a command, or empty when it fails.
std::string command_output(const std::string& command) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) text += chunk;
  return pclose(pipe) == 0 ? text : std::string();
}

// The ACL and every extended attribute of a file, as the system's own tools show them.
std::string attributes(const fs::path& dir, const char* name) {
  const std::string file = "'" + (dir / name).string() + "'";
  return command_output("getfacl -cp " + file + " && getfattr --absolute-names -d -m - -e hex " +
                        file);
}

// Converting in place keeps the file itself: its owner, group, access rights
// and attributes, and refuses where it cannot keep them or the caller could
// not write the file. Cases run the tool as root and as an unprivileged user.
TEST(Faults, InPlaceKeepsTheFile) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give files other owners";
  const std::string text = crlf_text(40);
  const std::string lf_text = without_cr(text);
  // The test folder, open to the unprivileged user.
  const auto open_folder = [](Scene& s) { ASSERT_EQ(chmod(s.dir.c_str(), 0777), 0); };
  // Set-up: file a gets an owner, a group and mode bits (the check owned() reads them back).
  const auto given = [](uid_t uid, gid_t gid, mode_t mode) {
    return [=](Scene& s) { set_owner(s.dir / "a", uid, gid, mode); };
  };
  // The same in the test folder opened to the unprivileged user, who runs the tool.
  const auto given_in_open_folder = [open_folder](uid_t uid, gid_t gid, mode_t mode) {
    return [=](Scene& s) {
      open_folder(s);
      set_owner(s.dir / "a", uid, gid, mode);
    };
  };
  const auto in_setgid_folder = [open_folder](Scene& s) {
    open_folder(s);
    fs::create_directory(s.dir / "g");
    set_owner(s.dir / "g", 0, 0, 02777);
    write_file(s.dir / "g/a", crlf_text(40));
    set_owner(s.dir / "g/a", nobody, nobody, 0640);
  };
  // The ACL and attributes of the file before the run, to compare with after.
  auto before = std::make_shared<std::string>();
  // The new file would take the folder's default ACL, which the original does not have.
  const auto under_default_acl = [before](Scene& s) {
    fs::create_directory(s.dir / "d");
    const std::string d = (s.dir / "d").string();
    write_file(s.dir / "d/a", crlf_text(40));
    ASSERT_EQ(std::system(("setfacl -d -m u:bin:rwx '" + d + "' && setfacl -b '" + d +
                           "/a' && chmod 0640 '" + d + "/a'")
                              .c_str()),
              0);
    *before = attributes(s.dir, "d/a");
  };
  const auto no_acl_taken = [before](const fs::path& dir) {
    EXPECT_EQ(before->find("user:bin"), std::string::npos) << *before;
    EXPECT_EQ(attributes(dir, "d/a"), *before);
    EXPECT_EQ(command_output("getfacl -cp '" + (dir / "d/a").string() + "'"),
              "user::rw-\ngroup::r--\nother::---\n\n");
  };
  const auto acl_and_attributes = [before](Scene& s) {
    const std::string a = (s.dir / "a").string();
    ASSERT_EQ(std::system(("setfacl -m u:65534:rw-,g::r-- '" + a + "' && " +
                           "setfattr -n user.note -v kept '" + a + "' && " +
                           "setfattr -n trusted.note -v root '" + a + "' && " +
                           "setfattr -n security.capability -v " +
                           "0x0000000200040000000000000000000000000000 '" + a + "'")
                              .c_str()),
              0);
    *before = attributes(s.dir, "a");
  };
  const auto attributes_kept = [before](const fs::path& dir) {
    EXPECT_NE(before->find("user:nobody:rw-"), std::string::npos) << *before;
    EXPECT_NE(before->find("security.capability"), std::string::npos) << *before;
    EXPECT_EQ(attributes(dir, "a"), *before);
  };
  // clang-format off
  const std::vector<Case> cases = {
      {.name = "set-user-id file of another user, by root", .args = {"a", "a"}, .before = {{"a", text}},
       .setup = given(nobody, nobody, 04755),
       .status = 0, .after = {{"a", lf_text}}, .check = owned("a", nobody, nobody, 04755)},
      {.name = "private file of another user, by root", .args = {"a", "./a"}, .before = {{"a", text}},
       .setup = given(nobody, nobody, 0600),
       .status = 0, .after = {{"a", lf_text}}, .check = owned("a", nobody, nobody, 0600)},
      {.name = "file of another user that the caller may only write", .args = {"a", "a"},
       .before = {{"a", text}}, .setup = given_in_open_folder(0, 0, 0666),
       .status = 1, .err = "a: Operation not permitted\n", .after = {{"a", text}}, .user = nobody,
       .check = owned("a", 0, 0, 0666)},
      {.name = "own file in a set-group-id folder of another group", .args = {"g/a", "g/a"},
       .setup = in_setgid_folder,
       .status = 0, .after = {{"g/a", lf_text}}, .user = nobody,
       .check = owned("g/a", nobody, nobody, 0640)},
      {.name = "own read-only file, refused as its second name would be", .args = {"a", "a"},
       .before = {{"a", text}}, .setup = given_in_open_folder(nobody, nobody, 0444),
       .status = 1, .err = "a\n", .after = {{"a", text}}, .user = nobody,
       .check = owned("a", nobody, nobody, 0444)},
      {.name = "read-only file, by root who may write it", .args = {"a", "a"}, .before = {{"a", text}},
       .setup = given(0, 0, 0444),
       .status = 0, .after = {{"a", lf_text}}, .check = owned("a", 0, 0, 0444)},
      {.name = "file without an ACL in a folder with a default ACL", .args = {"d/a", "d/a"},
       .setup = under_default_acl,
       .status = 0, .after = {{"d/a", lf_text}}, .check = no_acl_taken},
      {.name = "ACL, user, trusted and capability attributes", .args = {"a", "a"}, .before = {{"a", text}},
       .setup = acl_and_attributes,
       .status = 0, .after = {{"a", lf_text}}, .check = attributes_kept},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
}

// Names whose links lead elsewhere than the file that was opened: the file
// they name now is never replaced.
TEST(Faults, InPlaceWrongFile) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  const std::string other = "an unrelated file\n";
  const int fd = 50;  // inherited by the tool, so /proc/self/fd/50 is the same file there
  // a, opened as descriptor 50 and then removed.
  const auto deleted_behind_fd = [fd](Scene& s) {
    const int opened = open((s.dir / "a").c_str(), O_RDONLY);
    ASSERT_GE(opened, 0);
    ASSERT_EQ(dup2(opened, fd), fd);
    close(opened);
    s.fds.push_back(fd);
    fs::remove(s.dir / "a");
  };
  // clang-format off
  const std::vector<Case> cases = {
      {.name = "deleted file through /proc, with a file of its link's name",
       .args = {"/proc/self/fd/50", "/proc/self/fd/50"}, .before = {{"a", crlf}, {"a (deleted)", other}},
       .setup = deleted_behind_fd,
       .status = 1, .err = "/proc/self/fd/50\n", .after = {{"a (deleted)", other}}},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
}

// Started with some standard streams closed, the tool must not take the files
// it opens for its standard streams: a failure message would then land in the
// output file, which must be left empty. Standard input and error closed;
// then all three, where a guard that holds only one standard number open lets
// the output file take standard error's. The output has a second link, so
// that it is written through, not replaced.
TEST(Faults, ClosedStandardStreams) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  if (wrapped()) GTEST_SKIP() << "the wrapper would write to the closed streams";
  const std::string text = crlf_text(100);
  for (const std::vector<int>& closed : {std::vector<int>{0, 2}, std::vector<int>{0, 1, 2}}) {
    SCOPED_TRACE(::testing::Message() << closed.size() << " standard streams closed");
    TempDir dir;
    write_file(dir.path() / "in", text);
    write_file(dir.path() / "out", old_output);
    fs::create_hard_link(dir.path() / "out", dir.path() / "out2");
    Env env;
    const FaultsMet met;
    inject(env, {.kind = "read", .path = "in"}, dir.path(), met);
    EXPECT_EQ(run_tool({"in", "out"}, dir.path(), Limits{.closed = closed}).status, 1);
    met.expect_some("read");
    EXPECT_EQ(read_file(dir.path() / "in"), text);
    EXPECT_EQ(read_file(dir.path() / "out"), std::string());
  }
  // With standard output closed, /dev/stdout leads nowhere, as a shell's
  // redirection to it would find: the bytes must not vanish with status 0.
  TempDir dir;
  write_file(dir.path() / "in", text);
  const Result r = run_tool({"in", "/dev/stdout"}, dir.path(), Limits{.closed = {1}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "/dev/stdout\n");
  EXPECT_EQ(read_file(dir.path() / "in"), text);
}

// A FIFO that nobody writes to is refused like any input without a size; the
// tool does not wait for a writer.
TEST(Faults, FifoWithoutWriter) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  TempDir dir;
  ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // The deadline only ends a tool that waits for ever (status 128 + SIGALRM).
  const Result r = run_tool({"fifo", "out"}, dir.path(), Limits{.seconds = 30});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "p = malloc(size)\n-1 bytes");
  EXPECT_EQ(all_files(dir.path()), std::vector<std::string>{"fifo"});
}

// An output whose reader goes away part way: the write fails, and that is
// reported like any failed write, not ended by a signal with nothing said.
// The reader takes one byte, which it can only do once the tool writes, then
// closes; the rest of the input is far more than the pipe holds.
TEST(Faults, ReaderGoesAway) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  const std::string text = crlf_text(20000);  // about 480 KiB
  TempDir dir;
  write_file(dir.path() / "in", text);
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread reader([&fifo] {
    const int fd = open(fifo.c_str(), O_RDONLY);  // waits for the tool to open it
    char byte;
    if (fd >= 0 && read(fd, &byte, 1) >= 0) close(fd);
  });
  const Result r = run_tool({"in", "fifo"}, dir.path(), Limits{.seconds = 30});
  // Should the tool have failed before opening the FIFO, this frees the reader.
  close(open(fifo.c_str(), O_RDWR | O_NONBLOCK));
  reader.join();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "fifo: Broken pipe\n");
  EXPECT_EQ(read_file(dir.path() / "in"), text);
}

// In place, only a regular file is replaced: a device node named twice is
// refused and stays a device node.
TEST(Faults, InPlaceBlockDevice) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  TempDir dir;
  std::string image = crlf_text(100);
  image.resize(8192, '\n');
  write_file(dir.path() / "image", image);
  std::string loop = command_output("losetup -f --show '" + (dir.path() / "image").string() + "'");
  if (loop.empty()) GTEST_SKIP() << "no loop device can be attached here (needs root)";
  loop.erase(loop.find_last_not_of('\n') + 1);
  struct stat st {};
  ASSERT_EQ(stat(loop.c_str(), &st), 0);
  ASSERT_EQ(mknod((dir.path() / "dev").c_str(), S_IFBLK | 0600, st.st_rdev), 0);
  const Result r = run_tool({"dev", "dev"}, dir.path());
  std::system(("losetup -d " + loop).c_str());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "dev\n");
  ASSERT_EQ(lstat((dir.path() / "dev").c_str(), &st), 0);
  EXPECT_TRUE(S_ISBLK(st.st_mode));
  EXPECT_EQ(read_file(dir.path() / "image"), image);
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"dev", "image"}));
}

// An input another process holds a write lease on is read once the holder
// lets go, as any reader would: not refused at once.
TEST(Faults, InputUnderLease) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  TempDir dir;
  write_file(dir.path() / "in", crlf);
  const int fd = open((dir.path() / "in").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // The break of the lease is signalled with SIGIO, which would end this test.
  const auto old_handler = std::signal(SIGIO, SIG_IGN);
  if (fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
    std::signal(SIGIO, old_handler);
    close(fd);
    GTEST_SKIP() << "cannot take a lease here: " << std::strerror(errno);
  }
  std::thread holder([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fcntl(fd, F_SETLEASE, F_UNLCK);
  });
  const Result r = run_tool({"in", "out"}, dir.path(), Limits{.seconds = 30});
  holder.join();
  close(fd);
  std::signal(SIGIO, old_handler);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir.path() / "out"), lf);
}

// In a folder whose full path is longer than the system takes in one name,
// reached through short links, a file converts in place as it converts to a
// second name.
TEST(Faults, InPlaceInDeepFolder) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  TempDir dir;
  const std::string level(200, 'd');
  const int levels = 24;  // 24 × 201 characters: over PATH_MAX (4096)
  std::string first_half;
  std::string second_half;
  int at = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(mkdirat(at, level.c_str(), 0755), 0);
    const int next = openat(at, level.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(next, 0);
    if (i == levels / 2 - 1) {
      // "short" leads to the middle, and "s" there on to the bottom.
      for (int j = levels / 2; j < levels; ++j) second_half += level + "/";
      ASSERT_EQ(symlinkat(second_half.c_str(), next, "s"), 0);
    }
    if (i < levels / 2) first_half += level + "/";
    close(at);
    at = next;
  }
  const int in = openat(at, "a.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(write(in, crlf.data(), crlf.size()), static_cast<ssize_t>(crlf.size()));
  close(in);
  close(at);
  ASSERT_EQ(symlink(first_half.c_str(), (dir.path() / "short").c_str()), 0);
  const fs::path bottom = dir.path() / "short/s";

  const Result r = run_tool({"a.txt", "a.txt"}, bottom);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(bottom / "a.txt"), lf);
  EXPECT_EQ(list_dir(bottom), std::vector<std::string>{"a.txt"});
  // Too deep for a removal by full paths.
  std::system(("rm -rf '" + (dir.path() / level).string() + "'").c_str());
}

// A file seen through /proc/PID/root of a process in another mount namespace:
// the file that name reaches is converted, not the file of the same path in
// this namespace.
TEST(Faults, InPlaceInAnotherMountNamespace) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  TempDir dir;
  const std::string other = "this namespace's file\r\n";
  write_file(dir.path() / "a", other);
  // A process with a private tmpfs over the test folder, holding the file.
  const std::string script = "mount -t tmpfs tmpfs '" + dir.path().string() +
                             "' && printf 'one\\r\\ntwo\\r\\n' > '" + dir.path().string() +
                             "/a' && exec sleep 60";
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("unshare", "unshare", "--mount", "--propagation", "private", "sh", "-c", script.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  const fs::path there = "/proc/" + std::to_string(pid) + "/root" + (dir.path() / "a").string();
  for (int i = 0; i < 500 && read_file(there) != crlf; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) GTEST_SKIP() << "cannot make a mount namespace";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(read_file(there), crlf);

  const Result r = run_tool({there.string(), there.string()}, dir.path(), Limits{.seconds = 30});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(there), lf);
  EXPECT_EQ(read_file(dir.path() / "a"), other);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Where the replace leaves a file of its own or another's under a temporary
// name, the message says where it is.
TEST(Faults, LeftBehindIsNamed) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  if (!dynamically_linked(KORVAN_DYNAMIC_BIN)) GTEST_SKIP() << "no dynamic build to preload into";
  if (!native_tool()) GTEST_SKIP() << "a fault library for this machine cannot reach the tool";
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a mount and folder flags";
  struct Row {
    const char* name;
    Fault fault;
    bool append_only;  // the folder is made append-only first
    std::regex err;
    std::string in;        // what "in" holds afterwards
    std::string the_temp;  // what the one .korvan-* file holds afterwards
  };
  // Named from the start, as on FUSE.
  const Fault no_flags{.kind = "no-flags", .path = "", .no_tmpfile = true};
  const std::vector<Row> rows = {
      {"the other file, when it cannot be put back",
       {.kind = "swap-back-fails", .path = "in"},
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
    const FaultsMet met;
    {
      Env env;
      inject(env, row.fault, disk, met);
      r = run_tool({"in", "in"}, disk);
    }
    met.expect_some(row.fault.kind);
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

// A file whose late NUL byte undoes its conversion, and whose new file cannot
// be removed (an append-only folder whose flags cannot be learned, as on
// FUSE): its note says where the copy is, also with -q, which silences only
// the notes that leave nothing behind.
TEST(Faults, LeftBehindWhenLeftAlone) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  if (!dynamically_linked(KORVAN_DYNAMIC_BIN)) GTEST_SKIP() << "no dynamic build to preload into";
  if (!native_tool()) GTEST_SKIP() << "a fault library for this machine cannot reach the tool";
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a mount and folder flags";
  std::string late_nul = "one\r\n";
  while (late_nul.size() < (std::size_t{512} << 10)) late_nul += "a line of text\n";
  late_nul += std::string("end\0\n", 5);
  const std::regex said("korvan-in-place: in: binary \\(byte 0x00 at offset " +
                        std::to_string(late_nul.size() - 2) +
                        "\\), left as it is; new file left behind: "
                        "\\.korvan-[A-Za-z0-9]{6}\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"in"}, std::vector<std::string>{"-q", "in"}}) {
    SCOPED_TRACE(args[0]);
    TempDir dir;
    const fs::path disk = dir.path() / "disk";
    fs::create_directory(disk);
    const Tmpfs mount(disk, "size=4m");
    ASSERT_EQ(mount.error(), "");
    write_file(disk / "in", late_nul);
    const int folder = open(disk.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = FS_APPEND_FL;
    ASSERT_EQ(ioctl(folder, FS_IOC_SETFLAGS, &flags), 0);
    Result r;
    const FaultsMet met;
    {
      const InPlaceTool tool;
      Env env;
      inject(env, {.kind = "no-flags", .path = "", .no_tmpfile = true}, disk, met);
      r = run_tool(args, disk);
    }
    met.expect_some("no-flags");
    flags = 0;
    ioctl(folder, FS_IOC_SETFLAGS, &flags);
    close(folder);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_match(r.err, said)) << r.err;
    EXPECT_EQ(read_file(disk / "in"), late_nul);
    const std::vector<std::string> names = list_dir(disk);
    ASSERT_EQ(names.size(), 2U) << testing::PrintToString(names);
    EXPECT_NE(r.err.find(names[0]), std::string::npos) << names[0];
  }
}

// A file system whose modes are fixed refuses every change of mode, even to
// the mode a file has: none is asked for then.
TEST(Faults, FixedModes) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  const Fault fixed{.kind = "fchmod", .path = "", .never_met = true};
  const auto private_in = [](Scene& s) {
    fs::permissions(s.dir / "in", fs::perms::owner_read | fs::perms::owner_write);
  };
  const Case c{
      .name = "mode already right",
      .args = {"in", "in"},
      .before = {{"in", crlf}},
      .setup = private_in,
      .fault = fixed,
      .status = 0,
      .after = {{"in", lf}},
  };
  check_case(c);
}

// A folder whose names can be added but not removed, which the caller may
// write but not list: refused before anything is made there, as a listable one.
TEST(Faults, AppendOnlyFolderNotListable) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a mount, folder flags and another user";
  const Case c{
      .name = "in place, run by a user who may not list the folder",
      .args = {"disk/in", "disk/in"},
      .setup =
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
      .status = 1,
      .err = "disk/in\n",
      .after = {{"disk/in", crlf}},
      .user = nobody,
  };
  check_case(c);
}

// A read that fails once some of the result is written leaves the files as a
// run that failed before any write: a second name emptied, in place the
// original alone and untouched. The input is some windows long. A signal
// there is Changes.SignalDuringTheRun.
TEST(Faults, FailsPartWay) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  std::string text;
  while (text.size() < (std::size_t{1} << 20)) text += "a line of CRLF text\r\n";
  const std::string error = "in: Input/output error\n";
  const Fault read_fails{.kind = "read-part-way", .path = "in"};
  // clang-format off
  const std::vector<Case> cases = {
      {.name = "read fails", .args = {"in", "out"}, .before = {{"in", text}, {"out", old_output}},
       .fault = read_fails,
       .status = 1, .err = error, .after = {{"in", text}, {"out", old_output}}},
      {.name = "read fails, in place", .args = {"in", "in"}, .before = {{"in", text}}, .fault = read_fails,
       .status = 1, .err = error, .after = {{"in", text}}},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
}

}  // namespace
