// Converting in place, and to a second name, on Windows when the system's
// replace fails part way, or refuses.
// Run against korvan_replace_double.exe, whose stand-in for ReplaceFileW
// leaves the files as the system may and fails (tests/windows/replace_double.cpp),
// under wine: KORVAN_BIN, KORVAN_RUNNER and KORVAN_WINDOWS=1, as
// .ci/steps/60-windows.sh runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "../harness.h"

namespace {

using namespace korvan_test;

// What a message names: the file's name when it is in folder (as wine shows
// the Linux root, Z:), or the whole path to show that it is not.
std::string named_in(const std::filesystem::path& folder, const std::string& path) {
  std::string prefix = "Z:" + folder.string() + "/";
  std::replace(prefix.begin(), prefix.end(), '/', '\\');
  return path.starts_with(prefix) ? path.substr(prefix.size()) : path;
}

TEST(WindowsReplace, FailedPartWay) {
  if (!windows_tool() || std::getenv("KORVAN_BIN") == nullptr) {
    GTEST_SKIP() << "needs korvan_replace_double.exe as KORVAN_BIN and KORVAN_WINDOWS=1";
  }
  const std::string another = "another file\n";  // what the stand-in puts at a name it takes
  struct Row {
    const char* fault;  // KORVAN_REPLACE_FAULT: how the replace fails; nullptr, it does not
    bool second_name;   // korvan f out, out holding old_output; else korvan f f
    int status;
    std::string after;    // the bytes of the name replaced, after
    bool converted_kept;  // the message names the new file, which holds the converted bytes
    bool original_aside;  // and the original, kept under a name of its own
  };
  // clang-format off
  const std::vector<Row> rows = {
      {nullptr, false, 0, lf, false, false},
      // Both files kept their names: nothing happened.
      {"untouched", false, 1, crlf, false, false},
      // The original was moved to the backup name: it goes back.
      {"aside", false, 1, crlf, false, false},
      // Another file took the name meanwhile: it stays, and both are named.
      {"aside, name taken", false, 1, another, true, true},
      // The original is gone (a replace given no backup name): the new file takes its place.
      {"removed", false, 0, lf, false, false},
      {"removed, name taken", false, 1, another, true, false},
      // Refused, nothing moved: in place, the original stays.
      {"denied", false, 1, crlf, false, false},
      // A second name keeps its old bytes, or holds the whole result.
      {nullptr, true, 0, lf, false, false},
      {"untouched", true, 1, old_output, false, false},
      {"aside", true, 1, old_output, false, false},
      {"aside, name taken", true, 1, another, true, true},
      {"removed", true, 0, lf, false, false},
      {"removed, name taken", true, 1, another, true, false},
      // Refused, nothing moved: the name is written through instead.
      {"denied", true, 0, lf, false, false},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.fault != nullptr ? row.fault : "no fault") +
                 (row.second_name ? ", f out" : ", in place"));
    const std::string name = row.second_name ? "out" : "f";
    const std::string original = row.second_name ? old_output : crlf;
    TempDir dir;
    write_file(dir.path() / "f", crlf);
    if (row.second_name) write_file(dir.path() / "out", old_output);
    if (row.fault != nullptr) {
      setenv("KORVAN_REPLACE_FAULT", row.fault, 1);
    } else {
      unsetenv("KORVAN_REPLACE_FAULT");
    }
    const Result r = run_tool({"f", name}, dir.path());
    unsetenv("KORVAN_REPLACE_FAULT");
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(read_file(dir.path() / name), row.after);

    std::vector<std::string> expected_files = {"f"};
    if (row.second_name) {
      EXPECT_EQ(read_file(dir.path() / "f"), crlf) << "the input changed";
      expected_files.push_back("out");
    }
    if (row.status == 0) {
      EXPECT_EQ(r.err, "");
    } else {
      // NAME: the system's reason[; the converted file is PATH[; the original is PATH]],
      // the original being "the old output" for a second name.
      const std::string converted_is = "; the converted file is ";
      const std::string original_is =
          row.second_name ? "; the old output is " : "; the original is ";
      if (!r.err.starts_with(name + ": ") || !r.err.ends_with("\r\n")) {
        ADD_FAILURE() << "no " << name << ": message: " << r.err;
        continue;
      }
      std::string text = r.err.substr(name.size() + 2, r.err.size() - name.size() - 4);
      std::string aside;
      if (const auto at = text.find(original_is); at != std::string::npos) {
        aside = named_in(dir.path(), text.substr(at + original_is.size()));
        text.resize(at);
      }
      std::string converted;
      if (const auto at = text.find(converted_is); at != std::string::npos) {
        converted = named_in(dir.path(), text.substr(at + converted_is.size()));
        text.resize(at);
      }
      EXPECT_NE(text, "") << "no reason given";
      EXPECT_EQ(text.find(';'), std::string::npos) << r.err;
      EXPECT_EQ(!converted.empty(), row.converted_kept) << r.err;
      EXPECT_EQ(!aside.empty(), row.original_aside) << r.err;
      if (!converted.empty()) {
        EXPECT_EQ(read_file(dir.path() / converted), lf) << converted;
        expected_files.push_back(converted);
      }
      if (!aside.empty()) {
        EXPECT_EQ(read_file(dir.path() / aside), original) << aside;
        expected_files.push_back(aside);
      }
    }
    // Nothing else: no new file or backup left unsaid.
    std::sort(expected_files.begin(), expected_files.end());
    EXPECT_EQ(list_dir(dir.path()), expected_files);
  }
}

}  // namespace
