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
    bool ignoring;      // started with Ctrl-C ignored
    int status;
    std::string f;    // f's bytes after
    std::string out;  // out's bytes after, for a second name
    bool left;        // a .korvan-… file with the converted bytes is left beside f
  };
  const std::vector<Row> rows = {
      // The new file goes, the original stays.
      {"ctrl-c", "write 2", false, false, control_c_exit, text, "", false},
      {"ctrl-break", "write 2", false, false, control_c_exit, text, "", false},
      {"close", "write 2", false, false, control_c_exit, text, "", false},
      // An event during the replace waits for its end: the converted file is
      // in place, and nothing else is left.
      {"ctrl-c", "replace", false, false, control_c_exit, converted, "", false},
      // A second name written through is emptied, as on Linux.
      {"ctrl-c", "write 2", true, false, control_c_exit, text, "", false},
      // Killed while writing: the new file, marked for deletion, goes with the process.
      {"kill", "write 2", false, false, 1, text, "", false},
      // Killed between the new file's close and the replace: it is left whole.
      {"kill", "replace", false, false, 1, text, "", true},
      // Started with Ctrl-C ignored, the run ignores it.
      {"ctrl-c", "write 2", false, true, 0, converted, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.event) + " at " + row.at + (row.second_name ? ", f out" : "") +
                 (row.ignoring ? ", Ctrl-C ignored" : ""));
    TempDir dir;
    write_file(dir.path() / "f", text);
    if (row.second_name) write_file(dir.path() / "out", old_output);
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
    std::vector<std::string> expected = {"f"};
    if (row.second_name) {
      EXPECT_TRUE(read_file(dir.path() / "out") == row.out) << "out is not as expected";
      expected.emplace_back("out");
    }
    const std::vector<std::string> names = list_dir(dir.path());
    if (row.left && names.size() == 2 && names[0].starts_with(".korvan-")) {
      EXPECT_TRUE(read_file(dir.path() / names[0]) == converted) << names[0];
      expected.insert(expected.begin(), names[0]);
    }
    EXPECT_EQ(names, expected);
  }
}

}  // namespace
