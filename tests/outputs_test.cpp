// A second name: a new file beside it takes the name only once complete, so
// that the name holds its old bytes or the whole result; where a replace is
// not the right tool, the name itself is written through, as before. POSIX
// only: owners, modes, attributes, links, signals, FUSE.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "harness.h"

using namespace korvan_test;
namespace fs = std::filesystem;

namespace {

const char* const windows_skip = "POSIX files and calls; the tool under test is a Windows build";
const uid_t nobody = 65534;  // Debian's unprivileged user; its group has the same id

// Sets a kernel setting for as long as the object lives, then puts it back.
class Setting {
 public:
  Setting(const char* file, const char* value) : file_(file) {
    std::ifstream in(file_);
    std::getline(in, old_);
    std::ofstream(file_) << value;
    std::ifstream check(file_);
    std::string now;
    std::getline(check, now);
    ok_ = now == value;
  }
  ~Setting() { std::ofstream(file_) << old_; }
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;
  bool ok() const { return ok_; }

 private:
  const char* file_;
  std::string old_;
  bool ok_ = false;
};

// Unmounts a FUSE file system when the test ends, however it ends.
class FuseMount {
 public:
  explicit FuseMount(fs::path where) : where_(std::move(where)) {}
  ~FuseMount() { std::system(("fusermount -u '" + where_.string() + "' 2>/dev/null").c_str()); }
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

 private:
  fs::path where_;
};

std::string xattr(const fs::path& file, const char* name) {
  char value[256];
  const ssize_t n = getxattr(file.c_str(), name, value, sizeof value);
  return n < 0 ? std::string("none") : std::string(value, static_cast<size_t>(n));
}

}  // namespace

// Whatever ends the run part way, the name holds what it held, or nothing if
// it did not exist. A hard-linked output is written through: every link sees
// the result, and no byte of the old, longer content stays behind it.
TEST(Outputs, WholeOrNothing) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  const std::string text = crlf_text(60000);  // over 2 MiB: written in many windows
  const std::string longer = old_output + std::string(3 << 20, 'x');
  const auto hard_linked_out = [](Scene& s) {
    fs::create_hard_link(s.dir / "out", s.dir / "out2");
  };
  // clang-format off
  const std::vector<Case> cases = {
      {.name = "SIGKILL part way", .args = {"in", "out"}, .before = {{"in", text}, {"out", old_output}},
       .fault = {.kind = "raise-part-way", .path = "in", .signal = SIGKILL},
       .status = 128 + SIGKILL, .after = {{"in", text}, {"out", old_output}}},
      {.name = "SIGKILL part way, no output before", .args = {"in", "out"}, .before = {{"in", text}},
       .fault = {.kind = "raise-part-way", .path = "in", .signal = SIGKILL},
       .status = 128 + SIGKILL, .after = {{"in", text}, {"out", std::nullopt}}},
      {.name = "SIGKILL part way, default output", .args = {"in"},
       .before = {{"in", text}, {"KORVAN.txt", old_output}},
       .fault = {.kind = "raise-part-way", .path = "in", .signal = SIGKILL},
       .status = 128 + SIGKILL, .after = {{"in", text}, {"KORVAN.txt", old_output}}},
      // Without unnamed files, no handler runs for SIGKILL: the new file stays, in part.
      {.name = "SIGKILL part way, no unnamed files", .args = {"in", "out"},
       .before = {{"in", text}, {"out", old_output}},
       .fault = {.kind = "raise-part-way", .path = "in", .signal = SIGKILL, .no_tmpfile = true},
       .status = 128 + SIGKILL,
       .after = {{"in", text}, {"out", old_output}, {".korvan-*", part_of(without_cr(text))}},
       .picked = ".korvan-"},
      {.name = "SIGTERM part way, no unnamed files", .args = {"in", "out"},
       .before = {{"in", text}, {"out", old_output}},
       .fault = {.kind = "raise-part-way", .path = "in", .signal = SIGTERM, .no_tmpfile = true},
       .status = 128 + SIGTERM, .after = {{"in", text}, {"out", old_output}}},
      {.name = "read fails part way", .args = {"in", "out"}, .before = {{"in", text}, {"out", old_output}},
       .fault = {.kind = "read-part-way", .path = "in"},
       .status = 1, .err = "in: Input/output error\n", .after = {{"in", text}, {"out", old_output}}},
      {.name = "converted over a longer output", .args = {"in", "out"},
       .before = {{"in", text}, {"out", longer}},
       .status = 0, .after = {{"in", text}, {"out", without_cr(text)}}},
      {.name = "hard-linked output, written through", .args = {"in", "out"},
       .before = {{"in", text}, {"out", longer}}, .setup = hard_linked_out,
       .status = 0, .after = {{"in", text}, {"out", without_cr(text)}, {"out2", without_cr(text)}}},
      {.name = "hard-linked output, read fails part way", .args = {"in", "out"},
       .before = {{"in", text}, {"out", longer}}, .setup = hard_linked_out,
       .fault = {.kind = "read-part-way", .path = "in"},
       .status = 1, .err = "in: Input/output error\n", .after = {{"in", text}, {"out", ""}, {"out2", ""}}},
      // The output's name made a link to the input between the look at it and its open.
      {.name = "output linked to the input before it is opened", .args = {"in", "out"},
       .before = {{"in", text}, {"out", old_output}},
       .fault = {.kind = "link-onto-input", .path = "out", .target = "in"},
       .status = 1, .err = "in: file changed while being converted\n",
       .after = {{"in", text}, {"out", text}}},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
}

// An existing output keeps its owner, group, mode, ACL and attributes, less
// what belongs to its old bytes: file capabilities go, as with any write, and
// the set-id bits go for a caller without the right to keep them. A new
// output gets the mode the umask gives.
TEST(Outputs, KeepsWhatTheFileHad) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  if (geteuid() != 0) GTEST_SKIP() << "needs root: files of another owner, capabilities";
  const auto nobodys_setuid_out = [](Scene& s) {
    const fs::path out = s.dir / "out";
    ASSERT_EQ(chown(out.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod(out.c_str(), 04750), 0);
    ASSERT_EQ(setxattr(out.c_str(), "user.note", "kept", 4, 0), 0);
    // A capability set (version 2, CAP_NET_RAW permitted).
    const unsigned char cap[20] = {0, 0, 0, 2, 0, 0x20, 0, 0};
    ASSERT_EQ(setxattr(out.c_str(), "security.capability", cap, sizeof cap, 0), 0);
    ASSERT_EQ(chmod(s.dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod((s.dir / "in").c_str(), 0644), 0);
  };
  const auto check_as = [](mode_t mode) {
    return [=](const fs::path& dir) {
      owned("out", nobody, nobody, mode)(dir);
      EXPECT_EQ(xattr(dir / "out", "user.note"), "kept");
      EXPECT_EQ(xattr(dir / "out", "security.capability"), "none");
    };
  };
  const auto new_out = [](const fs::path& dir) {
    struct stat st {};
    ASSERT_EQ(stat((dir / "out").c_str(), &st), 0);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
  };
  // clang-format off
  const std::vector<Case> cases = {
      {.name = "root keeps the set-user-ID bit", .args = {"in", "out"},
       .before = {{"in", crlf}, {"out", old_output}}, .setup = nobodys_setuid_out,
       .status = 0, .after = {{"in", crlf}, {"out", lf}}, .check = check_as(04750)},
      {.name = "the owner, without CAP_FSETID, loses it", .args = {"in", "out"},
       .before = {{"in", crlf}, {"out", old_output}}, .setup = nobodys_setuid_out,
       .status = 0, .after = {{"in", crlf}, {"out", lf}}, .user = nobody, .check = check_as(0750)},
      {.name = "a new output", .args = {"in", "out"}, .before = {{"in", crlf}},
       .status = 0, .after = {{"in", crlf}, {"out", lf}}, .check = new_out},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
}

// Where the system refuses root an open for writing, a rename over the file
// must not get around it: another user's file in a sticky folder
// (fs.protected_regular), and a link there that leads to root's file
// (fs.protected_symlinks). Refused as an open is; nothing changes.
TEST(Outputs, ProtectedInStickyFolders) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  if (geteuid() != 0) GTEST_SKIP() << "needs root: kernel settings, files of another owner";
  const Setting regular("/proc/sys/fs/protected_regular", "1");
  const Setting symlinks("/proc/sys/fs/protected_symlinks", "1");
  if (!regular.ok() || !symlinks.ok())
    GTEST_SKIP() << "the kernel's protections cannot be set here";
  const auto sticky = [](Scene& s) {
    fs::create_directory(s.dir / "tmp");
    ASSERT_EQ(chmod((s.dir / "tmp").c_str(), 01777), 0);
    write_file(s.dir / "tmp/theirs", old_output);
    ASSERT_EQ(chown((s.dir / "tmp/theirs").c_str(), nobody, nobody), 0);
    fs::create_symlink("../roots", s.dir / "tmp/link");
    ASSERT_EQ(lchown((s.dir / "tmp/link").c_str(), nobody, nobody), 0);
  };
  // clang-format off
  const std::vector<Case> cases = {
      {.name = "another user's file in a sticky folder", .args = {"in", "tmp/theirs"},
       .before = {{"in", crlf}, {"roots", old_output}}, .setup = sticky,
       .status = 1, .err = "tmp/theirs\n",
       .after = {{"in", crlf}, {"roots", old_output}, {"tmp/theirs", old_output},
                 {"tmp/link", link_to("../roots")}}},
      {.name = "another user's link in a sticky folder to root's file", .args = {"in", "tmp/link"},
       .before = {{"in", crlf}, {"roots", old_output}}, .setup = sticky,
       .status = 1, .err = "tmp/link\n",
       .after = {{"in", crlf}, {"roots", old_output}, {"tmp/theirs", old_output},
                 {"tmp/link", link_to("../roots")}}},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
}

// The same file through another view of it (bindfs over the folder): its
// device and inode numbers differ there, so only the replace keeps the input
// whole while it is read.
TEST(Outputs, SameFileThroughAnotherView) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a FUSE mount";
  if (std::system("command -v bindfs >/dev/null") != 0) GTEST_SKIP() << "bindfs is not installed";
  const TempDir dir;
  const fs::path src = dir.path() / "src";
  const fs::path view = dir.path() / "view";
  fs::create_directory(src);
  fs::create_directory(view);
  const std::string text = crlf_text(30000);
  if (std::system(("bindfs '" + src.string() + "' '" + view.string() + "'").c_str()) != 0) {
    GTEST_SKIP() << "bindfs cannot mount here";
  }
  const FuseMount mounted(view);
  for (const auto& [from, to] : {std::pair{"view/f", "src/f"}, std::pair{"src/f", "view/f"}}) {
    SCOPED_TRACE(std::string(from) + " -> " + to);
    write_file(src / "f", text);
    const Result r = run_tool({from, to}, dir.path());
    // Converted, or refused: never emptied, never part of it.
    const auto got = read_file(src / "f");
    EXPECT_TRUE(got == (r.status == 0 ? without_cr(text) : text))
        << r.err << "; " << (got ? got->size() : 0) << " bytes";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(list_dir(src), std::vector<std::string>{"f"});
  }
}

// A FAT file system through FUSE: no owners, fixed modes, no ACLs, and one
// file under names that differ in case only. In place must convert; a copy
// to the same file under another spelling converts, or is refused, but never
// empties it.
TEST(Outputs, FatThroughFuse) {
  if (windows_tool()) GTEST_SKIP() << windows_skip;
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a FUSE mount";
  if (std::system("command -v fusefat >/dev/null && command -v mkfs.vfat >/dev/null") != 0) {
    GTEST_SKIP() << "fusefat or mkfs.vfat is not installed";
  }
  const TempDir dir;
  const fs::path image = dir.path() / "fat.img";
  const fs::path mnt = dir.path() / "m";
  fs::create_directory(mnt);
  fs::resize_file((write_file(image, ""), image), 32 << 20);
  if (std::system(("mkfs.vfat '" + image.string() + "' >/dev/null && fusefat -o rw+ '" +
                   image.string() + "' '" + mnt.string() + "' >/dev/null")
                      .c_str()) != 0) {
    GTEST_SKIP() << "fusefat cannot mount here";
  }
  const FuseMount mounted(mnt);
  const std::string text = crlf_text(3000);
  write_file(mnt / "a.txt", text);
  Result r = run_tool({"m/a.txt", "m/a.txt"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(mnt / "a.txt") == without_cr(text));

  write_file(mnt / "b.txt", text);
  r = run_tool({"m/b.txt", "m/B.TXT"}, dir.path());
  const auto got = read_file(mnt / "b.txt");
  EXPECT_TRUE(got == (r.status == 0 ? without_cr(text) : text))
      << r.err << "; " << (got ? got->size() : 0) << " bytes";
  EXPECT_EQ(list_dir(mnt).size(), 2u);
}
