// The conversion run, end to end, as it goes on every system the tool is built
// for (the Windows build under wine included): the bytes a run makes, how it
// takes names, and the message, status and files of an everyday failure.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>

#include "harness.h"

using namespace korvan_test;
namespace fs = std::filesystem;

namespace {

// Numbered lines ending in eol, cut to size bytes.
std::string lines_of(size_t size, const std::string& eol) {
  std::string s;
  for (size_t i = 0; s.size() < size; ++i) s += "line " + std::to_string(i) + eol;
  s.resize(size);
  return s;
}

// size bytes of CRLF lines of 0 to 99 bytes, with a CR on each side of every
// MiB mark and an LF after: the tool reads, filters and writes its input a
// window of 256 KiB at a time, so each mark is where one window ends and the
// next begins, and no such edge may change the result.
std::string text_across_windows(std::size_t size) {
  std::string text;
  text.reserve(size + 128);
  std::uint32_t x = 1;
  while (text.size() < size) {
    x = x * 1664525 + 1013904223;
    text.append(x >> 25, static_cast<char>('a' + (x >> 8) % 26));
    text += "\r\n";
  }
  text.resize(size);
  for (std::size_t mark = std::size_t{1} << 20; mark + 1 < size; mark += std::size_t{1} << 20) {
    text[mark - 1] = '\r';
    text[mark] = '\r';
    text[mark + 1] = '\n';
  }
  return text;
}

// Where a and b first differ; npos when they are equal.
std::size_t first_difference(const std::string& a, const std::string& b) {
  const auto at = std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first;
  if (at == a.end() && a.size() == b.size()) return std::string::npos;
  return static_cast<std::size_t>(at - a.begin());
}

// Inputs of many windows, the last one whole or not, to a second file and in place.
TEST(Convert, ManyChunks) {
  struct Row {
    const char* name;
    std::size_t size;
    std::vector<std::string> args;
  };
  const std::vector<Row> rows = {
      {"the last window short", (std::size_t{6} << 20) + 7, {"in", "out"}},
      {"whole windows only", std::size_t{6} << 20, {"in", "out"}},
      {"in place", (std::size_t{6} << 20) + 7, {"in", "in"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string text = text_across_windows(row.size);
    const std::string expected = without_cr(text);
    write_file(dir.path() / "in", text);
    const Result r = run_tool(row.args, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::optional<std::string> out = read_file(dir.path() / row.args[1]);
    ASSERT_TRUE(out.has_value());
    // Where they differ, not the whole input.
    EXPECT_EQ(first_difference(*out, expected), std::string::npos)
        << "output of " << out->size() << " bytes, " << expected.size() << " expected";
  }
}

TEST(Convert, Bytes) {
  const std::string binary_in("\x00\r\x1a\r\n\x80\xff\r", 8);
  const std::string binary_out("\x00\x1a\n\x80\xff", 5);
  // The filter may store up to 64 bytes past what it keeps, into the output
  // block's slack: inputs that keep all or nearly all of sizes off a multiple of 64.
  const std::string no_cr = lines_of(5000, "\n");
  const std::string one_cr = lines_of(2500, "\n") + "\r" + lines_of(70000, "\n");
  // Whole windows of 256 KiB, then a last one 4097 bytes short of a window:
  // CRs as the first and last bytes show both ends of the run.
  const auto mib_less_4097 = [](size_t mib) {
    return "\r" + lines_of((mib << 20) - 4097 - 2, "\r\n") + "\r";
  };
  const std::string mib_4 = mib_less_4097(4);
  const std::string mib_2 = mib_less_4097(2);
  // Plain CR LF text to a second file is CommandLine.Forms' "two names".
  // clang-format off
  const std::vector<Case> cases = {
      {.name = "lone cr joins lines", .args = {"in", "out"}, .before = {{"in", "a\rb"}},
       .status = 0, .after = {{"out", "ab"}, {"in", "a\rb"}}},
      {.name = "cr cr lf", .args = {"in", "out"}, .before = {{"in", "a\r\r\nb"}},
       .status = 0, .after = {{"out", "a\nb"}, {"in", "a\r\r\nb"}}},
      {.name = "only cr gives an empty file", .args = {"in", "out"}, .before = {{"in", "\r\r\r"}},
       .status = 0, .after = {{"out", ""}, {"in", "\r\r\r"}}},
      {.name = "no cr is a copy", .args = {"in", "out"}, .before = {{"in", "plain\nlines\n"}},
       .status = 0, .after = {{"out", "plain\nlines\n"}, {"in", "plain\nlines\n"}}},
      {.name = "0x1a and what follows", .args = {"in", "out"}, .before = {{"in", "a\r\n\x1a\r\nb"}},
       .status = 0, .after = {{"out", "a\n\x1a\nb"}, {"in", "a\r\n\x1a\r\nb"}}},
      {.name = "nul and high bytes", .args = {"in", "out"}, .before = {{"in", binary_in}},
       .status = 0, .after = {{"out", binary_out}, {"in", binary_in}}},
      {.name = "existing output replaced, not appended", .args = {"in", "out"},
       .before = {{"in", crlf}, {"out", old_output}},
       .status = 0, .after = {{"out", lf}, {"in", crlf}}},
      {.name = "no cr, 5000 bytes", .args = {"in", "out"}, .before = {{"in", no_cr}},
       .status = 0, .after = {{"out", no_cr}, {"in", no_cr}}},
      {.name = "one cr in 72501 bytes", .args = {"in", "out"}, .before = {{"in", one_cr}},
       .status = 0, .after = {{"out", without_cr(one_cr)}, {"in", one_cr}}},
      {.name = "4 MiB less 4097 bytes", .args = {"in", "out"}, .before = {{"in", mib_4}},
       .status = 0, .after = {{"out", without_cr(mib_4)}, {"in", mib_4}}},
      {.name = "4 MiB less 4097 bytes, in place", .args = {"in", "in"}, .before = {{"in", mib_4}},
       .status = 0, .after = {{"in", without_cr(mib_4)}}},
      {.name = "2 MiB less 4097 bytes", .args = {"in", "out"}, .before = {{"in", mib_2}},
       .status = 0, .after = {{"out", without_cr(mib_2)}, {"in", mib_2}}},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
}

// A name that leads to no file, or to no folder, is reported by that name
// alone, and an empty input by the message of a size the tool cannot take; the
// files there stay as they were. A full disk is a row of Faults.Outputs
// (/dev/full) and Faults.FullDisk.
TEST(Convert, Failures) {
  // clang-format off
  const std::vector<Case> cases = {
      {.name = "missing input", .args = {"missing.txt", "out"}, .before = {{"out", old_output}},
       .status = 1, .err = "missing.txt\n", .after = {{"out", old_output}}},
      {.name = "missing input, default output", .args = {"missing.txt"},
       .status = 1, .err = "missing.txt\n", .after = {{"KORVAN.txt", std::nullopt}}},
      {.name = "empty input", .args = {"in", "out"}, .before = {{"in", ""}, {"out", old_output}},
       .status = 1, .err = "p = malloc(size)\n0 bytes", .after = {{"out", old_output}, {"in", ""}}},
      {.name = "empty input, no output", .args = {"in", "out"}, .before = {{"in", ""}},
       .status = 1, .err = "p = malloc(size)\n0 bytes", .after = {{"out", std::nullopt}, {"in", ""}}},
      {.name = "output in a missing folder", .args = {"in", "nowhere/out"}, .before = {{"in", crlf}},
       .status = 1, .err = "nowhere/out\n", .after = {{"in", crlf}}},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
}

// A folder named as the input or as the output is refused, and stays a folder.
TEST(Convert, Directories) {
  const auto make_sub = [](Scene& s) { fs::create_directory(s.dir / "sub"); };
  const auto sub_stays = [](const fs::path& dir) { EXPECT_TRUE(fs::is_directory(dir / "sub")); };
  // clang-format off
  const std::vector<Case> cases = {
      {.name = "input is a folder", .args = {"sub", "out"}, .setup = make_sub,
       .status = 1, .err = "sub\n", .after = {{"out", std::nullopt}}, .check = sub_stays},
      {.name = "output is a folder", .args = {"in", "sub"}, .before = {{"in", crlf}}, .setup = make_sub,
       .status = 1, .err = "sub\n", .after = {{"in", crlf}}, .check = sub_stays},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
}

// Set-up: the file at name (relative to the test folder) gets mode 0640, which
// a conversion in place must keep.
std::function<void(Scene&)> mode_0640(const std::string& name) {
  return [name](Scene& s) { ASSERT_EQ(chmod((s.dir / name).c_str(), 0640), 0) << name; };
}

// Check: the file at name still has mode 0640. Windows keeps no permission
// bits beyond read-only.
std::function<void(const fs::path&)> kept_0640(const std::string& name) {
  return [name](const fs::path& dir) {
    if (windows_tool()) return;
    struct stat st {};
    ASSERT_EQ(stat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
  };
}

// Each way of naming the input file again as the output converts it in place:
// the file keeps its permission bits, and no temporary file is left behind.
// The same name is a row of Convert.InPlaceAnySpelling; a symlink, as input or
// as output, is a row of Faults.Outputs.
TEST(Convert, SameFileInPlace) {
  // With a hard link as the output, that name receives the result and the
  // other names keep the original: a.txt, and a symlink to it where the system
  // has them (wine follows a Linux symlink as if it were the file).
  const auto hard_link = [](Scene& s) {
    mode_0640("w/a.txt")(s);
    fs::create_hard_link(s.dir / "w/a.txt", s.dir / "w/hard");
    if (!windows_tool()) fs::create_symlink("a.txt", s.dir / "w/sym");
  };
  std::map<std::string, Expect> hard_link_after = {{"w/a.txt", crlf}, {"w/hard", lf}};
  if (!windows_tool()) hard_link_after["w/sym"] = crlf;
  // clang-format off
  std::vector<Case> cases = {
      {.name = "dot slash", .args = {"a.txt", "./a.txt"}, .before = {{"w/a.txt", crlf}},
       .setup = mode_0640("w/a.txt"),
       .status = 0, .after = {{"w/a.txt", lf}}, .cwd = "w", .check = kept_0640("w/a.txt")},
      {.name = "through the folder", .args = {"a.txt", "../w/a.txt"}, .before = {{"w/a.txt", crlf}},
       .setup = mode_0640("w/a.txt"),
       .status = 0, .after = {{"w/a.txt", lf}}, .cwd = "w", .check = kept_0640("w/a.txt")},
      {.name = "hard link as output", .args = {"a.txt", "hard"}, .before = {{"w/a.txt", crlf}},
       .setup = hard_link,
       .status = 0, .after = hard_link_after, .cwd = "w", .check = kept_0640("w/hard")},
      {.name = "default output is the input", .args = {"KORVAN.txt"}, .before = {{"w/KORVAN.txt", crlf}},
       .setup = mode_0640("w/KORVAN.txt"),
       .status = 0, .after = {{"w/KORVAN.txt", lf}}, .cwd = "w", .check = kept_0640("w/KORVAN.txt")},
  };
  // Windows names: backslashes, and letter case does not count.
  if (windows_tool()) {
    cases.insert(cases.end(), {
      {.name = "backslash", .args = {"a.txt", ".\\a.txt"}, .before = {{"w/a.txt", crlf}},
       .setup = mode_0640("w/a.txt"),
       .status = 0, .after = {{"w/a.txt", lf}}, .cwd = "w", .check = kept_0640("w/a.txt")},
      {.name = "other letter case", .args = {"a.txt", "A.TXT"}, .before = {{"w/a.txt", crlf}},
       .setup = mode_0640("w/a.txt"),
       .status = 0, .after = {{"w/a.txt", lf}}, .cwd = "w", .check = kept_0640("w/a.txt")},
    });
  }
  // clang-format on
  for (const auto& c : cases) check_case(c);
}

// Names in any script reach the file system whole, and a message prints them
// whole, as UTF-8: Japanese, an emoji (beyond 16 bits in UTF-16) and Greek.
TEST(Convert, NamesInAnyScript) {
  std::vector<Case> cases;
  for (const std::string name : {"日本語.txt", "😀.txt", "Ελληνικά.txt"}) {
    const std::string out = "出力-" + name;
    // clang-format off
    cases.insert(cases.end(), {
      {.name = name + " to a second file", .args = {name, out}, .before = {{name, crlf}},
       .status = 0, .after = {{out, lf}, {name, crlf}}},
      {.name = name + " in place", .args = {name, name}, .before = {{name, crlf}},
       .status = 0, .after = {{name, lf}}},
      {.name = name + " missing, named in the message", .args = {"missing-" + name, out},
       .status = 1, .err = "missing-" + name + "\n", .after = {{out, std::nullopt}}},
      {.name = name + " output in a missing folder, named in the message", .args = {name, "nowhere/" + out},
       .before = {{name, crlf}},
       .status = 1, .err = "nowhere/" + out + "\n", .after = {{name, crlf}}},
    });
    // clang-format on
  }
  for (const auto& c : cases) check_case(c);
}

// Names of any shape are taken as given: with spaces, with a leading dash (no
// option but -V alone, CommandLine.Forms), a lone dash (a file, not standard
// input), and the empty name, which leads to no file. Names that are not UTF-8
// are rows of Faults.Inputs: only POSIX names are bytes.
TEST(Convert, NamesOfAnyShape) {
  // clang-format off
  const std::vector<Case> cases = {
      {.name = "empty input name", .args = {"", "out"},
       .status = 1, .err = "\n"},
      {.name = "empty output name", .args = {"in", ""}, .before = {{"in", crlf}},
       .status = 1, .err = "\n", .after = {{"in", crlf}}},
      {.name = "names with spaces", .args = {"my notes.txt", " out .txt"},
       .before = {{"my notes.txt", crlf}},
       .status = 0, .after = {{"my notes.txt", crlf}, {" out .txt", lf}}},
      {.name = "missing name with spaces", .args = {"no such file.txt"},
       .status = 1, .err = "no such file.txt\n"},
      {.name = "leading dash is a name, not an option", .args = {"-in.txt", "--out"},
       .before = {{"-in.txt", crlf}},
       .status = 0, .after = {{"-in.txt", crlf}, {"--out", lf}}},
      {.name = "a lone dash is a file, not standard input", .args = {"-"}, .before = {{"-", crlf}},
       .status = 0, .after = {{"-", crlf}, {"KORVAN.txt", lf}}},
      {.name = "missing name with a leading dash", .args = {"--help"},
       .status = 1, .err = "--help\n"},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
}

// Under wine, drive Z: is the Linux root: the Windows spelling of a full path.
std::string windows_path(const fs::path& path) {
  std::string name = "Z:" + path.string();
  std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}

// The 8.3 short name Windows gives name in folder, as `dir /x` shows it, run
// by the tool's runner; "" when it shows none.
std::string short_name(const fs::path& folder, const std::string& name) {
  const char* runner = std::getenv("KORVAN_RUNNER");
  const std::string command =
      "cd '" + folder.string() + "' && " + (runner != nullptr ? runner : "") + " cmd /c dir /x";
  FILE* listing = popen(command.c_str(), "r");
  if (listing == nullptr) return "";
  std::string found;
  char line[1024];
  while (std::fgets(line, sizeof line, listing) != nullptr) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.size() >= 2 && w.back() == name && w[w.size() - 2].find('~') != std::string::npos) {
      found = w[w.size() - 2];
    }
  }
  pclose(listing);
  return found;
}

// However the output names the input file, the file is converted in place,
// keeps its permission bits, and is never emptied first, nor left with a stray
// new file beside it: in a folder with a short path, and in one whose path is
// over 260 characters, past the limit of Windows' classic paths.
TEST(Convert, InPlaceAnySpelling) {
  std::string deep;
  while (deep.size() < 300) deep += std::string(50, 'd') + "/";
  // Not an 8.3 name, so that Windows gives it a short one.
  const std::string file = "longer-name.txt";
  std::string short_file;
  if (windows_tool()) {
    TempDir scratch;
    write_file(scratch.path() / file, crlf);
    short_file = short_name(scratch.path(), file);
    EXPECT_NE(short_file, "") << "no 8.3 name for " << file;
  }
  for (const std::string folder : {"w/", deep.c_str()}) {
    TempDir top;
    const fs::path full = top.path() / folder;
    fs::create_directories(full);
    std::vector<std::pair<std::string, std::string>> spellings = {
        {"same name", folder + file},
        {"full path", windows_tool() ? windows_path(full / file) : (full / file).string()},
    };
    if (windows_tool()) {
      std::string upper = folder + file;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      spellings.emplace_back("other letter case", upper);
      spellings.emplace_back("\\\\?\\ full path", "\\\\?\\" + windows_path(full / file));
      spellings.emplace_back("8.3 short name", folder + short_file);
    }
    for (const auto& [spelling, out] : spellings) {
      SCOPED_TRACE(spelling + ": " + out);
      write_file(full / file, crlf);
      ASSERT_EQ(chmod((full / file).c_str(), 0640), 0);
      const Result r = run_tool({folder + file, out}, top.path());
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(read_file(full / file), lf);
      EXPECT_EQ(list_dir(full), std::vector<std::string>{file});
      kept_0640(folder + file)(top.path());
    }
  }
}

}  // namespace
