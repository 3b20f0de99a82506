// korvan(1)'s DIAGNOSTICS, message by message: for each message a case that makes
// the tool give it, with its exact standard error, status and files
// afterwards. Other tests cover each message more widely; this is the one
// place to look up what gives a message, and to change with the page.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

using namespace korvan_test;
namespace fs = std::filesystem;

namespace {

const std::string usage_text =
    "KORVAN Version 1.010\n"
    "\n"
    "KORVAN -V \n"
    "KORVAN file_name # Produce KORVAN.txt \n"
    "KORVAN file_name new_file\n";

const uid_t nobody = 65534;  // Debian's unprivileged user; its group has the same id

struct Row {
  const char* message;  // the DIAGNOSTICS entry, by its message
  Case c;
  bool root = false;  // the case needs root: a mount, folder flags or another user
};

TEST(Messages, EachRowProvoked) {
  if (windows_tool())
    GTEST_SKIP() << "POSIX files and calls; the tool under test is a Windows build";
  if (!dynamically_linked(KORVAN_DYNAMIC_BIN)) {
    GTEST_SKIP() << "no dynamically linked build of the tool to preload a library into";
  }
  // Over one 256 KiB block, so that the shim's no-memory refuses the tool's blocks.
  const std::string big = crlf_text(20000);
  const std::string big_size = std::to_string(big.size());
  const std::string written = "X" + crlf.substr(1);  // what the shim's overwrite leaves
  Fault no_memory_for_buffer{"no-memory", "in"};
  no_memory_for_buffer.nth_block = 2;
  Fault overwrite{"overwrite", "in"};
  overwrite.no_times = true;  // only the watch can see the write
  const Fault no_flags{"no-flags", "", 0, true};

  // a, a read-only file of the unprivileged user, in a folder open to it.
  const auto read_only_own_file = [](Scene& s) {
    ASSERT_EQ(chmod(s.dir.c_str(), 0777), 0);
    ASSERT_EQ(chown((s.dir / "a").c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod((s.dir / "a").c_str(), 0444), 0);
  };
  // disk/in on a tmpfs whose folder is append-only: the new file can be made
  // there but never removed.
  const auto in_append_only_disk = [](Scene& s) {
    s.disk = std::make_unique<Tmpfs>(s.dir / "disk", "size=1m");
    ASSERT_EQ(s.disk->error(), "");
    write_file(s.dir / "disk/in", crlf);
    const int folder = open((s.dir / "disk").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    int flags = FS_APPEND_FL;
    EXPECT_EQ(ioctl(folder, FS_IOC_SETFLAGS, &flags), 0);
    close(folder);
  };

  Case left_behind{
      "in place, the new file cannot be removed from an append-only folder whose "
      "flags cannot be learned",
      {"in", "in"},
      {},
      in_append_only_disk,
      no_flags,
      1,
      "in: Operation not permitted; new file left behind: .korvan-*\n",
      {{"disk/in", crlf}, {"disk/.korvan-*", lf}},
      "disk"};
  left_behind.picked = ".korvan-";

  // clang-format off
  const std::vector<Row> rows = {
      {"the usage text",
       {"-V alone", {"-V"}, {{"-V", crlf}}, {}, {},
        1, usage_text, {{"-V", crlf}, {"KORVAN.txt", std::nullopt}}}},
      {"the usage text",
       {"three names", {"a", "b", "c"}, {{"a", crlf}}, {}, {},
        1, usage_text, {{"a", crlf}, {"b", std::nullopt}, {"c", std::nullopt}}}},
      {"file_name",
       {"input missing", {"missing", "out"}, {{"out", old_output}}, {}, {},
        1, "missing\n", {{"out", old_output}}}},
      {"p = malloc(size), N bytes",
       {"input empty", {"in", "out"}, {{"in", ""}, {"out", old_output}}, {}, {},
        1, "p = malloc(size)\n0 bytes", {{"in", ""}, {"out", old_output}}}},
      {"buffer = malloc(size), N bytes",
       {"no memory for the second block", {"in", "out"}, {{"in", big}, {"out", old_output}}, {},
        no_memory_for_buffer, 1, "buffer = malloc(size)\n" + big_size + " bytes", {{"in", big}, {"out", old_output}}}},
      {"new_file",
       {"output in a missing folder", {"in", "no/out"}, {{"in", crlf}}, {}, {},
        1, "no/out\n", {{"in", crlf}}}},
      {"new_file",
       {"in place, a file the caller may not write", {"a", "a"}, {{"a", crlf}}, read_only_own_file, {},
        1, "a\n", {{"a", crlf}}, nullptr, nobody},
       true},
      {"file_name: reason",
       {"read fails", {"in", "out"}, {{"in", crlf}, {"out", old_output}}, {}, {"read", "in"},
        1, "in: Input/output error\n", {{"in", crlf}, {"out", old_output}}}},
      {"file_name: reason",
       {"read fails, in place", {"in", "in"}, {{"in", crlf}}, {}, {"read", "in"},
        1, "in: Input/output error\n", {{"in", crlf}}}},
      {"new_file: reason",
       {"write fails", {"in", "/dev/full"}, {{"in", crlf}}, {}, {},
        1, "/dev/full: No space left on device\n", {{"in", crlf}}}},
      {"new_file: reason",
       {"close fails, once every byte was written", {"in", "out"}, {{"in", crlf}}, {}, {"close", ""},
        1, "out: Input/output error\n", {{"in", crlf}}}},
      {"file_name: file changed while being converted",
       {"in place, written while read", {"in", "in"}, {{"in", crlf}}, {}, overwrite,
        1, "in: file changed while being converted\n", {{"in", written}}}},
      {"file_name: file changed while being converted",
       {"second name, written while read", {"in", "out"}, {{"in", crlf}, {"out", old_output}}, {}, overwrite,
        1, "in: file changed while being converted\n", {{"in", written}, {"out", old_output}}}},
      {"...; new file left behind: PATH", left_behind, true},
  };
  // clang-format on
  std::vector<std::string> not_run;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    if (row.root && geteuid() != 0) {
      not_run.push_back(row.c.name);
      continue;
    }
    // A memory checker brings its own malloc, which the shim cannot refuse.
    if (wrapped() && row.c.fault.kind != nullptr && std::string(row.c.fault.kind) == "no-memory") {
      not_run.push_back(row.c.name);
      continue;
    }
    check_case(row.c);
  }
  if (!not_run.empty()) {
    GTEST_SKIP() << "not run here (they need root, or the tool's own malloc): "
                 << testing::PrintToString(not_run);
  }
}

}  // namespace
