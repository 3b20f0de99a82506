// Both manual pages' DIAGNOSTICS, message by message: for each entry of
// korvan(1) and each message korvan-in-place(1) shows, a case that makes the
// tool give it, with its exact standard error, status and files afterwards.
// The entries are read from the pages themselves, so an entry without a case,
// or a case for no entry, fails. Other tests cover each message more widely;
// this is the one place to look up what gives a message, and to change with
// the page.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

using namespace korvan_test;
namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

const uid_t nobody = 65534;  // Debian's unprivileged user; its group has the same id

struct Row {
  const char* message;  // the DIAGNOSTICS entry, as the page reads once its markup is undone
  Case c;
  bool root = false;      // the case needs root: a mount, folder flags or another user
  bool in_place = false;  // a message of korvan-in-place, which its err holds as a line
};

// A manual page's line as it reads: its macro and escapes undone; and, where
// it is a pattern of a message (its words in italics stand for any text), a
// regular expression that the message matches.
struct PageText {
  std::string text;
  std::string pattern;  // empty where the line describes rather than shows a message
  bool italic = false;  // some of it is in italics
};

std::string regex_escaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// Undoes the escapes of one argument of a macro, in font italic or not;
// \fI ... \fP inside it is italic too.
void add_argument(const std::string& arg, bool italic, PageText& out) {
  std::string plain;
  const auto flush = [&](bool in_italic) {
    out.text += plain;
    out.pattern += in_italic ? (plain.empty() ? "" : ".+") : regex_escaped(plain);
    out.italic = out.italic || (in_italic && !plain.empty());
    plain.clear();
  };
  bool now = italic;
  for (std::size_t i = 0; i < arg.size(); ++i) {
    if (arg.compare(i, 2, "\\-") == 0) {
      plain += '-';
      ++i;
    } else if (arg.compare(i, 2, "\\%") == 0) {
      ++i;
    } else if (arg.compare(i, 4, "\\(aq") == 0) {
      plain += '\'';
      i += 3;
    } else if (arg.compare(i, 3, "\\fI") == 0) {
      flush(now);
      now = true;
      i += 2;
    } else if (arg.compare(i, 3, "\\fP") == 0 || arg.compare(i, 3, "\\fR") == 0 ||
               arg.compare(i, 3, "\\fB") == 0) {
      flush(now);
      now = italic;
      i += 2;
    } else {
      plain += arg[i];
    }
  }
  flush(now);
}

PageText page_text(const std::string& line) {
  PageText out;
  if (line.empty() || line[0] != '.') {
    add_argument(line, false, out);
    out.pattern.clear();
    return out;
  }
  std::istringstream in(line.substr(1));
  std::string macro;
  in >> macro;
  std::vector<std::string> args;
  for (std::string arg; in >> std::ws && !in.eof();) {
    if (in.peek() == '"') {
      in.get();
      std::getline(in, arg, '"');
    } else {
      in >> arg;
    }
    args.push_back(arg);
  }
  // .B and .I join their words with blanks; the others alternate two fonts, unspaced.
  const bool one_font = macro.size() == 1;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (one_font && i > 0) add_argument(" ", false, out);
    add_argument(args[i], macro[one_font ? 0 : i % 2] == 'I', out);
  }
  // Only a line in the fonts of a message pattern shows one.
  if (macro != "I" && macro != "IB" && macro != "BI" && macro != "B") out.pattern.clear();
  return out;
}

// The lines of a page's section DIAGNOSTICS.
std::vector<std::string> diagnostics(const char* page) {
  std::ifstream in(std::string(KORVAN_DOCS) + "/" + page);
  EXPECT_TRUE(in.good()) << page;
  std::vector<std::string> lines;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(".SH ")) inside = line == ".SH DIAGNOSTICS";
    if (inside) lines.push_back(line);
  }
  return lines;
}

// korvan(1)'s entries: each tag of a .TP in DIAGNOSTICS.
std::vector<PageText> korvan_entries() {
  std::vector<PageText> entries;
  const std::vector<std::string> lines = diagnostics("korvan.1");
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] == ".TP") entries.push_back(page_text(lines[i + 1]));
  }
  return entries;
}

// The messages korvan-in-place(1) shows: each line of DIAGNOSTICS that reads
// as one, the program's name first, with no word in italics.
std::vector<std::string> in_place_messages() {
  std::vector<std::string> messages;
  for (const std::string& line : diagnostics("korvan-in-place.1")) {
    const PageText t = page_text(line);
    if (t.text.starts_with("korvan-in-place: ") && !t.italic) messages.push_back(t.text);
  }
  return messages;
}

std::vector<Row> rows() {
  // Over one 256 KiB block, so that the shim's no-memory refuses the tool's blocks.
  const std::string big = crlf_text(20000);
  const std::string big_size = std::to_string(big.size());
  const std::string written = "X" + crlf.substr(1);  // what the shim's overwrite leaves
  const Fault no_memory_for_buffer{.kind = "no-memory", .path = "in", .nth_block = 2};
  // Only the watch can see the write.
  const Fault overwrite{.kind = "overwrite", .path = "in", .no_times = true};
  const Fault no_flags{.kind = "no-flags", .path = "", .no_tmpfile = true};

  // t, nobody's link to the folder real.
  const auto link_of_nobody = [](Scene& s) {
    fs::create_symlink("real", s.dir / "t");
    ASSERT_EQ(lchown((s.dir / "t").c_str(), nobody, nobody), 0);
  };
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

  // korvan-in-place's files for its messages: notes.txt root's, which nobody
  // runs it on; old a folder; gone.txt missing; log.txt written while read;
  // logo.png with a NUL byte.
  const auto theirs = [](Scene& s) {
    ASSERT_EQ(chmod(s.dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod((s.dir / "notes.txt").c_str(), 0644), 0);
  };
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  const Case intruder_written{
      .name = "in place, a file moved over the name, and the new file written through it",
      .args = {"in", "in"},
      .before = {{"in", crlf}, {"intruder", old_output}},
      .fault = {.kind = "move-over-write-after-exchange", .path = "in"},
      .status = 1,
      .err =
          "in: another file took its name while being converted; the new file, written to "
          "meanwhile, is now .korvan-*\n",
      .after = {{"in", old_output}, {".korvan-*", lf + "written meanwhile\n"}},
      .picked = ".korvan-",
  };

  // clang-format off
  return {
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
      {.message = "p = malloc(size), then N bytes with no line end",
       .c = {.name = "input empty", .args = {"in", "out"}, .before = {{"in", ""}, {"out", old_output}},
             .status = 1, .err = "p = malloc(size)\n0 bytes", .after = {{"in", ""}, {"out", old_output}}}},
      {.message = "buffer = malloc(size), then N bytes with no line end",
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
      {.message = "new_file: reason; new file left behind: PATH",
       .c = left_behind,
       .root = true},
      {.message = "new_file: reason; the original is now PATH",
       .c = {.name = "in place, the original cannot be removed once replaced", .args = {"in", "in"},
             .before = {{"in", crlf}}, .fault = {.kind = "unlink", .path = ".korvan-"},
             .status = 1, .err = "in: Input/output error; the original is now .korvan-*\n",
             .after = {{"in", lf}, {".korvan-*", crlf}}, .picked = ".korvan-"}},
      // A second name replaced is named where the system reached it, in full.
      {.message = "new_file: reason; the old output is now PATH",
       .c = {.name = "second name, its old file cannot be removed once replaced", .args = {"in", "out"},
             .before = {{"in", crlf}, {"out", old_output}}, .fault = {.kind = "unlink", .path = ".korvan-"},
             .status = 1, .err = "out: Input/output error; the old output is now {dir}/.korvan-*\n",
             .after = {{"in", crlf}, {"out", lf}, {".korvan-*", old_output}}, .picked = ".korvan-"}},
      {.message = "new_file: reason; the file that had taken its name is now PATH",
       .c = {.name = "in place, a file moved over the name, and the exchange back refused",
             .args = {"in", "in"}, .before = {{"in", crlf}, {"intruder", old_output}},
             .fault = {.kind = "swap-back-fails", .path = "in"},
             .status = 1,
             .err = "in: Operation not permitted; the file that had taken its name is now .korvan-*\n",
             .after = {{"in", lf}, {".korvan-*", old_output}}, .picked = ".korvan-"}},
      {.message = "file_name: reason; the new file, written to meanwhile, is now PATH",
       .c = {.name = "in place, the original and the new file written once exchanged",
             .args = {"in", "in"}, .before = {{"in", crlf}},
             .fault = {.kind = "write-both-after-exchange", .path = "in"},
             .status = 1,
             .err = "in: file changed while being converted; the new file, written to meanwhile, "
                    "is now .korvan-*\n",
             .after = {{"in", written}, {".korvan-*", lf + "written meanwhile\n"}},
             .picked = ".korvan-"}},
      {.message = "file_name: reason; the new file, written to meanwhile, is now PATH",
       .c = intruder_written},
      // korvan-in-place(1), each message as the page shows it.
      {.message = "korvan-in-place: notes.txt: Permission denied",
       .c = {.name = "another's file, as nobody", .args = {"notes.txt"}, .before = {{"notes.txt", crlf}},
             .setup = theirs,
             .status = 1, .err = "korvan-in-place: notes.txt: Permission denied\n",
             .after = {{"notes.txt", crlf}}, .user = nobody},
       .root = true, .in_place = true},
      {.message = "korvan-in-place: old: Is a directory",
       .c = {.name = "a folder", .args = {"old"}, .before = {{"old/x", crlf}},
             .status = 1, .err = "korvan-in-place: old: Is a directory\n", .after = {{"old/x", crlf}}},
       .in_place = true},
      {.message = "korvan-in-place: gone.txt: No such file or directory",
       .c = {.name = "a missing file", .args = {"gone.txt"},
             .status = 1, .err = "korvan-in-place: gone.txt: No such file or directory\n"},
       .in_place = true},
      {.message = "korvan-in-place: log.txt: file changed while being converted",
       .c = {.name = "written while read", .args = {"log.txt"}, .before = {{"log.txt", crlf}},
             .fault = {.kind = "overwrite", .path = "log.txt", .no_times = true},
             .status = 1, .err = "korvan-in-place: log.txt: file changed while being converted\n",
             .after = {{"log.txt", written}}},
       .in_place = true},
      {.message = "korvan-in-place: logo.png: binary (byte 0x1A at offset 6), left as it is",
       .c = {.name = "a binary byte", .args = {"logo.png"}, .before = {{"logo.png", png}},
             .status = 0,
             .err = "korvan-in-place: logo.png: binary (byte 0x1A at offset 6), left as it is\n",
             .after = {{"logo.png", png}}},
       .in_place = true},
      {.message = "korvan-in-place: t/a.txt: symbolic link of another user not followed: t",
       .c = {.name = "a link of another user", .args = {"t/a.txt"},
             .before = {{"real/a.txt", crlf}}, .setup = link_of_nobody,
             .status = 1,
             .err = "korvan-in-place: t/a.txt: symbolic link of another user not followed: t\n",
             .after = {{"real/a.txt", crlf}, {"t", link_to("real")}}},
       .root = true, .in_place = true},
      {.message = "korvan-in-place: old.txt: CR line ends only, left as it is",
       .c = {.name = "CR line ends only", .args = {"old.txt"}, .before = {{"old.txt", "one\rtwo\r"s}},
             .status = 0, .err = "korvan-in-place: old.txt: CR line ends only, left as it is\n", .after = {{"old.txt", "one\rtwo\r"s}}},
       .in_place = true},
      {.message = "korvan-in-place: a.reg: UTF-16LE with an odd length, left as it is",
       .c = {.name = "UTF-16LE with an odd length", .args = {"a.reg"}, .before = {{"a.reg", "\xff\xfe" "a\0\r\0\n\0" "x"s}},
             .status = 0, .err = "korvan-in-place: a.reg: UTF-16LE with an odd length, left as it is\n", .after = {{"a.reg", "\xff\xfe" "a\0\r\0\n\0" "x"s}}},
       .in_place = true},
      {.message = "korvan-in-place: b.txt: UTF-16LE with an unpaired surrogate at offset 8, left as it is",
       .c = {.name = "UTF-16LE with an unpaired surrogate at offset 8", .args = {"b.txt"}, .before = {{"b.txt", "\xff\xfe" "a\0\r\0\n\0" "\x00\xd8" "z\0"s}},
             .status = 0, .err = "korvan-in-place: b.txt: UTF-16LE with an unpaired surrogate at offset 8, left as it is\n", .after = {{"b.txt", "\xff\xfe" "a\0\r\0\n\0" "\x00\xd8" "z\0"s}}},
       .in_place = true},
      {.message = "korvan-in-place: c.txt: UTF-16BE with control character U+0001 at offset 4, left as it is",
       .c = {.name = "UTF-16BE with control character U+0001 at offset 4", .args = {"c.txt"}, .before = {{"c.txt", "\xfe\xff" "\0a" "\0\x01" "\0\r\0\n"s}},
             .status = 0, .err = "korvan-in-place: c.txt: UTF-16BE with control character U+0001 at offset 4, left as it is\n", .after = {{"c.txt", "\xfe\xff" "\0a" "\0\x01" "\0\r\0\n"s}}},
       .in_place = true},
      {.message = "korvan-in-place: d.txt: UTF-32LE with an invalid code point 0x110000 at offset 16, left as it is",
       .c = {.name = "UTF-32LE with an invalid code point 0x110000 at offset 16", .args = {"d.txt"}, .before = {{"d.txt", "\xff\xfe\0\0" "a\0\0\0" "\r\0\0\0" "\n\0\0\0" "\0\0\x11\0"s}},
             .status = 0, .err = "korvan-in-place: d.txt: UTF-32LE with an invalid code point 0x110000 at offset 16, left as it is\n", .after = {{"d.txt", "\xff\xfe\0\0" "a\0\0\0" "\r\0\0\0" "\n\0\0\0" "\0\0\x11\0"s}}},
       .in_place = true},
      {.message = "korvan-in-place: e.txt: UTF-32BE with a length not a multiple of 4, left as it is",
       .c = {.name = "UTF-32BE with a length not a multiple of 4", .args = {"e.txt"}, .before = {{"e.txt", "\0\0\xfe\xff" "\0\0\0a" "xy"s}},
             .status = 0, .err = "korvan-in-place: e.txt: UTF-32BE with a length not a multiple of 4, left as it is\n", .after = {{"e.txt", "\0\0\xfe\xff" "\0\0\0a" "xy"s}}},
       .in_place = true},
      {.message = "korvan-in-place: unknown option '-x'",
       .c = {.name = "an unknown option", .args = {"-x", "a"}, .before = {{"a", crlf}},
             .status = 2,
             .err = "korvan-in-place: unknown option '-x'\n"
                    "Try 'korvan-in-place --help' for more information.\n",
             .after = {{"a", crlf}}},
       .in_place = true},
      {.message = "korvan-in-place: invalid number of jobs: '0'",
       .c = {.name = "no jobs", .args = {"-j", "0", "a"}, .before = {{"a", crlf}},
             .status = 2,
             .err = "korvan-in-place: invalid number of jobs: '0'\n"
                    "Try 'korvan-in-place --help' for more information.\n",
             .after = {{"a", crlf}}},
       .in_place = true},
      {.message = "korvan-in-place: option '-j' needs a number of jobs",
       .c = {.name = "-j last", .args = {"-j"}, .status = 2,
             .err = "korvan-in-place: option '-j' needs a number of jobs\n"
                    "Try 'korvan-in-place --help' for more information.\n"},
       .in_place = true},
  };
  // clang-format on
}

// Every entry of each page has a row, and every row an entry; each message
// given matches its entry's pattern, and korvan-in-place's holds its line.
TEST(Messages, EachEntryHasARow) {
  const std::vector<Row> all = rows();
  std::set<std::string> named;
  for (const Row& row : all) named.insert(row.message);
  std::set<std::string> entries;
  for (const PageText& entry : korvan_entries()) {
    entries.insert(entry.text);
    EXPECT_TRUE(named.contains(entry.text)) << "korvan(1)'s entry without a row: " << entry.text;
    for (const Row& row : all) {
      if (row.message != entry.text || entry.pattern.empty()) continue;
      EXPECT_TRUE(std::regex_match(row.c.err, std::regex(entry.pattern + "\n")))
          << row.c.name << ": " << row.c.err << " is not " << entry.text;
    }
  }
  for (const std::string& message : in_place_messages()) {
    entries.insert(message);
    EXPECT_TRUE(named.contains(message))
        << "korvan-in-place(1)'s message without a row: " << message;
  }
  for (const Row& row : all) {
    EXPECT_TRUE(entries.contains(row.message))
        << "a row for no entry of the pages: " << row.message;
    if (row.in_place) {
      EXPECT_NE(row.c.err.find(std::string(row.message) + "\n"), std::string::npos) << row.c.name;
    }
  }
}

TEST(Messages, EachRowProvoked) {
  if (windows_tool())
    GTEST_SKIP() << "POSIX files and calls; the tool under test is a Windows build";
  if (!dynamically_linked(KORVAN_DYNAMIC_BIN)) {
    GTEST_SKIP() << "no dynamically linked build of the tool to preload a library into";
  }
  std::vector<std::string> not_run;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.message);
    if (row.root && geteuid() != 0) {
      not_run.push_back(row.c.name);
      continue;
    }
    // A memory checker brings its own malloc, which the shim cannot refuse;
    // and korvan-in-place is not the tool it wraps (KORVAN_BIN).
    if (wrapped() && (row.in_place || (row.c.fault.kind != nullptr &&
                                       std::string(row.c.fault.kind) == "no-memory"))) {
      not_run.push_back(row.c.name);
      continue;
    }
    std::optional<InPlaceTool> in_place;
    if (row.in_place) in_place.emplace();
    check_case(row.c);
  }
  if (!not_run.empty()) {
    GTEST_SKIP() << "not run here (they need root, the tool's own malloc, or korvan-in-place): "
                 << testing::PrintToString(not_run);
  }
}

}  // namespace
