// Converting in place on Windows when the system's replace fails part way.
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
    int status;
    std::string f;        // f's bytes after
    bool converted_kept;  // the message names the new file, which holds the converted bytes
    bool original_aside;  // and the original, kept under a name of its own
  };
  const std::vector<Row> rows = {
      {nullptr, 0, lf, false, false},
      // Both files kept their names: nothing happened.
      {"untouched", 1, crlf, false, false},
      // The original was moved to the backup name: it goes back.
      {"aside", 1, crlf, false, false},
      // Another file took the name meanwhile: it stays, and both are named.
      {"aside, name taken", 1, another, true, true},
      // The original is gone (a replace given no backup name): the new file takes its place.
      {"removed", 0, lf, false, false},
      {"removed, name taken", 1, another, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault != nullptr ? row.fault : "no fault");
    TempDir dir;
    write_file(dir.path() / "f", crlf);
    if (row.fault != nullptr) {
      setenv("KORVAN_REPLACE_FAULT", row.fault, 1);
    } else {
      unsetenv("KORVAN_REPLACE_FAULT");
    }
    const Result r = run_tool({"f", "f"}, dir.path());
    unsetenv("KORVAN_REPLACE_FAULT");
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(read_file(dir.path() / "f"), row.f);

    std::vector<std::string> expected_files = {"f"};
    if (row.status == 0) {
      EXPECT_EQ(r.err, "");
    } else {
      // f: the system's reason[; the converted file is PATH[; the original is PATH]]
      const std::string converted_is = "; the converted file is ";
      const std::string original_is = "; the original is ";
      if (!r.err.starts_with("f: ") || !r.err.ends_with("\r\n")) {
        ADD_FAILURE() << "no f: message: " << r.err;
        continue;
      }
      std::string text = r.err.substr(3, r.err.size() - 5);
      std::string original;
      if (const auto at = text.find(original_is); at != std::string::npos) {
        original = named_in(dir.path(), text.substr(at + original_is.size()));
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
      EXPECT_EQ(!original.empty(), row.original_aside) << r.err;
      if (!converted.empty()) {
        EXPECT_EQ(read_file(dir.path() / converted), lf) << converted;
        expected_files.push_back(converted);
      }
      if (!original.empty()) {
        EXPECT_EQ(read_file(dir.path() / original), crlf) << original;
        expected_files.push_back(original);
      }
    }
    // Nothing else: no new file or backup left unsaid.
    std::sort(expected_files.begin(), expected_files.end());
    EXPECT_EQ(list_dir(dir.path()), expected_files);
  }
}

}  // namespace
