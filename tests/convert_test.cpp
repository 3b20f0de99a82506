// The conversion run, end to end, as it goes on every system the tool is built
// for (the Windows build under wine included): the bytes a run makes, how it
// takes names, and the message, status and files of an everyday failure.
// What needs POSIX to set up or to see is in faults_test.cpp, as Faults.*
// (failing system calls, resource limits, links, FIFOs and devices, owners and
// permissions, mounts), and changes_test.cpp, as Changes.* (races, writes
// during the run, signals).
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
// MiB mark and an LF after: the tool reads and filters large inputs a chunk at
// a time, in chunks of whole MiB, and no mark may change the result.
std::string text_across_chunks(std::size_t size) {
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

// Inputs of many chunks, the last one whole or not, to a second file and in place.
TEST(Convert, ManyChunks) {
  struct Row {
    const char* name;
    std::size_t size;
    std::vector<std::string> args;
  };
  const std::vector<Row> rows = {
      {"the last chunk short", (std::size_t{6} << 20) + 7, {"in", "out"}},
      {"whole chunks only", std::size_t{6} << 20, {"in", "out"}},
      {"in place", (std::size_t{6} << 20) + 7, {"in", "in"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string text = text_across_chunks(row.size);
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
  // Blocks of 1 MiB and more are made of whole 2 MiB pages. Sizes just short of
  // a whole page leave a block rounded the wrong way nearly 2 MiB short, past
  // what the allocator maps; CRs as the first and last bytes show both ends.
  const auto pages_less_4097 = [](size_t pages) {
    return "\r" + lines_of((pages << 21) - 4097 - 2, "\r\n") + "\r";
  };
  const std::string mib_4 = pages_less_4097(2);
  const std::string mib_2 = pages_less_4097(1);
  // Plain CR LF text to a second file is CommandLine.Forms' "two names".
  // clang-format off
  const std::vector<Case> cases = {
      {"lone cr joins lines", {"in", "out"}, {{"in", "a\rb"}}, {}, {},
       0, "", {{"out", "ab"}, {"in", "a\rb"}}},
      {"cr cr lf", {"in", "out"}, {{"in", "a\r\r\nb"}}, {}, {},
       0, "", {{"out", "a\nb"}, {"in", "a\r\r\nb"}}},
      {"only cr gives an empty file", {"in", "out"}, {{"in", "\r\r\r"}}, {}, {},
       0, "", {{"out", ""}, {"in", "\r\r\r"}}},
      {"no cr is a copy", {"in", "out"}, {{"in", "plain\nlines\n"}}, {}, {},
       0, "", {{"out", "plain\nlines\n"}, {"in", "plain\nlines\n"}}},
      {"0x1a and what follows", {"in", "out"}, {{"in", "a\r\n\x1a\r\nb"}}, {}, {},
       0, "", {{"out", "a\n\x1a\nb"}, {"in", "a\r\n\x1a\r\nb"}}},
      {"nul and high bytes", {"in", "out"}, {{"in", binary_in}}, {}, {},
       0, "", {{"out", binary_out}, {"in", binary_in}}},
      {"existing output replaced, not appended", {"in", "out"}, {{"in", crlf}, {"out", old_output}}, {}, {},
       0, "", {{"out", lf}, {"in", crlf}}},
      {"no cr, 5000 bytes", {"in", "out"}, {{"in", no_cr}}, {}, {},
       0, "", {{"out", no_cr}, {"in", no_cr}}},
      {"one cr in 72501 bytes", {"in", "out"}, {{"in", one_cr}}, {}, {},
       0, "", {{"out", without_cr(one_cr)}, {"in", one_cr}}},
      {"4 MiB less 4097 bytes", {"in", "out"}, {{"in", mib_4}}, {}, {},
       0, "", {{"out", without_cr(mib_4)}, {"in", mib_4}}},
      {"4 MiB less 4097 bytes, in place", {"in", "in"}, {{"in", mib_4}}, {}, {},
       0, "", {{"in", without_cr(mib_4)}}},
      {"2 MiB less 4097 bytes", {"in", "out"}, {{"in", mib_2}}, {}, {},
       0, "", {{"out", without_cr(mib_2)}, {"in", mib_2}}},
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
      {"missing input", {"missing.txt", "out"}, {{"out", old_output}}, {}, {},
       1, "missing.txt\n", {{"out", old_output}}},
      {"missing input, default output", {"missing.txt"}, {}, {}, {},
       1, "missing.txt\n", {{"KORVAN.txt", std::nullopt}}},
      {"empty input", {"in", "out"}, {{"in", ""}, {"out", old_output}}, {}, {},
       1, "p = malloc(size)\n0 bytes", {{"out", old_output}, {"in", ""}}},
      {"empty input, no output", {"in", "out"}, {{"in", ""}}, {}, {},
       1, "p = malloc(size)\n0 bytes", {{"out", std::nullopt}, {"in", ""}}},
      {"output in a missing folder", {"in", "nowhere/out"}, {{"in", crlf}}, {}, {},
       1, "nowhere/out\n", {{"in", crlf}}},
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
      {"input is a folder", {"sub", "out"}, {}, make_sub, {},
       1, "sub\n", {{"out", std::nullopt}}, nullptr, 0, sub_stays},
      {"output is a folder", {"in", "sub"}, {{"in", crlf}}, make_sub, {},
       1, "sub\n", {{"in", crlf}}, nullptr, 0, sub_stays},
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
      {"dot slash", {"a.txt", "./a.txt"}, {{"w/a.txt", crlf}}, mode_0640("w/a.txt"), {},
       0, "", {{"w/a.txt", lf}}, "w", 0, kept_0640("w/a.txt")},
      {"through the folder", {"a.txt", "../w/a.txt"}, {{"w/a.txt", crlf}}, mode_0640("w/a.txt"), {},
       0, "", {{"w/a.txt", lf}}, "w", 0, kept_0640("w/a.txt")},
      {"hard link as output", {"a.txt", "hard"}, {{"w/a.txt", crlf}}, hard_link, {},
       0, "", hard_link_after, "w", 0, kept_0640("w/hard")},
      {"default output is the input", {"KORVAN.txt"}, {{"w/KORVAN.txt", crlf}}, mode_0640("w/KORVAN.txt"), {},
       0, "", {{"w/KORVAN.txt", lf}}, "w", 0, kept_0640("w/KORVAN.txt")},
  };
  // Windows names: backslashes, and letter case does not count.
  if (windows_tool()) {
    cases.insert(cases.end(), {
      {"backslash", {"a.txt", ".\\a.txt"}, {{"w/a.txt", crlf}}, mode_0640("w/a.txt"), {},
       0, "", {{"w/a.txt", lf}}, "w", 0, kept_0640("w/a.txt")},
      {"other letter case", {"a.txt", "A.TXT"}, {{"w/a.txt", crlf}}, mode_0640("w/a.txt"), {},
       0, "", {{"w/a.txt", lf}}, "w", 0, kept_0640("w/a.txt")},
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
      {name + " to a second file", {name, out}, {{name, crlf}}, {}, {},
       0, "", {{out, lf}, {name, crlf}}},
      {name + " in place", {name, name}, {{name, crlf}}, {}, {},
       0, "", {{name, lf}}},
      {name + " missing, named in the message", {"missing-" + name, out}, {}, {}, {},
       1, "missing-" + name + "\n", {{out, std::nullopt}}},
      {name + " output in a missing folder, named in the message", {name, "nowhere/" + out},
       {{name, crlf}}, {}, {}, 1, "nowhere/" + out + "\n", {{name, crlf}}},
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
      {"empty input name", {"", "out"}, {}, {}, {}, 1, "\n", {}},
      {"empty output name", {"in", ""}, {{"in", crlf}}, {}, {}, 1, "\n", {{"in", crlf}}},
      {"names with spaces", {"my notes.txt", " out .txt"}, {{"my notes.txt", crlf}}, {}, {},
       0, "", {{"my notes.txt", crlf}, {" out .txt", lf}}},
      {"missing name with spaces", {"no such file.txt"}, {}, {}, {}, 1, "no such file.txt\n", {}},
      {"leading dash is a name, not an option", {"-in.txt", "--out"}, {{"-in.txt", crlf}}, {}, {},
       0, "", {{"-in.txt", crlf}, {"--out", lf}}},
      {"a lone dash is a file, not standard input", {"-"}, {{"-", crlf}}, {}, {},
       0, "", {{"-", crlf}, {"KORVAN.txt", lf}}},
      {"missing name with a leading dash", {"--help"}, {}, {}, {}, 1, "--help\n", {}},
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
