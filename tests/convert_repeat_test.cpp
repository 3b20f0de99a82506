// The run called again and again in one process, as a program that converts
// many files does: nothing may carry over from one file to the next, and every
// descriptor and block must be released on every path, failures included.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "convert.h"
#include "harness.h"

using namespace korvan_test;
namespace fs = std::filesystem;

namespace {

std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

// Standard error, captured into a file while the object lives.
class CapturedStderr {
 public:
  explicit CapturedStderr(const fs::path& file) {
    std::fflush(stderr);
    saved_ = dup(2);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~CapturedStderr() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace

TEST(Repeat, ManyRunsInOneProcess) {
  const TempDir dir;
  const fs::path d = dir.path();
  // Large enough for full-size blocks, so a leaked pair shows in the heap.
  std::string text;
  while (text.size() < (600u << 10)) text += "a line of CRLF text\r\n";
  fs::create_directory(d / "folder");
  write_file(d / "empty", "");

  // A case: input, output, whether it converts, and its message.
  struct Run {
    std::string in, out;
    int status;
    std::string err;
  };
  std::vector<Run> runs;
  const int rounds = 40;
  for (int i = 0; i < rounds; ++i) {
    const std::string n = std::to_string(i);
    const std::string src = (d / ("src" + n)).string();
    const std::string place = (d / ("place" + n)).string();
    write_file(src, text);
    write_file(place, text);
    runs.push_back({src, (d / ("out" + n)).string(), 0, ""});
    runs.push_back({place, place, 0, ""});
    runs.push_back(
        {(d / "missing").string(), (d / "out").string(), 1, (d / "missing").string() + "\n"});
    runs.push_back({(d / "empty").string(), (d / "out").string(), 1, "p = malloc(size)\n0 bytes"});
    runs.push_back(
        {(d / "folder").string(), (d / "out").string(), 1, (d / "folder").string() + "\n"});
    runs.push_back(
        {src, (d / "no/such/folder").string(), 1, (d / "no/such/folder").string() + "\n"});
    runs.push_back({src, (d / "folder").string(), 1, (d / "folder").string() + "\n"});
    runs.push_back({src, "/dev/full", 1, "/dev/full: No space left on device\n"});
  }

  // A run of each form first, so that what the process sets up once (the
  // filter's choice of kernel, stdio's buffers, the signal handlers, the one
  // inotify instance) is in the baseline.
  const fs::path log = d / "stderr";
  {
    const CapturedStderr captured(log);
    ASSERT_EQ(convert_file(runs[0].in.c_str(), runs[0].out.c_str()), 0);
    ASSERT_EQ(convert_file(runs[1].in.c_str(), runs[1].out.c_str()), 0);
  }
  const std::size_t descriptors = open_descriptors();
  const std::size_t heap = heap_in_use();

  // A run that goes wrong once goes wrong in most of the hundreds after it:
  // each check stops at its first difference, or it would print for minutes.
  std::string want_err;
  {
    const CapturedStderr captured(log);
    for (const Run& r : runs) {
      const int status = convert_file(r.in.c_str(), r.out.c_str());
      want_err += r.err;
      if (status != r.status) {
        ADD_FAILURE() << r.in << " -> " << r.out << ": status " << status << ", not " << r.status
                      << " (" << want_err.size() << " bytes of messages so far)";
        break;
      }
    }
  }
  // Every message as the run alone would give it: nothing carried over.
  const std::string got_err = read_file(log).value_or("?");
  if (got_err != want_err) {
    const auto at = std::mismatch(got_err.begin(), got_err.end(), want_err.begin(), want_err.end());
    const auto line_start = [](const std::string& text, std::size_t at) {
      const std::size_t nl = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
      return nl == std::string::npos ? 0 : nl + 1;
    };
    const auto line_at = [&](const std::string& text, std::size_t at) {
      const std::size_t start = line_start(text, at);
      return text.substr(start, text.find('\n', start) - start);
    };
    const auto offset = static_cast<std::size_t>(at.first - got_err.begin());
    ADD_FAILURE() << "the messages part at byte " << offset << ": got line \""
                  << line_at(got_err, offset) << "\", not \"" << line_at(want_err, offset) << "\"";
  }
  EXPECT_EQ(open_descriptors(), descriptors);
  // Freed blocks may stay in the allocator's pools; one leaked pair of blocks
  // per failed run would be tens of MiB.
  EXPECT_LT(heap_in_use(), heap + (64u << 10)) << "heap grew from " << heap;
  const std::string want = without_cr(text);
  for (int i = 0; i < rounds; ++i) {
    const std::string n = std::to_string(i);
    const std::optional<std::string> out = read_file(d / ("out" + n));
    const std::optional<std::string> place = read_file(d / ("place" + n));
    if (out != want || place != want) {
      ADD_FAILURE() << "round " << n << ": out" << n << " holds "
                    << (out ? std::to_string(out->size()) + " bytes" : "nothing") << ", place" << n
                    << " " << (place ? std::to_string(place->size()) + " bytes" : "nothing")
                    << ", not the " << want.size() << " converted";
      break;
    }
  }
  // No new file left in any folder.
  for (const std::string& name : list_dir(d)) EXPECT_NE(name.rfind(".korvan-", 0), 0u) << name;
}
