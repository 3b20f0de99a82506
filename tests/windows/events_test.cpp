// A console event (Ctrl-C, Ctrl-Break, the console window closed) and a kill
// reaching korvan on Windows mid-run. Run against korvan_event_double.exe
// (KORVAN_EVENT_BIN), whose stand-ins for the write and the replace deliver
// the event, or terminate the process, at a chosen point
// (tests/windows/event_double.cpp), under wine, as .ci/steps/60-windows.sh
// runs it; KORVAN_IGNORING_BIN is ignoring_ctrl_c.exe.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "../harness.h"

namespace {

using namespace korvan_test;

// STATUS_CONTROL_C_EXIT (0xC000013A), as the Linux side sees it under wine:
// the low byte of the Windows exit code.
const int control_c_exit = 0xC000013A & 0xff;

// A Windows path to a Linux file, as wine shows the Linux root: Z:.
std::string windows_path(const char* path) { return std::string("Z:") + path; }

TEST(WindowsEvents, MidRun) {
  const char* double_bin = std::getenv("KORVAN_EVENT_BIN");
  const char* ignoring_bin = std::getenv("KORVAN_IGNORING_BIN");
  if (!windows_tool() || double_bin == nullptr || ignoring_bin == nullptr) {
    GTEST_SKIP() << "needs KORVAN_EVENT_BIN, KORVAN_IGNORING_BIN and KORVAN_WINDOWS=1";
  }
  // Over two windows of 256 KiB, so that the second write comes mid-run.
  const std::string text = crlf_text(100000);
  const std::string converted = without_cr(text);
  struct Row {
    const char* event;  // KORVAN_EVENT
    const char* at;     // KORVAN_EVENT_AT
    bool second_name;   // korvan f out, else korvan f f
    bool linked;        // out has a second hard link, out2, so it is written through
    bool ignoring;      // started with Ctrl-C ignored
    int status;
    std::string f;    // f's bytes after
    std::string out;  // out's bytes after (and out2's), for a second name
    bool left;        // a .korvan-… file with the converted bytes is left beside f
  };
  // clang-format off
  const std::vector<Row> rows = {
      // The new file goes, the original stays.
      {"ctrl-c", "write 2", false, false, false, control_c_exit, text, "", false},
      {"ctrl-break", "write 2", false, false, false, control_c_exit, text, "", false},
      {"close", "write 2", false, false, false, control_c_exit, text, "", false},
      // An event during the replace waits for its end: the converted file is
      // in place, and nothing else is left.
      {"ctrl-c", "replace", false, false, false, control_c_exit, converted, "", false},
      // A second name is replaced as in place: it keeps its old bytes, or
      // holds the whole result.
      {"ctrl-c", "write 2", true, false, false, control_c_exit, text, old_output, false},
      {"ctrl-c", "replace", true, false, false, control_c_exit, text, converted, false},
      // A second name with other links is written through, and emptied, as on Linux.
      {"ctrl-c", "write 2", true, true, false, control_c_exit, text, "", false},
      // Killed while writing: the new file, marked for deletion, goes with the process.
      {"kill", "write 2", false, false, false, 1, text, "", false},
      {"kill", "write 2", true, false, false, 1, text, old_output, false},
      // Killed between the new file's close and the replace: it is left whole.
      {"kill", "replace", false, false, false, 1, text, "", true},
      {"kill", "replace", true, false, false, 1, text, old_output, true},
      // Started with Ctrl-C ignored, the run ignores it.
      {"ctrl-c", "write 2", false, false, true, 0, converted, "", false},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.event) + " at " + row.at + (row.second_name ? ", f out" : "") +
                 (row.linked ? " with another link" : "") +
                 (row.ignoring ? ", Ctrl-C ignored" : ""));
    TempDir dir;
    write_file(dir.path() / "f", text);
    std::vector<std::string> expected = {"f"};
    if (row.second_name) {
      write_file(dir.path() / "out", old_output);
      expected.emplace_back("out");
    }
    if (row.linked) {
      std::filesystem::create_hard_link(dir.path() / "out", dir.path() / "out2");
      expected.emplace_back("out2");
    }
    Env env;
    env.set("KORVAN_EVENT", row.event);
    env.set("KORVAN_EVENT_AT", row.at);
    std::vector<std::string> args = {"f", row.second_name ? "out" : "f"};
    if (row.ignoring) {
      env.set("KORVAN_BIN", ignoring_bin);
      args.insert(args.begin(), windows_path(double_bin));
    } else {
      env.set("KORVAN_BIN", double_bin);
    }
    const Result r = run_tool(args, dir.path());
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(dir.path() / "f") == row.f) << "f is not as expected";
    if (row.second_name) {
      EXPECT_TRUE(read_file(dir.path() / "out") == row.out) << "out is not as expected";
    }
    if (row.linked) {
      EXPECT_TRUE(read_file(dir.path() / "out2") == row.out) << "out2 is not as expected";
    }
    const std::vector<std::string> names = list_dir(dir.path());
    if (row.left && !names.empty() && names[0].starts_with(".korvan-")) {
      EXPECT_TRUE(read_file(dir.path() / names[0]) == converted) << names[0];
      expected.insert(expected.begin(), names[0]);
    }
    EXPECT_EQ(names, expected);
  }
}

}  // namespace
