// korvan-in-place -j N: whatever the number of jobs, each file is converted
// as one job converts it, and what is said of the files, and the status,
// are the same, in the order of the names.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using namespace korvan_test;
namespace fs = std::filesystem;

namespace {

const uid_t nobody = 65534;  // Debian's unprivileged user; its group has the same id
const std::vector<std::string> job_counts = {"1", "2", "8"};

std::string note(const std::string& name, const std::string& why) {
  return "korvan-in-place: " + name + ": " + why + ", left as it is\n";
}

// A file the tool must read to its end before it knows it is not text: its
// note comes late, after those of small files named after it, where
// notes are given as they come.
std::string late_binary() {
  std::string text;
  while (text.size() < (std::size_t{8} << 20)) text += "a line of text before the end\r\n";
  return text + std::string(1, '\0');
}

// Each case once for each number of jobs, with the same expectations.
void check_at_each_count(const Case& c) {
  for (const std::string& jobs : job_counts) {
    Case at = c;
    at.name = c.name + ", -j " + jobs;
    at.args.insert(at.args.begin(), {"-j", jobs});
    check_case(at);
  }
}

}  // namespace

TEST(InPlaceJobs, SameAtAnyNumberOfJobs) {
  if (windows_tool()) GTEST_SKIP() << "one file at a time on Windows";
  const InPlaceTool tool;
  std::vector<Case> cases;
  {
    // Forty files, each named twice running, one more by a link and by
    // another spelling: two jobs must never convert one file at once.
    Case c{.name = "named twice, through a link and by another spelling"};
    for (int i = 0; i < 40; ++i) {
      const std::string name = "f" + std::to_string(i);
      c.before[name] = crlf;
      c.after[name] = lf;
      c.args.insert(c.args.end(), {name, name});
      if (i % 10 == 3) {
        c.args.insert(c.args.end(), {"link" + std::to_string(i), "./" + name});
        c.after["link" + std::to_string(i)] = lf;
      }
    }
    c.setup = [](Scene& s) {
      for (int i = 3; i < 40; i += 10) {
        fs::create_symlink("f" + std::to_string(i), s.dir / ("link" + std::to_string(i)));
      }
    };
    cases.push_back(c);
  }
  {
    // Hard links: each name converted, one after the other, never both at once.
    Case c{.name = "two hard links of each file"};
    for (int i = 0; i < 30; ++i) {
      const std::string name = "h" + std::to_string(i);
      c.before[name] = crlf;
      c.after[name] = lf;
      c.after[name + ".link"] = lf;
      c.args.insert(c.args.end(), {name, name + ".link"});
    }
    c.setup = [](Scene& s) {
      for (int i = 0; i < 30; ++i) {
        const std::string name = "h" + std::to_string(i);
        fs::create_hard_link(s.dir / name, s.dir / (name + ".link"));
      }
    };
    cases.push_back(c);
  }
  {
    // Notes in the order of the names, the slow one first.
    Case c{.name = "notes in the order of the names"};
    const std::string slow = late_binary();
    c.before["slow.bin"] = slow;
    c.after["slow.bin"] = slow;
    c.args.push_back("slow.bin");
    c.err =
        note("slow.bin", "binary (byte 0x00 at offset " + std::to_string(slow.size() - 1) + ")");
    for (int i = 0; i < 30; ++i) {
      const std::string text = "t" + std::to_string(i);
      const std::string bin = "b" + std::to_string(i);
      c.before[text] = crlf;
      c.after[text] = lf;
      c.before[bin] = "x\x01y\r\n";
      c.after[bin] = "x\x01y\r\n";
      c.args.insert(c.args.end(), {text, bin, "missing" + std::to_string(i)});
      c.err += note(bin, "binary (byte 0x01 at offset 1)") + "korvan-in-place: missing" +
               std::to_string(i) + ": No such file or directory\n";
    }
    c.status = 1;
    cases.push_back(c);
  }
  {
    // A file whose new file cannot be made fails; the others, in every
    // job, are converted. Run as nobody: the folder "locked" is root's.
    Case c{.name = "one failure among many"};
    for (int i = 0; i < 30; ++i) {
      const std::string name = "o" + std::to_string(i);
      c.before[name] = crlf;
      c.after[name] = lf;
      c.args.push_back(name);
      if (i == 12) c.args.push_back("locked/in");
    }
    c.before["locked/in"] = crlf;
    c.after["locked/in"] = crlf;
    c.setup = [](Scene& s) {
      ASSERT_EQ(chmod(s.dir.c_str(), 0777), 0);
      for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(chown((s.dir / ("o" + std::to_string(i))).c_str(), nobody, nobody), 0);
      }
      ASSERT_EQ(chown((s.dir / "locked/in").c_str(), nobody, nobody), 0);
      ASSERT_EQ(chmod((s.dir / "locked").c_str(), 0755), 0);
    };
    c.user = nobody;
    c.status = 1;
    c.err = "korvan-in-place: locked/in: Permission denied\n";
    if (geteuid() == 0) cases.push_back(c);
  }
  {
    // More jobs than files.
    cases.push_back({.name = "one file",
                     .args = {"a"},
                     .before = {{"a", crlf}},
                     .status = 0,
                     .after = {{"a", lf}}});
  }
  {
    // --check's list: each file once, by its first name, in the order of the names.
    Case c{.name = "--check"};
    c.args.push_back("--check");
    for (int i = 0; i < 30; ++i) {
      const std::string name = "c" + std::to_string(i);
      c.before[name] = i % 3 == 0 ? lf : crlf;
      c.after[name] = c.before[name];
      c.args.insert(c.args.end(), {name + ".link", name, "./" + name});
      if (i % 3 != 0) c.out += name + ".link\n";
    }
    c.setup = [](Scene& s) {
      for (int i = 0; i < 30; ++i) {
        const std::string name = "c" + std::to_string(i);
        fs::create_hard_link(s.dir / name, s.dir / (name + ".link"));
      }
    };
    for (const auto& [name, bytes] : c.before) c.after[name + ".link"] = bytes;
    c.status = 1;
    cases.push_back(c);
  }
  for (const Case& c : cases) check_at_each_count(c);
}

// A catchable signal at a random moment of a run of many files, and a second
// right after: every file old or new, and no new file left, at any number of
// jobs; also where the system has no unnamed files, and each new file has
// its name, in another job's record, while it is written.
TEST(InPlaceJobs, SignalAtRandomMoments) {
  if (windows_tool()) GTEST_SKIP() << "one file at a time on Windows";
  if (wrapped()) GTEST_SKIP() << "a wrapper's own time would decide the moments";
  const InPlaceTool tool;
  std::mt19937 random(20270103);
  std::uniform_int_distribution<int> microseconds(0, 6000);
  const std::string big = crlf_text(2000);
  // The fault library, preloaded under ThreadSanitizer's runtime, crashes it.
#ifdef KORVAN_TEST_TSAN
  const bool can_name = false;
#else
  const bool can_name = native_tool() && dynamically_linked(KORVAN_DYNAMIC_BIN);
#endif
  for (const std::string& jobs : job_counts) {
    for (int round = 0; round < 8; ++round) {
      const bool named = round % 2 == 1 && can_name;
      const TempDir dir;
      fs::create_directory(dir.path() / "a");
      fs::create_directory(dir.path() / "b");
      const FaultsMet met;
      Env env;
      if (named) inject(env, {.kind = "none", .path = "", .no_tmpfile = true}, dir.path(), met);
      std::vector<std::string> args = {tool_binary(), "-j", jobs};
      for (int i = 0; i < 300; ++i) {
        const std::string name = (i % 2 == 0 ? "a/" : "b/") + std::to_string(i);
        write_file(dir.path() / name, i % 7 == 0 ? big : crlf);
        args.push_back(name);
      }
      const int delay = microseconds(random);
      SCOPED_TRACE("-j " + jobs + (named ? ", named from the start" : "") + ", SIGTERM after " +
                   std::to_string(delay) + " us");
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        default_signals();
        if (chdir(dir.path().c_str()) != 0) _exit(127);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(delay));
      kill(pid, SIGTERM);
      // A second one, as a second Ctrl-C, taken by another thread while the
      // first signal's handler undoes: it must not cut that short.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      kill(pid, SIGTERM);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE((WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
                  (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM))
          << status;
      for (int i = 0; i < 300; ++i) {
        const std::string name = (i % 2 == 0 ? "a/" : "b/") + std::to_string(i);
        const std::string before = i % 7 == 0 ? big : crlf;
        const std::optional<std::string> got = read_file(dir.path() / name);
        EXPECT_TRUE(got == before || got == without_cr(before)) << name;
        if (WIFEXITED(status)) {
          EXPECT_EQ(got, without_cr(before)) << name;
        }
      }
      for (const std::string& name : all_files(dir.path())) {
        EXPECT_FALSE(fs::path(name).filename().string().starts_with(".korvan-")) << name;
      }
    }
  }
}
