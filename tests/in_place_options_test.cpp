// korvan-in-place's own command line and what it leaves alone: files that are
// no one-byte text (left byte for byte as they are and said, or converted with
// --force), --check's list and statuses, each option, and each message with
// its reason.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using namespace korvan_test;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

const char* const windows_skip = "POSIX files and calls; the tool under test is a Windows build";

const uid_t nobody = 65534;  // Debian's unprivileged user; its group has the same id

const std::string usage = "usage: korvan-in-place [-f] [-q] [-j N] [--check [-z]] [--] FILE...\n";

// A message of korvan-in-place: its name, the file's, and why.
std::string said(const std::string& name, const std::string& reason) {
  return "korvan-in-place: " + name + ": " + reason + "\n";
}

std::string unknown(const std::string& option) {
  return "korvan-in-place: unknown option '" + option +
         "'\nTry 'korvan-in-place --help' for more information.\n";
}

// Why a file is no text, as the notes say it.
std::string binary(unsigned byte, std::size_t offset) {
  char why[64];
  std::snprintf(why, sizeof why, "binary (byte 0x%02X at offset %zu)", byte, offset);
  return why;
}
const char* const cr_only = "CR line ends only";

std::string left(const std::string& name, const std::string& why) {
  return said(name, why + ", left as it is");
}

// The tool reads a file a window at a time, and decides from each.
const std::size_t window = std::size_t{256} << 10;

// At least size bytes of lines ended by LF alone.
std::string lf_lines(std::size_t size) {
  std::string text;
  while (text.size() < size) text += "a line of text without a carriage return\n";
  return text;
}

// Code units in UTF-16 or UTF-32 (width 2 or 4), in either byte order.
std::string wide(const std::u32string& units, std::size_t width, bool big_endian) {
  std::string out;
  for (char32_t u : units) {
    if (width == 2 && u > 0xffff) {
      out += wide({0xd800 + ((u - 0x10000) >> 10)}, width, big_endian);
      u = 0xdc00 + ((u - 0x10000) & 0x3ff);
    }
    for (std::size_t k = 0; k < width; ++k) {
      const std::size_t shift = 8 * (big_endian ? width - 1 - k : k);
      out += static_cast<char>((u >> shift) & 0xff);
    }
  }
  return out;
}

std::u32string without_cr(std::u32string units) {
  std::erase(units, U'\r');
  return units;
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

// A zlib stream, as git's loose objects are, that holds a CR and no NUL.
const std::string zlib_stream =
    "\x78\xda\xe3\xcd\x48\x54\x48\x49\xe5\x4a\x4a\x4f\x4f\xcd\xc8\x48\x4d\x49\x4a\x05\x72\xb9"
    "\x52\x33\x52\x52\x92\xb9\x92\x32\x52\x01\x95\x0d\x09\xdf"s;

// Each a file's bytes, and why it is no text (empty: it is, and is converted
// to after; empty after: every CR byte removed).
struct Kind {
  std::string name;
  std::string bytes;
  std::string why = {};
  std::string after = {};
};

// Text in UTF-16 or UTF-32 with its byte-order mark, and what it becomes.
Kind unicode(const std::string& name, std::size_t width, bool big, const std::u32string& units) {
  const std::u32string mark = {U'\xfeff'};
  return {name, wide(mark + units, width, big), "", wide(mark + without_cr(units), width, big)};
}

// A UTF-16 or UTF-32 file with its mark that is no text, and why.
Kind broken(const std::string& name, std::size_t width, bool big, const std::u32string& units,
            const std::string& why, const std::string& tail = "") {
  return {name, wide(U"\xfeff" + units, width, big) + tail, why};
}

std::vector<Kind> kinds() {
  const std::string text = "one\r\ntwo\r\n";
  // Each BMP character whose UTF-16 bytes hold a 0x0D or a 0x0A: U+010D, U+0D0A, U+0A0D.
  const std::u32string units = U"one\r\n\x010d\x0d0a\x0a0d\r\n\U0001F600 end\r\n";
  const std::string late = text + lf_lines(3 * window);
  const std::string before_cr = lf_lines(window) + text;
  const std::string first_window = lf_lines(window);
  const std::string deep = text + lf_lines(window + window / 2);
  const std::string mark_at_window =
      text + std::string(window - text.size() - 1, 'a') + "\n\xff\xfe\r\n";
  // A surrogate pair split by the window's edge.
  std::u32string across(window / 2 - 2, U'a');
  across[0] = U'\r';
  across[1] = U'\n';
  return {
      {"logo.png", png, binary(0x1a, 6)},
      {"notes.gz", gzip_of(crlf_text(21)), binary(0x1f, 0)},
      {"zlib-stream", zlib_stream, binary(0x05, 19)},
      {"program", elf_header(), binary(0x7f, 0)},
      {"data.sqlite", sqlite, binary(0x00, 15)},
      {"one-0x01", "a\x01z\r\n", binary(0x01, 1)},
      {"one-0x7f", "a\r\nz\x7f\r\n", binary(0x7f, 4)},
      {"colour-codes.log", "\x1b[31mred\x1b[0m\r\n\x1b]0;title\a\r\n"},
      {"bel-and-bs", "ding\a\r\nback\b\b\r\nvt\v ff\f\r\n"},
      {"latin-1", "caf\xe9 \xa0\xff\x80\x9b\r\n"},
      {"utf8-bom.txt", "\xef\xbb\xbf" + text},
      {"mac-classic", "one\rtwo\rthree\r", cr_only},
      {"lf-and-a-stray-cr", "one\r\ntwo\rthree\n"},
      {"utf16le-no-bom.txt", wide(U"one\r\n", 2, false), binary(0x00, 1)},
      {"utf16be-no-bom.txt", wide(U"one\r\n", 2, true), binary(0x00, 0)},
      unicode("utf16le.txt", 2, false, units),
      unicode("utf16be.txt", 2, true, units),
      unicode("utf32le.txt", 4, false, units),
      unicode("utf32be.txt", 4, true, units),
      unicode("utf16le-pair-across-windows.txt", 2, false, across + U"\U0001F600\r\n"),
      // Said even with no CR to remove: the whole file tells.
      broken("utf16le-odd.txt", 2, false, U"one\ntwo\n", "UTF-16LE with an odd length", "x"),
      broken("utf32be-ragged.txt", 4, true, U"one\r\n",
             "UTF-32BE with a length not a multiple of 4", "xy"),
      broken("utf16le-unpaired.txt", 2, false, U"a\r\n\xd800z\r\n",
             "UTF-16LE with an unpaired surrogate at offset 8"),
      broken("utf16be-lone-low.txt", 2, true, U"a\r\n\xdc00\r\n",
             "UTF-16BE with an unpaired surrogate at offset 8"),
      broken("utf16le-high-at-end.txt", 2, false, U"a\r\n\xd800",
             "UTF-16LE with an unpaired surrogate at offset 8"),
      broken("utf16be-control.txt", 2, true, U"a\x01\r\n",
             "UTF-16BE with control character U+0001 at offset 4"),
      broken("utf32le-del.txt", 4, false, U"a\r\n\x7f",
             "UTF-32LE with control character U+007F at offset 16"),
      broken("utf32le-too-high.txt", 4, false, U"a\r\n\x110000",
             "UTF-32LE with an invalid code point 0x110000 at offset 16"),
      broken("utf32be-surrogate.txt", 4, true, U"a\xdfff\r\n",
             "UTF-32BE with an invalid code point 0xDFFF at offset 8"),
      broken("utf16le-mac-classic.txt", 2, false, U"one\rtwo\r", cr_only),
      // CRs from the start, and a binary byte only in the last window: the whole file decides.
      {"nul-in-last-window", late + "end\0\r\n"s, binary(0x00, late.size() + 3)},
      {"0x01-in-last-window", late + "end\x01\r\n"s, binary(0x01, late.size() + 3)},
      // The first CR in the second window, the new file begun there, and a NUL
      // further on: the new file is dropped.
      {"nul-after-first-cr-window", before_cr + lf_lines(window) + "end\0\n"s,
       binary(0x00, before_cr.size() + lf_lines(window).size() + 3)},
      // A NUL before the first CR, past the first window: nothing is begun.
      {"nul-before-first-cr", first_window + "\0\n"s + lf_lines(window) + text,
       binary(0x00, first_window.size())},
      // Deep in a window, far from its edges.
      {"0x1f-mid-window", deep + "\x1f\r\n"s, binary(0x1f, deep.size())},
      // A window that begins with what would be a mark at the file's start is one-byte text.
      {"ff-fe-at-a-window", mark_at_window},
      // A CR in the first window, and not one LF in the file.
      {"mac-classic-long", "a\r" + std::string(2 * window, 'b') + "\r", cr_only},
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
    if (!kind.why.empty()) {
      cases.push_back({.name = kind.name + " is left as it is",
                       .args = {kind.name},
                       .before = {{kind.name, kind.bytes}},
                       .setup = record,
                       .status = 0,
                       .err = left(kind.name, kind.why),
                       .after = {{kind.name, kind.bytes}},
                       .check = unchanged});
    } else {
      cases.push_back(
          {.name = kind.name + " is converted",
           .args = {kind.name},
           .before = {{kind.name, kind.bytes}},
           .status = 0,
           .after = {{kind.name, kind.after.empty() ? without_cr(kind.bytes) : kind.after}}});
    }
    // --check lists exactly the files the conversion changes.
    const std::string converted = kind.after.empty() ? without_cr(kind.bytes) : kind.after;
    const bool changes = kind.why.empty() && converted != kind.bytes;
    cases.push_back({.name = kind.name + " with --check",
                     .args = {"--check", kind.name},
                     .before = {{kind.name, kind.bytes}},
                     .setup = record,
                     .status = changes ? 1 : 0,
                     .err = kind.why.empty() ? "" : left(kind.name, kind.why),
                     .out = changes ? kind.name + "\n" : "",
                     .after = {{kind.name, kind.bytes}},
                     .check = unchanged});
    // As korvan f f: every CR byte goes, whatever the file.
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

// On a disk with no room for a copy, a file that is no text is still left
// as it is and said, status 0, as --check says: the rest of it is read for
// the decision once the new file cannot be written. Text fails, as ever.
TEST(InPlaceText, FullDisk) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a mount";
  const InPlaceTool tool;
  const std::string big = crlf_text(1) + lf_lines(700 << 10);
  const std::string late_nul = big + "end\0\n"s;
  const std::string third = "a\r\n" + lf_lines(2 * window) + "\x01"s;
  // A disk that holds the files, with spare KiB, by default less than a window.
  const auto small_disk = [](std::map<std::string, std::string> files, std::size_t spare = 200) {
    return [files, spare](Scene& s) {
      std::size_t size = 0;
      for (const auto& [name, bytes] : files) size += bytes.size();
      const std::string options = "size=" + std::to_string((size >> 10) + spare) + "k";
      s.disk = std::make_unique<Tmpfs>(s.dir / "disk", options.c_str());
      ASSERT_EQ(s.disk->error(), "");
      for (const auto& [name, bytes] : files) write_file(s.dir / "disk" / name, bytes);
    };
  };
  const auto nul_note = left("disk/late-nul", binary(0, big.size() + 3));
  // clang-format off
  const std::vector<Case> cases = {
      {.name = "a late NUL, and text that fails", .args = {"disk/late-nul", "disk/text"},
       .setup = small_disk({{"late-nul", late_nul}, {"text", big}}),
       .status = 1, .err = nul_note + said("disk/text", "No space left on device"),
       .after = {{"disk/late-nul", late_nul}, {"disk/text", big}}},
      {.name = "a late 0x01 past the first window", .args = {"disk/third"},
       .setup = small_disk({{"third", third}}),
       .status = 0, .err = left("disk/third", binary(1, third.size() - 1)),
       .after = {{"disk/third", third}}},
      {.name = "room for the first window only", .args = {"disk/late-nul"},
       .setup = small_disk({{"late-nul", late_nul}}, 400),
       .status = 0, .err = nul_note, .after = {{"disk/late-nul", late_nul}}},
      {.name = "--check says the same", .args = {"--check", "disk/late-nul"},
       .setup = small_disk({{"late-nul", late_nul}}),
       .status = 0, .err = nul_note, .after = {{"disk/late-nul", late_nul}}},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
}

// A git repository, its work tree in CRLF, converted by the most natural
// tree command: its objects (zlib streams, many with no NUL byte) are left
// as they are, so git finds nothing wrong with them, and the work tree is
// converted.
TEST(InPlaceText, GitRepository) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  const TempDir dir;
  const std::string repo = (dir.path() / "repo").string();
  const std::string git =
      "git -C '" + repo + "' -c user.name=t -c user.email=t@t -c core.autocrlf=false ";
  ASSERT_EQ(std::system(("git init -q '" + repo + "'").c_str()), 0);
  for (int d = 0; d < 7; ++d) fs::create_directory(dir.path() / "repo" / ("d" + std::to_string(d)));
  for (int commit = 0; commit < 4; ++commit) {
    for (int i = 0; i < 75; ++i) {
      const int n = commit * 75 + i;
      write_file(
          dir.path() / "repo" / ("d" + std::to_string(n % 7)) / ("f" + std::to_string(n) + ".txt"),
          "file " + std::to_string(n) + "\r\n" + crlf_text(1 + n % 5));
    }
    ASSERT_EQ(
        std::system((git + "add -A && " + git + "commit -q -m c" + std::to_string(commit)).c_str()),
        0);
  }
  // As a user's shell runs it, under the emulator where the tool is another machine's.
  const char* runner = std::getenv("KORVAN_RUNNER");
  const std::string command = "cd '" + repo + "' && find . -type f -exec " +
                              (runner != nullptr ? std::string(runner) + " " : "") + "'" +
                              in_place_binary() + "' -q {} + && " + git +
                              "fsck --no-progress --strict 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  EXPECT_EQ(pclose(pipe), 0) << out;
  EXPECT_EQ(out, "");
  for (int n = 0; n < 300; n += 37) {
    const auto file =
        dir.path() / "repo" / ("d" + std::to_string(n % 7)) / ("f" + std::to_string(n) + ".txt");
    EXPECT_EQ(read_file(file),
              without_cr("file " + std::to_string(n) + "\r\n" + crlf_text(1 + n % 5)));
  }
}

// --check converts nothing and writes no file: it lists each file that would
// change, one a line, and its status says whether any would (0, 1), or one
// could not be read (2). It needs only the right to read.
TEST(InPlaceCheck, Lists) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  const InPlaceTool tool;
  const std::string late_start = "one\r\n" + lf_lines(2 * window) + "end";
  const std::string late_nul = late_start + "\0\n"s;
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
       .status = 1, .err = left("logo.png", binary(0x1a, 6)), .out = "a\n", .after = same, .check = unchanged},
      // Its CR comes first: the rest of the file still decides.
      {.name = "a NUL past the CRs, in a later window", .args = {"--check", "late"}, .before = files,
       .setup = record,
       .status = 0, .err = left("late", binary(0x00, late_start.size())), .after = same, .check = unchanged},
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
      "Text only: a file with a control byte text never holds (NUL, 0x01...), or with\n"
      "CR line ends only, is left as it is; UTF-16 and UTF-32 stay in their encoding.\n"
      "\n"
      "  -f, --force    convert such files too\n"
      "  -q, --quiet    say nothing of files left as they are\n"
      "  -j, --jobs=N   convert N files at once (default: one per CPU; on Windows,\n"
      "                 one at a time); messages still come in the files' order\n"
      "      --check    convert nothing; list the files that would change\n"
      "  -z, --null     with --check, end each name listed with a NUL, not a\n"
      "                 newline, and list it as it is, for xargs -0\n"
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
      // Each spelling of -j takes its number, and the next argument is a file.
      {.name = "-j 2", .args = {"-j", "2", "logo.png", "a"}, .before = files,
       .status = 0, .err = left("logo.png", binary(0x1a, 6)), .after = a_converted},
      {.name = "-j2 among short options", .args = {"-qj2", "logo.png", "a"}, .before = files,
       .status = 0, .after = a_converted},
      {.name = "--jobs=3", .args = {"--jobs=3", "a", "logo.png"}, .before = files,
       .status = 0, .err = left("logo.png", binary(0x1a, 6)), .after = a_converted},
      {.name = "--jobs 1", .args = {"--jobs", "1", "logo.png", "a"}, .before = files,
       .status = 0, .err = left("logo.png", binary(0x1a, 6)), .after = a_converted},
      {.name = "more jobs than files and than the most taken", .args = {"-j", "99999", "a"},
       .before = files, .status = 0, .after = a_converted},
      {.name = "-j and no number", .args = {"-j", "x", "a"}, .before = files, .status = 2,
       .err = "korvan-in-place: invalid number of jobs: 'x'\n"
              "Try 'korvan-in-place --help' for more information.\n",
       .after = same},
      {.name = "--jobs= and nothing", .args = {"--jobs=", "a"}, .before = files, .status = 2,
       .err = "korvan-in-place: invalid number of jobs: ''\n"
              "Try 'korvan-in-place --help' for more information.\n",
       .after = same},
      {.name = "-j 2x", .args = {"-j", "2x", "a"}, .before = files, .status = 2,
       .err = "korvan-in-place: invalid number of jobs: '2x'\n"
              "Try 'korvan-in-place --help' for more information.\n",
       .after = same},
      {.name = "--jobs as the last argument", .args = {"--jobs"}, .status = 2,
       .err = "korvan-in-place: option '--jobs' needs a number of jobs\n"
              "Try 'korvan-in-place --help' for more information.\n"},
      {.name = "-- ends the options", .args = {"--", "-a.txt", "--check", "-f"},
       .before = {{"-a.txt", crlf}, {"--check", crlf}, {"-f", png}},
       .status = 0, .err = left("-f", binary(0x1a, 6)),
       .after = {{"-a.txt", lf}, {"--check", lf}, {"-f", png}}},
      {.name = "a lone - is a file name", .args = {"-", "a"}, .before = files,
       .status = 1, .err = said("-", missing), .after = a_converted},
      {.name = "options end at the first file name", .args = {"a", "-f", "logo.png"}, .before = files,
       .status = 1, .err = said("-f", missing) + left("logo.png", binary(0x1a, 6)), .after = a_converted},
      {.name = "unknown long option", .args = {"--frobnicate", "a"}, .before = files,
       .status = 2, .err = unknown("--frobnicate"), .after = same},
      {.name = "unknown long option after a known one", .args = {"--force", "--nope", "logo.png"},
       .before = files,
       .status = 2, .err = unknown("--nope"), .after = same},
      {.name = "unknown short option", .args = {"-x", "a"}, .before = files,
       .status = 2, .err = unknown("-x"), .after = same},
      {.name = "unknown short option among known ones", .args = {"-fxq", "logo.png"}, .before = files,
       .status = 2, .err = unknown("-x"), .after = same},
      // Quoted as a name is, so that no terminal acts on it.
      {.name = "unknown option with an escape", .args = {"--\033[2J", "a"}, .before = files,
       .status = 2,
       .err = "korvan-in-place: unknown option '--'$'\\033''[2J'\n"
              "Try 'korvan-in-place --help' for more information.\n",
       .after = same},
      {.name = "unknown letter that is an escape", .args = {"-f\033", "a"}, .before = files,
       .status = 2,
       .err = "korvan-in-place: unknown option '-'$'\\033'\n"
              "Try 'korvan-in-place --help' for more information.\n",
       .after = same},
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
      // Refused before anything is made; a file without a CR, which needs no
      // write, is only read and left as it is.
      {.name = "a read-only file system", .args = {"disk/f", "disk/plain", "a"}, .before = {{"a", crlf}},
       .setup = read_only_disk,
       .status = 1,
       .err = said("disk/f", "Read-only file system"),
       .after = {{"disk/f", crlf}, {"disk/plain", lf}, {"a", lf}}},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
}

namespace {

// Whether process pid is blocked in open() (openat, on x86-64 and ARM64 alike
// through glibc), as a FIFO's writer is until a reader comes.
bool in_open(pid_t pid) {
  const std::optional<std::string> call = read_file("/proc/" + std::to_string(pid) + "/syscall");
#ifdef __x86_64__
  return call && call->starts_with("257 ");
#else
  return call && call->starts_with(std::to_string(SYS_openat) + " ");
#endif
}

// Whether pid ended within a tenth of a second.
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 20; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

// What is no regular file is refused before it is opened, by the conversion
// and by --check alike, also through a link: a writer waiting on a FIFO stays
// waiting, and a device that cannot be opened is refused as any other
// device, not for its open's failure.
TEST(InPlaceMessages, NotRegularNeverOpened) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  const InPlaceTool tool;
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string not_regular = "not a regular file";
  // clang-format off
  const std::vector<Row> rows = {
      {{"a", "fifo"}, 1, said("fifo", not_regular)},
      {{"to-fifo"}, 1, said("to-fifo", not_regular)},
      {{"--check", "fifo", "a"}, 2, said("fifo", not_regular)},
      {{"--check", "to-fifo"}, 2, said("to-fifo", not_regular)},
      // A character device of no driver: its open fails with ENXIO.
      {{"dev", "to-dev", "a"}, 1, said("dev", not_regular) + said("to-dev", not_regular)},
      {{"--check", "dev", "to-dev"}, 2, said("dev", not_regular) + said("to-dev", not_regular)},
  };
  // clang-format on
  for (const Row& row : rows) {
    std::string command;
    for (const auto& arg : row.args) command += " " + arg;
    SCOPED_TRACE(command);
    const TempDir dir;
    const fs::path fifo = dir.path() / "fifo";
    write_file(dir.path() / "a", lf);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("fifo", dir.path() / "to-fifo");
    ASSERT_EQ(mknod((dir.path() / "dev").c_str(), S_IFCHR | 0600, makedev(0, 0)), 0)
        << std::strerror(errno);
    fs::create_symlink("dev", dir.path() / "to-dev");
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) _exit(open(fifo.c_str(), O_WRONLY) >= 0 ? 0 : 1);
    bool waiting = false;
    for (int i = 0; i < 400 && !waiting; ++i) {
      waiting = in_open(writer);
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(waiting) << "the writer never came to wait on the FIFO";
    const Result r = run_tool(row.args, dir.path(), Limits{.seconds = 30});
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.out, "");
    const bool went_on = ends_soon(writer);
    EXPECT_FALSE(went_on) << "the FIFO was opened: its writer went on";
    if (!went_on) {
      // A reader of our own lets the writer go.
      const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
      EXPECT_GE(reader, 0);
      EXPECT_EQ(waitpid(writer, nullptr, 0), writer);
      if (reader >= 0) close(reader);
    }
  }
}

// Each refusal says the reason of the call that refused, never an errno a
// later call left: a file saved anew while its folder is looked at (whose
// default ACL is no more than asked after) is one whose name no longer leads
// to the file read; a new file that finds no inode, alone, is one for which
// there is no room.
TEST(InPlaceMessages, RefusalReasons) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  if (!dynamically_linked(KORVAN_DYNAMIC_BIN)) GTEST_SKIP() << "no dynamic build to preload into";
  const InPlaceTool tool;
  const std::string saved = "saved anew\r\n";
  const auto no_inode = [](Scene& s) {
    s.disk = std::make_unique<Tmpfs>(s.dir / "disk", "size=1m,nr_inodes=2");
    ASSERT_EQ(s.disk->error(), "");
    write_file(s.dir / "disk/f", crlf);
  };
  // clang-format off
  const std::vector<Case> cases = {
      // One job: the fault library moves the file over at the first look at
      // a folder, which another job's file could make.
      {.name = "saved anew while its folder is looked at", .args = {"-j", "1", "doc.txt", "a"},
       .before = {{"doc.txt", crlf}, {"intruder", saved}, {"a", crlf}},
       .fault = {.kind = "move-over-at-folder-look", .path = "doc.txt"},
       .status = 1, .err = said("doc.txt", "the name no longer leads to the file that was read"),
       .after = {{"doc.txt", saved}, {"a", lf}}},
      {.name = "the same through a link", .args = {"sym"},
       .before = {{"doc.txt", crlf}, {"intruder", saved}},
       .setup = [](Scene& s) { fs::create_symlink("doc.txt", s.dir / "sym"); },
       .fault = {.kind = "move-over-at-folder-look", .path = "doc.txt"},
       .status = 1, .err = said("sym", "the name no longer leads to the file that was read"),
       .after = {{"doc.txt", saved}, {"sym", link_to("doc.txt")}}},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to mount a tmpfs";
  check_case({.name = "no inode for the new file",
              .args = {"disk/f"},
              .setup = no_inode,
              .status = 1,
              .err = said("disk/f", "No space left on device"),
              .after = {{"disk/f", crlf}}});
}

// A name with a control character, or bytes that are no UTF-8, reaches the
// terminal quoted as the shell would read it back, in every message of
// korvan-in-place and in --check's list; --check -z lists each name as it
// is, ended by a NUL. Plain names, UTF-8 ones too, and korvan's own
// messages are as they always were.
TEST(InPlaceMessages, NamesQuoted) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  struct Row {
    std::string name;
    std::string shown;
  };
  // clang-format off
  const std::vector<Row> rows = {
      {"plain name.txt", "plain name.txt"},
      {"it's", "it's"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"evil\033]0;owned\a", "'evil'$'\\033'']0;owned'$'\\a'"},
      {"two\nlines", "'two'$'\\n''lines'"},
      {"\t\r\x7f" "end", "$'\\t\\r\\177''end'"},
      {"it's\n", "'it'\\''s'$'\\n'"},
      {"bad\xff" "utf8", "'bad'$'\\377''utf8'"},
      {"csi\xc2\x9b" "2J", "'csi'$'\\302\\233''2J'"},
      {"cut\xe2\x82", "'cut'$'\\342\\202'"},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shown);
    const std::string& name = row.name;
    {
      const InPlaceTool tool;
      check_case({.name = "missing",
                  .args = {name},
                  .status = 1,
                  .err = said(row.shown, "No such file or directory")});
      check_case({.name = "left alone",
                  .args = {name, "a"},
                  .before = {{name, "\r\n\0"s}, {"a", crlf}},
                  .status = 0,
                  .err = said(row.shown, "binary (byte 0x00 at offset 2), left as it is"),
                  .after = {{name, "\r\n\0"s}, {"a", lf}}});
      check_case({.name = "--check",
                  .args = {"--check", name, "a"},
                  .before = {{name, crlf}, {"a", crlf}},
                  .status = 1,
                  .out = row.shown + "\na\n",
                  .after = {{name, crlf}, {"a", crlf}}});
      check_case({.name = "--check -z",
                  .args = {"--check", "-z", name, "a"},
                  .before = {{name, crlf}, {"a", crlf}},
                  .status = 1,
                  .out = name + '\0' + "a" + '\0',
                  .after = {{name, crlf}, {"a", crlf}}});
      check_case({.name = "--null",
                  .args = {"--null", "--check", name},
                  .before = {{name, crlf}},
                  .status = 1,
                  .out = name + '\0',
                  .after = {{name, crlf}}});
    }
    // korvan names a file it cannot open as it is.
    check_case({.name = "korvan", .args = {name, "out"}, .status = 1, .err = name + "\n"});
  }
}

namespace {

// Runs korvan-in-place in dir with args, its standard output out (a
// descriptor), as a shell's redirection gives it; its status and stderr.
Result run_with_output(const std::vector<std::string>& args, const fs::path& dir, int out) {
  const fs::path err = dir / "..err";
  const pid_t pid = fork();
  if (pid == 0) {
    default_signals();
    std::vector<char*> argv;
    std::string program = in_place_binary();
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (chdir(dir.c_str()) != 0 || e < 0 || dup2(e, 2) < 0) _exit(126);
    if (out < 0) {
      close(1);
    } else if (dup2(out, 1) < 0) {
      _exit(126);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  Result r;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) {
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  r.err = read_file(err).value_or("");
  fs::remove(err);
  return r;
}

}  // namespace

// --check lists a file once whatever names reach it, as the conversion
// converts it once; a list that cannot be written (a full device, a reader
// gone, no standard output) is said, status 2, the files still untouched.
TEST(InPlaceCheck, OnceAndWhereTheListGoes) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  const InPlaceTool tool;
  const auto links = [](Scene& s) {
    fs::create_symlink("a", s.dir / "sym");
    fs::create_hard_link(s.dir / "b", s.dir / "hard");
  };
  check_case({.name = "each file once",
              .args = {"--check", "a", "./a", "sym", "b", "hard", "a"},
              .before = {{"a", crlf}, {"b", crlf}},
              .setup = links,
              .status = 1,
              .out = "a\nb\n",
              .after = {{"a", crlf}, {"b", crlf}, {"sym", link_to("a")}, {"hard", crlf}}});
  if (wrapped()) GTEST_SKIP() << "the list's own descriptor would reach past the wrapper";
  const TempDir dir;
  write_file(dir.path() / "a", crlf);
  const auto said_output = [](const char* reason) { return said("standard output", reason); };
  {
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    const Result r = run_with_output({"--check", "a"}, dir.path(), full);
    close(full);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, said_output("No space left on device"));
  }
  {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    const Result r = run_with_output({"--check", "-z", "a"}, dir.path(), ends[1]);
    close(ends[1]);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, said_output("Broken pipe"));
  }
  {
    const Result r = run_with_output({"--check", "a"}, dir.path(), -1);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, said_output("Bad file descriptor"));
  }
  // None would change: nothing to write, nothing said.
  write_file(dir.path() / "a", lf);
  const Result r = run_with_output({"--check", "a"}, dir.path(), -1);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir.path() / "a"), lf);
}
