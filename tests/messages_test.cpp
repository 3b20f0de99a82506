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
  const Fault no_memory_for_buffer{.kind = "no-memory", .path = "in", .nth_block = 2};
  // Only the watch can see the write.
  const Fault overwrite{.kind = "overwrite", .path = "in", .no_times = true};
  const Fault no_flags{.kind = "no-flags", .path = "", .no_tmpfile = true};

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

  const Case left_behind{
      .name =
          "in place, the new file cannot be removed from an append-only folder whose "
          "flags cannot be learned",
      .args = {"in", "in"},
      .setup = in_append_only_disk,
      .fault = no_flags,
      .status = 1,
      .err = "in: Operation not permitted; new file left behind: .korvan-*\n",
      .after = {{"disk/in", crlf}, {"disk/.korvan-*", lf}},
      .cwd = "disk",
      .picked = ".korvan-",
  };

  // clang-format off
  const std::vector<Row> rows = {
      {.message = "the usage text",
       .c = {.name = "-V alone", .args = {"-V"}, .before = {{"-V", crlf}},
             .status = 1, .err = usage_text, .after = {{"-V", crlf}, {"KORVAN.txt", std::nullopt}}}},
      {.message = "the usage text",
       .c = {.name = "three names", .args = {"a", "b", "c"}, .before = {{"a", crlf}},
             .status = 1, .err = usage_text,
             .after = {{"a", crlf}, {"b", std::nullopt}, {"c", std::nullopt}}}},
      {.message = "file_name",
       .c = {.name = "input missing", .args = {"missing", "out"}, .before = {{"out", old_output}},
             .status = 1, .err = "missing\n", .after = {{"out", old_output}}}},
      {.message = "p = malloc(size), N bytes",
       .c = {.name = "input empty", .args = {"in", "out"}, .before = {{"in", ""}, {"out", old_output}},
             .status = 1, .err = "p = malloc(size)\n0 bytes", .after = {{"in", ""}, {"out", old_output}}}},
      {.message = "buffer = malloc(size), N bytes",
       .c = {.name = "no memory for the second block", .args = {"in", "out"},
             .before = {{"in", big}, {"out", old_output}}, .fault = no_memory_for_buffer,
             .status = 1, .err = "buffer = malloc(size)\n" + big_size + " bytes",
             .after = {{"in", big}, {"out", old_output}}}},
      {.message = "new_file",
       .c = {.name = "output in a missing folder", .args = {"in", "no/out"}, .before = {{"in", crlf}},
             .status = 1, .err = "no/out\n", .after = {{"in", crlf}}}},
      {.message = "new_file",
       .c = {.name = "in place, a file the caller may not write", .args = {"a", "a"},
             .before = {{"a", crlf}}, .setup = read_only_own_file,
             .status = 1, .err = "a\n", .after = {{"a", crlf}}, .user = nobody},
       .root = true},
      {.message = "file_name: reason",
       .c = {.name = "read fails", .args = {"in", "out"}, .before = {{"in", crlf}, {"out", old_output}},
             .fault = {.kind = "read", .path = "in"},
             .status = 1, .err = "in: Input/output error\n", .after = {{"in", crlf}, {"out", old_output}}}},
      {.message = "file_name: reason",
       .c = {.name = "read fails, in place", .args = {"in", "in"}, .before = {{"in", crlf}},
             .fault = {.kind = "read", .path = "in"},
             .status = 1, .err = "in: Input/output error\n", .after = {{"in", crlf}}}},
      {.message = "new_file: reason",
       .c = {.name = "write fails", .args = {"in", "/dev/full"}, .before = {{"in", crlf}},
             .status = 1, .err = "/dev/full: No space left on device\n", .after = {{"in", crlf}}}},
      {.message = "new_file: reason",
       .c = {.name = "close fails, once every byte was written", .args = {"in", "out"},
             .before = {{"in", crlf}}, .fault = {.kind = "close", .path = ""},
             .status = 1, .err = "out: Input/output error\n", .after = {{"in", crlf}}}},
      {.message = "file_name: file changed while being converted",
       .c = {.name = "in place, written while read", .args = {"in", "in"}, .before = {{"in", crlf}},
             .fault = overwrite,
             .status = 1, .err = "in: file changed while being converted\n", .after = {{"in", written}}}},
      {.message = "file_name: file changed while being converted",
       .c = {.name = "second name, written while read", .args = {"in", "out"},
             .before = {{"in", crlf}, {"out", old_output}}, .fault = overwrite,
             .status = 1, .err = "in: file changed while being converted\n",
             .after = {{"in", written}, {"out", old_output}}}},
      {.message = "...; new file left behind: PATH",
       .c = left_behind,
       .root = true},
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
