// korvan-in-place's own command line and what it leaves alone: files that are
// no one-byte text (left byte for byte as they are and said, or converted with
// --force), --check's list and statuses, each option, and each message with
// its reason.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

using namespace korvan_test;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

const char* const windows_skip = "POSIX files and calls; the tool under test is a Windows build";

const uid_t nobody = 65534;  // Debian's unprivileged user; its group has the same id

const std::string usage = "usage: korvan-in-place [-f] [-q] [--check] [--] FILE...\n";

// A message of korvan-in-place: its name, the file's, and why.
std::string said(const std::string& name, const std::string& reason) {
  return "korvan-in-place: " + name + ": " + reason + "\n";
}

std::string unknown(const std::string& option) {
  return "korvan-in-place: unknown option '" + option +
         "'\nTry 'korvan-in-place --help' for more information.\n";
}

const char* const nul = "binary (NUL byte)";
const char* const utf16 = "UTF-16 (byte-order mark)";
const char* const utf32 = "UTF-32 (byte-order mark)";

std::string left(const std::string& name, const char* why) {
  return said(name, std::string(why) + ", left as it is");
}

// The tool reads a file a window at a time, and decides from each.
const std::size_t window = std::size_t{256} << 10;

// At least size bytes of lines ended by LF alone.
std::string lf_lines(std::size_t size) {
  std::string text;
  while (text.size() < size) text += "a line of text without a carriage return\n";
  return text;
}

// text in UTF-16 or UTF-32, each character of it ASCII, in either byte order.
std::string wide(const std::string& text, std::size_t width, bool big_endian) {
  std::string out;
  for (const char c : text) {
    std::string unit(width, '\0');
    unit[big_endian ? width - 1 : 0] = c;
    out += unit;
  }
  return out;
}

// An x86-64 ELF header: NUL bytes all over, and a 0x0D in its entry address,
// as machine code and addresses hold them.
std::string elf_header() {
  Elf64_Ehdr h{};
  std::memcpy(h.e_ident, ELFMAG, SELFMAG);
  h.e_ident[EI_CLASS] = ELFCLASS64;
  h.e_ident[EI_DATA] = ELFDATA2LSB;
  h.e_ident[EI_VERSION] = EV_CURRENT;
  h.e_type = ET_EXEC;
  h.e_machine = EM_X86_64;
  h.e_version = EV_CURRENT;
  h.e_entry = 0x40100d;
  h.e_phoff = sizeof h;
  h.e_ehsize = sizeof h;
  h.e_phentsize = sizeof(Elf64_Phdr);
  h.e_phnum = 1;
  return {reinterpret_cast<const char*>(&h), sizeof h};
}

// The start of a PNG file: its signature, which holds CR LF, and its first
// chunks, whose lengths hold NUL bytes.
const std::string png = "\x89PNG\r\n\x1a\n"s + "\0\0\0\rIHDR\0\0\0\x10\0\0\0\x10\x08\x06\0\0\0"s +
                        "\x1f\xf3\xff\x61"s + "\0\0\0\0IEND\xae\x42\x60\x82"s;

// The header of an SQLite database, and a schema row in CRLF text.
const std::string sqlite = "SQLite format 3\0"s + "\x10\x00\x01\x01\x00\x40\x20\x20"s +
                           std::string(76, '\0') + "CREATE TABLE t(x)\r\n";

// What gzip makes of text (no name or time in it: the same bytes on every run).
std::string gzip_of(const std::string& text) {
  const TempDir dir;
  write_file(dir.path() / "text", text);
  FILE* pipe = popen(("gzip -c -n '" + (dir.path() / "text").string() + "'").c_str(), "r");
  EXPECT_NE(pipe, nullptr) << "cannot run gzip";
  std::string out;
  if (pipe == nullptr) return out;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  EXPECT_EQ(pclose(pipe), 0) << "gzip failed";
  return out;
}

// Each a file's bytes, and why it is no one-byte text (nullptr: it is text).
struct Kind {
  std::string name;
  std::string bytes;
  const char* why;
};

std::vector<Kind> kinds() {
  const std::string text = "one\r\ntwo\r\n";
  return {
      {"logo.png", png, nul},
      // Its compressed bytes happen to hold a CR (0x0D), which --force removes.
      {"notes.gz", gzip_of(crlf_text(21)), nul},
      {"program", elf_header(), nul},
      {"data.sqlite", sqlite, nul},
      {"utf16le-bom.txt", "\xff\xfe" + wide(text, 2, false), utf16},
      {"utf16le.txt", wide(text, 2, false), nul},
      {"utf16be-bom.txt", "\xfe\xff" + wide(text, 2, true), utf16},
      {"utf16be.txt", wide(text, 2, true), nul},
      {"utf32le-bom.txt", "\xff\xfe\0\0"s + wide(text, 4, false), utf32},
      {"utf32be-bom.txt", "\0\0\xfe\xff"s + wide(text, 4, true), utf32},
      // Said even with no CR to remove: the mark alone tells.
      {"utf16le-bom-no-cr.txt", "\xff\xfe" + wide("one\ntwo\n", 2, false), utf16},
      // A UTF-8 mark is one-byte text: converted.
      {"utf8-bom.txt", "\xef\xbb\xbf" + text, nullptr},
      // CRs from the start, and a NUL only in the last window: the whole file decides.
      {"nul-in-last-window", text + lf_lines(3 * window) + "end\0\r\n"s, nul},
      // The first CR in the second window, the new file begun there, and a NUL
      // further on: the new file is dropped.
      {"nul-after-first-cr-window", lf_lines(window) + text + lf_lines(window) + "end\0\n"s, nul},
      // A NUL before the first CR, past the first window: nothing is begun.
      {"nul-before-first-cr", lf_lines(window) + "\0\n"s + lf_lines(window) + text, nul},
  };
}

}  // namespace

// Each kind of file that is no one-byte text is left byte for byte as it is,
// the same file with the same times, nothing made beside it, and said; with
// --force it is converted like any other. A file begun before a late NUL
// byte is met leaves no new file, even a named one.
TEST(InPlaceText, FileKinds) {
  const InPlaceTool tool;
  std::vector<Case> cases;
  for (const Kind& kind : kinds()) {
    const Untouched untouched{{kind.name}};
    const auto record = [untouched](Scene& s) { untouched.record(s); };
    const auto unchanged = [untouched](const fs::path& dir) { untouched.check(dir); };
    if (kind.why != nullptr) {
      cases.push_back({.name = kind.name + " is left as it is",
                       .args = {kind.name},
                       .before = {{kind.name, kind.bytes}},
                       .setup = record,
                       .status = 0,
                       .err = left(kind.name, kind.why),
                       .after = {{kind.name, kind.bytes}},
                       .check = unchanged});
    } else {
      cases.push_back({.name = kind.name + " is converted",
                       .args = {kind.name},
                       .before = {{kind.name, kind.bytes}},
                       .status = 0,
                       .after = {{kind.name, without_cr(kind.bytes)}}});
    }
    cases.push_back({.name = kind.name + " with --force is converted",
                     .args = {"--force", kind.name},
                     .before = {{kind.name, kind.bytes}},
                     .status = 0,
                     .after = {{kind.name, without_cr(kind.bytes)}}});
    // Without unnamed files, the new file begun has a name beside the original.
    if (kind.name == "nul-after-first-cr-window" && !windows_tool()) {
      cases.push_back({.name = kind.name + ", its new file named, is left as it is",
                       .args = {kind.name},
                       .before = {{kind.name, kind.bytes}},
                       .setup = record,
                       .fault = {.kind = "none", .path = "", .no_tmpfile = true},
                       .status = 0,
                       .err = left(kind.name, kind.why),
                       .after = {{kind.name, kind.bytes}},
                       .check = unchanged});
    }
  }
  for (const auto& c : cases) check_case(c);
}

// --check converts nothing and writes no file: it lists each file that would
// change, one a line, and its status says whether any would (0, 1), or one
// could not be read (2). It needs only the right to read.
TEST(InPlaceCheck, Lists) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  const InPlaceTool tool;
  const std::string late_nul = "one\r\n" + lf_lines(2 * window) + "end\0\n"s;
  const std::map<std::string, std::string> files = {{"a", crlf},       {"b", lf},
                                                    {"sub/c", crlf},   {"empty", ""},
                                                    {"logo.png", png}, {"late", late_nul}};
  std::map<std::string, Expect> same;
  std::vector<std::string> names;
  for (const auto& [name, bytes] : files) {
    same[name] = bytes;
    names.push_back(name);
  }
  const Untouched untouched{names};
  const auto record = [untouched](Scene& s) { untouched.record(s); };
  const auto unchanged = [untouched](const fs::path& dir) { untouched.check(dir); };
  // Run as nobody: the folders open to read, not to write; ro/a readable,
  // locked not.
  const auto readable_only = [untouched](Scene& s) {
    ASSERT_EQ(chmod(s.dir.c_str(), 0755), 0);
    fs::create_directory(s.dir / "ro");
    write_file(s.dir / "ro/a", crlf);
    write_file(s.dir / "locked", crlf);
    ASSERT_EQ(chmod((s.dir / "locked").c_str(), 0600), 0);
    untouched.record(s);
  };
  std::map<std::string, std::string> with_big = files;
  with_big["big"] = crlf + lf_lines(window);
  std::map<std::string, Expect> same_and_big = same;
  same_and_big["big"] = with_big["big"];
  std::map<std::string, Expect> same_and_ro = same;
  same_and_ro["ro/a"] = crlf;
  same_and_ro["locked"] = crlf;
  // clang-format off
  std::vector<Case> cases = {
      {.name = "none would change", .args = {"--check", "b", "empty"}, .before = files, .setup = record,
       .status = 0, .after = same, .check = unchanged},
      {.name = "those that would change", .args = {"--check", "a", "b", "sub/c"}, .before = files,
       .setup = record,
       .status = 1, .out = "a\nsub/c\n", .after = same, .check = unchanged},
      {.name = "a binary file is not listed, and said", .args = {"--check", "logo.png", "a"},
       .before = files, .setup = record,
       .status = 1, .err = left("logo.png", nul), .out = "a\n", .after = same, .check = unchanged},
      // Its CR comes first: the rest of the file still decides.
      {.name = "a NUL past the CRs, in a later window", .args = {"--check", "late"}, .before = files,
       .setup = record,
       .status = 0, .err = left("late", nul), .after = same, .check = unchanged},
      {.name = "-q: nothing said of a binary file", .args = {"--check", "-q", "logo.png"},
       .before = files,
       .status = 0, .after = same},
      {.name = "--force lists the binary files that hold a CR",
       .args = {"--check", "--force", "logo.png", "late", "b"}, .before = files, .setup = record,
       .status = 1, .out = "logo.png\nlate\n", .after = same, .check = unchanged},
      {.name = "the files that cannot be read, and the others still listed",
       .args = {"--check", "a", "missing", "sub", "/dev/null", "sub/c"}, .before = files,
       .setup = record,
       .status = 2,
       .err = said("missing", "No such file or directory") + said("sub", "Is a directory") +
              said("/dev/null", "not a regular file"),
       .out = "a\nsub/c\n", .after = same, .check = unchanged},
      {.name = "--check and no file", .args = {"--check"},
       .status = 2, .err = usage},
      {.name = "--check and an unknown option", .args = {"--check", "-x", "a"}, .before = files,
       .status = 2, .err = unknown("-x"), .after = same},
      {.name = "read access is enough, as nobody", .args = {"--check", "ro/a", "b"}, .before = files,
       .setup = readable_only,
       .status = 1, .out = "ro/a\n", .after = same_and_ro, .user = nobody, .check = unchanged},
      {.name = "an unreadable file, as nobody", .args = {"--check", "ro/a", "locked"}, .before = files,
       .setup = readable_only,
       .status = 2, .err = said("locked", "Permission denied"), .out = "ro/a\n", .after = same_and_ro,
       .user = nobody, .check = unchanged},
      // Failures once the file is open: a failed read, and no memory for its
      // window (a file over one); the others still listed.
      {.name = "a read that fails", .args = {"--check", "a", "sub/c"}, .before = files,
       .fault = {.kind = "read", .path = "a"},
       .status = 2, .err = said("a", "Input/output error"), .out = "sub/c\n", .after = same},
      {.name = "no memory for a window", .args = {"--check", "big", "sub/c"}, .before = with_big,
       .fault = {.kind = "no-memory", .path = "big", .nth_block = 1},
       .status = 2, .err = said("big", "Cannot allocate memory"), .out = "sub/c\n", .after = same_and_big},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
  // A list it cannot write is a failure (status 2); with nothing to list, none is written.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--check", "a"}, std::vector<std::string>{"--check", "b"}}) {
    SCOPED_TRACE(args[1]);
    const TempDir dir;
    write_file(dir.path() / "a", crlf);
    write_file(dir.path() / "b", lf);
    const Result r = run_tool(args, dir.path(), Limits{.out_to = "/dev/full"});
    EXPECT_EQ(r.status, args[1] == "a" ? 2 : 0);
    EXPECT_EQ(read_file(dir.path() / "a"), crlf);
  }
}

// Each option, alone and combined, with what it writes and its status; the
// options end at "--" or at the first name that is none.
TEST(InPlaceOptions, CommandLine) {
  const InPlaceTool tool;
  const std::string help =
      usage +
      "Removes every carriage return (0x0D) from each FILE, in place: each ends up\n"
      "old or new, never part, with its owner, group, mode, ACL and attributes.\n"
      "A file with a NUL byte, or a UTF-16 or UTF-32 byte-order mark, is left as it is.\n"
      "\n"
      "  -f, --force    convert such files too\n"
      "  -q, --quiet    say nothing of files left as they are\n"
      "      --check    convert nothing; list the files that would change\n"
      "  -h, --help     show this help\n"
      "      --version  show the version\n"
      "  -V             alone: show the version and the usage on stderr; status 1\n"
      "      --         end of options: every later argument is a FILE\n"
      "\n"
      "Exit status: 0 when every file was converted or left as it is, 1 when one\n"
      "failed; with --check, 0 when none would change, 1 when some would, 2 on a\n"
      "failure; 2 for a usage error.\n";
  const std::map<std::string, std::string> files = {{"a", crlf}, {"logo.png", png}};
  const std::map<std::string, Expect> same = {{"a", crlf}, {"logo.png", png}};
  const std::map<std::string, Expect> a_converted = {{"a", lf}, {"logo.png", png}};
  const std::map<std::string, Expect> both_converted = {{"a", lf}, {"logo.png", without_cr(png)}};
  const std::string missing = "No such file or directory";
  // clang-format off
  const std::vector<Case> cases = {
      {.name = "-h", .args = {"-h", "a"}, .before = files,
       .status = 0, .out = help, .after = same},
      {.name = "--help", .args = {"--help"},
       .status = 0, .out = help},
      {.name = "-h among short options", .args = {"-qh", "a"}, .before = files,
       .status = 0, .out = help, .after = same},
      {.name = "--version", .args = {"--version", "a"}, .before = files,
       .status = 0, .out = "korvan-in-place 1.010\n", .after = same},
      {.name = "-f", .args = {"-f", "logo.png", "a"}, .before = files,
       .status = 0, .after = both_converted},
      {.name = "--force", .args = {"--force", "logo.png", "a"}, .before = files,
       .status = 0, .after = both_converted},
      // Only the notes of files left as they are: a failure is still said.
      {.name = "-q", .args = {"-q", "logo.png", "a", "missing"}, .before = files,
       .status = 1, .err = said("missing", missing), .after = a_converted},
      {.name = "--quiet", .args = {"--quiet", "logo.png", "a"}, .before = files,
       .status = 0, .after = a_converted},
      {.name = "-fq", .args = {"-fq", "logo.png", "a"}, .before = files,
       .status = 0, .after = both_converted},
      {.name = "-q -f", .args = {"-q", "-f", "logo.png"}, .before = files,
       .status = 0, .after = {{"a", crlf}, {"logo.png", without_cr(png)}}},
      {.name = "-- ends the options", .args = {"--", "-a.txt", "--check", "-f"},
       .before = {{"-a.txt", crlf}, {"--check", crlf}, {"-f", png}},
       .status = 0, .err = left("-f", nul),
       .after = {{"-a.txt", lf}, {"--check", lf}, {"-f", png}}},
      {.name = "a lone - is a file name", .args = {"-", "a"}, .before = files,
       .status = 1, .err = said("-", missing), .after = a_converted},
      {.name = "options end at the first file name", .args = {"a", "-f", "logo.png"}, .before = files,
       .status = 1, .err = said("-f", missing) + left("logo.png", nul), .after = a_converted},
      {.name = "unknown long option", .args = {"--frobnicate", "a"}, .before = files,
       .status = 2, .err = unknown("--frobnicate"), .after = same},
      {.name = "unknown long option after a known one", .args = {"--force", "--nope", "logo.png"},
       .before = files,
       .status = 2, .err = unknown("--nope"), .after = same},
      {.name = "unknown short option", .args = {"-x", "a"}, .before = files,
       .status = 2, .err = unknown("-x"), .after = same},
      {.name = "unknown short option among known ones", .args = {"-fxq", "logo.png"}, .before = files,
       .status = 2, .err = unknown("-x"), .after = same},
      {.name = "no file", .status = 2, .err = usage},
      {.name = "options and no file", .args = {"-f", "-q"},
       .status = 2, .err = usage},
      {.name = "-- and no file", .args = {"--"},
       .status = 2, .err = usage},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
}

// Each message names the file and says why it was not converted, after the
// program's name. The other files of the batch are converted.
TEST(InPlaceMessages, Reasons) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  const InPlaceTool tool;
  // The test folder open to nobody, who runs the tool: "theirs" is root's,
  // "private" is root's and unreadable, "mine" is nobody's, in root's folder
  // "shut", which nobody may not write.
  const auto owners = [](Scene& s) {
    ASSERT_EQ(chmod(s.dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod((s.dir / "private").c_str(), 0000), 0);
    ASSERT_EQ(chown((s.dir / "a").c_str(), nobody, nobody), 0);
    ASSERT_EQ(chown((s.dir / "shut/mine").c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod((s.dir / "shut").c_str(), 0755), 0);
  };
  const auto read_only_disk = [](Scene& s) {
    s.disk = std::make_unique<Tmpfs>(s.dir / "disk", "size=1m");
    ASSERT_EQ(s.disk->error(), "");
    write_file(s.dir / "disk/f", crlf);
    write_file(s.dir / "disk/plain", lf);
    ASSERT_EQ(mount(nullptr, (s.dir / "disk").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
  };
  // clang-format off
  const std::vector<Case> cases = {
      {.name = "missing file and folder", .args = {"a", "missing", "nowhere/f"}, .before = {{"a", crlf}},
       .status = 1,
       .err = said("missing", "No such file or directory") +
              said("nowhere/f", "No such file or directory"),
       .after = {{"a", lf}}},
      {.name = "a folder", .args = {"sub", "a"}, .before = {{"a", crlf}, {"sub/x", crlf}},
       .status = 1, .err = said("sub", "Is a directory"), .after = {{"a", lf}, {"sub/x", crlf}}},
      // Devices have no bytes of their own to replace.
      {.name = "/dev/null and /dev/zero among files", .args = {"a", "/dev/null", "/dev/zero", "b"},
       .before = {{"a", crlf}, {"b", crlf}},
       .status = 1, .err = said("/dev/null", "not a regular file") + said("/dev/zero", "not a regular file"),
       .after = {{"a", lf}, {"b", lf}}},
      {.name = "another's file, as nobody", .args = {"theirs", "a"},
       .before = {{"theirs", crlf}, {"a", crlf}, {"private", crlf}, {"shut/mine", crlf}},
       .setup = owners,
       .status = 1, .err = said("theirs", "Permission denied"),
       .after = {{"theirs", crlf}, {"a", lf}, {"private", crlf}, {"shut/mine", crlf}}, .user = nobody},
      {.name = "an unreadable file, as nobody", .args = {"private", "a"},
       .before = {{"theirs", crlf}, {"a", crlf}, {"private", crlf}, {"shut/mine", crlf}},
       .setup = owners,
       .status = 1, .err = said("private", "Permission denied"),
       .after = {{"theirs", crlf}, {"a", lf}, {"private", crlf}, {"shut/mine", crlf}}, .user = nobody},
      // The file may be written, but its folder could take no new file.
      {.name = "own file in a folder not one's own, as nobody", .args = {"shut/mine", "a"},
       .before = {{"theirs", crlf}, {"a", crlf}, {"private", crlf}, {"shut/mine", crlf}},
       .setup = owners,
       .status = 1, .err = said("shut/mine", "Permission denied"),
       .after = {{"theirs", crlf}, {"a", lf}, {"private", crlf}, {"shut/mine", crlf}}, .user = nobody},
      // Refused before it is read: a file without a CR too.
      {.name = "a read-only file system", .args = {"disk/f", "disk/plain", "a"}, .before = {{"a", crlf}},
       .setup = read_only_disk,
       .status = 1,
       .err = said("disk/f", "Read-only file system") + said("disk/plain", "Read-only file system"),
       .after = {{"disk/f", crlf}, {"disk/plain", lf}, {"a", lf}}},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
}
