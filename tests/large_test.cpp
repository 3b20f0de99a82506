// Files as large as users meet them, converted in 64 MiB of memory: a memory
// cgroup (a container's limit: going over it ends the run by the
// out-of-memory killer) or an address-space limit (ulimit -v: an allocation
// fails). The tool streams its input through blocks of a fixed size, so it
// needs a few MiB whatever the input's size; a run that held the whole input
// would be killed or refused here.
//
// The inputs: a 512 MiB text, and sparse inputs just past 2 GiB and 4 GiB,
// where a 32-bit size or a single read() or write() would go wrong: zeros,
// with CRs and CR LF pairs around the 2^30 (largest single read and write),
// 2^31 and 2^32 marks, of which only the bytes around those marks are
// compared. Each case needs its output's size in free disk, plus the input's
// for the text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

using namespace korvan_test;
namespace fs = std::filesystem;

namespace {

const int64_t MiB = int64_t{1} << 20;
const int64_t GiB = int64_t{1} << 30;

// The memory each run gets, whatever the input's size.
const int64_t memory_limit = 64 * MiB;
// The most the tool itself may hold resident: a few MiB of blocks and program.
const int64_t peak_limit = 16 * MiB;

// An input file the test can write, and check the tool's output of.
class Input {
 public:
  virtual ~Input() = default;
  virtual int64_t size() const = 0;
  // Bytes it takes on disk.
  virtual int64_t on_disk() const = 0;
  virtual void write(const fs::path& file) const = 0;
  // Checks with gtest assertions that file holds what the tool makes of the input.
  virtual void check(const fs::path& file) const = 0;
};

// size zero bytes with the bytes of marks laid over them.
class SparseInput : public Input {
 public:
  explicit SparseInput(int64_t size) : size_(size) {
    // Around each boundary b: CRs at b - 1 and at b itself followed by LF, a
    // CR LF pair across the page boundary before b, a lone CR just after b,
    // and a CR LF pair across the next 64-byte block boundary.
    for (int64_t b = GiB; b < size; b += GiB) {
      put(b - 4097, "\r\n");
      put(b - 1, "\r\r\n");
      put(b + 5, "\r");
      put(b + 62, "a\r\nb");
    }
    put(0, "\r\n");          // the very first byte
    put(4094, "b\r\nc");     // the first page boundary
    put(size - 3, "z\r\r");  // the very last bytes
  }

  int64_t size() const override { return size_; }
  int64_t on_disk() const override { return 0; }

  void write(const fs::path& file) const override {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size_), 0);
    for (const auto& [at, byte] : marks_) ASSERT_EQ(pwrite(fd, &byte, 1, at), 1);
    ASSERT_EQ(close(fd), 0);
  }

  // The output's size, and its bytes within 100 of each mark.
  void check(const fs::path& file) const override {
    const int64_t out_size = size_ - crs_before(size_);
    ASSERT_EQ(fs::file_size(file), static_cast<std::uintmax_t>(out_size));
    const int fd = open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (const auto& mark : marks_) {
      const int64_t from = std::max<int64_t>(0, mark.first - 100);
      const int64_t to = std::min(size_, mark.first + 100);
      std::string expected;
      for (int64_t i = from; i < to; ++i) {
        if (at(i) != '\r') expected += at(i);
      }
      const int64_t out_from = from - crs_before(from);
      std::string got(expected.size(), '?');
      const ssize_t n = pread(fd, got.data(), got.size(), out_from);
      got.resize(n < 0 ? 0 : static_cast<size_t>(n));
      EXPECT_EQ(got, expected) << "input bytes " << from << " to " << to << ", output from "
                               << out_from;
    }
    close(fd);
  }

 private:
  void put(int64_t at, const std::string& bytes) {
    if (at < 0 || at + static_cast<int64_t>(bytes.size()) > size_) return;
    for (size_t i = 0; i < bytes.size(); ++i) marks_[at + static_cast<int64_t>(i)] = bytes[i];
  }

  char at(int64_t i) const {
    const auto it = marks_.find(i);
    return it == marks_.end() ? '\0' : it->second;
  }

  // How many CRs lie before offset i.
  int64_t crs_before(int64_t i) const {
    int64_t n = 0;
    for (const auto& [at, byte] : marks_) n += at < i && byte == '\r';
    return n;
  }

  int64_t size_;
  std::map<int64_t, char> marks_;
};

// size bytes of CRLF lines of 0 to 120 printable bytes, with a lone CR now
// and then, made a block at a time from a fixed seed: the check makes the
// same bytes again, so an input converted in place needs no second copy.
class TextInput : public Input {
 public:
  explicit TextInput(int64_t size) : size_(size) {}

  int64_t size() const override { return size_; }
  int64_t on_disk() const override { return size_; }

  void write(const fs::path& file) const override {
    std::ofstream f(file, std::ios::binary);
    each_block([&](const std::string& block) {
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
      return true;
    });
    ASSERT_TRUE(f.good()) << "cannot write " << file;
  }

  // The whole output, a block at a time, against the text less its CRs.
  void check(const fs::path& file) const override {
    std::ifstream out(file, std::ios::binary);
    std::string got;
    int64_t at = 0;
    each_block([&](const std::string& block) {
      const std::string expected = without_cr(block);
      got.assign(expected.size(), '?');
      out.read(got.data(), static_cast<std::streamsize>(got.size()));
      got.resize(static_cast<size_t>(out.gcount()));
      EXPECT_TRUE(got == expected)
          << "the output differs within " << expected.size() << " bytes from offset " << at;
      at += static_cast<int64_t>(got.size());
      return got == expected;
    });
    char extra;
    EXPECT_FALSE(out.read(&extra, 1)) << "the output is longer than " << at << " bytes";
  }

 private:
  // Calls f with each 1 MiB of the text in order (less at the end), while it returns true.
  void each_block(const std::function<bool(const std::string&)>& f) const {
    std::string block;
    std::uint64_t x = 7;
    for (int64_t done = 0; done < size_;) {
      block.clear();
      while (block.size() < static_cast<size_t>(MiB)) {
        x = x * 6364136223846793005u + 1442695040888963407u;
        const auto len = static_cast<size_t>((x >> 33) % 121);
        for (size_t i = 0; i < len; ++i) block += static_cast<char>(' ' + (x >> (i % 29)) % 95);
        block += (x >> 20) % 50 == 0 ? "\r" : "\r\n";
      }
      block.resize(static_cast<size_t>(std::min<int64_t>(size_ - done, MiB)));
      if (!f(block)) return;
      done += static_cast<int64_t>(block.size());
    }
  }

  int64_t size_;
};

// A memory cgroup made below the one this process is in (cgroup v1's memory
// hierarchy, or v2 where the memory controller can be enabled), limited to
// limit bytes. This process moves into it only for the tool's run, so that
// the tool starts inside it as any child of a shell in a container would.
class MemoryCgroup {
 public:
  explicit MemoryCgroup(int64_t limit) {
    std::ifstream cgroups("/proc/self/cgroup");
    std::string line;
    std::string v1_path;
    std::string v2_path;
    while (std::getline(cgroups, line)) {
      const size_t a = line.find(':');
      const size_t b = line.find(':', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      const std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
      if (controllers.find(",memory,") != std::string::npos) v1_path = line.substr(b + 1);
      if (controllers == ",,") v2_path = line.substr(b + 1);
    }
    if (!v1_path.empty()) {
      v1_ = true;
      home_ = mount_point(false) + v1_path;
    } else if (!v2_path.empty()) {
      home_ = mount_point(true) + v2_path;
    }
    if (home_.empty() || !fs::exists(home_ + "/cgroup.procs")) {
      why_not_ = "no cgroup v1 memory hierarchy or cgroup v2 hierarchy is mounted";
      return;
    }
    if (!v1_) {
      std::string enabled;
      std::ifstream(home_ + "/cgroup.subtree_control") >> std::ws >> enabled;
      if (enabled.find("memory") == std::string::npos &&
          !put("cgroup.subtree_control", "+memory", home_)) {
        why_not_ =
            "cannot enable the memory controller below " + home_ + ": " + std::strerror(errno);
        return;
      }
    }
    path_ = home_ + "/korvan-large-" + std::to_string(getpid());
    if (mkdir(path_.c_str(), 0755) != 0) {
      why_not_ = "cannot make " + path_ + ": " + std::strerror(errno);
      path_.clear();
      return;
    }
    if (!put(v1_ ? "memory.limit_in_bytes" : "memory.max", std::to_string(limit), path_)) {
      why_not_ = "cannot limit the memory of " + path_ + ": " + std::strerror(errno);
    }
  }
  ~MemoryCgroup() {
    if (!path_.empty()) rmdir(path_.c_str());
  }
  MemoryCgroup(const MemoryCgroup&) = delete;
  MemoryCgroup& operator=(const MemoryCgroup&) = delete;

  // Empty when the cgroup is there with its limit.
  const std::string& why_not() const { return why_not_; }
  // Moves this process in, or back to where it was.
  bool enter() { return put("cgroup.procs", "0", path_); }
  bool leave() { return put("cgroup.procs", "0", home_); }
  // The most memory the cgroup has held, in bytes; -1 where the system does not say.
  int64_t peak() const {
    int64_t bytes = -1;
    std::ifstream(path_ + (v1_ ? "/memory.max_usage_in_bytes" : "/memory.peak")) >> bytes;
    return bytes;
  }

 private:
  // Where the hierarchy is mounted: v1's with the memory controller, or v2's.
  static std::string mount_point(bool v2) {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
      std::istringstream fields(line);
      std::string id, parent, device, root, at, word;
      fields >> id >> parent >> device >> root >> at;
      while (fields >> word && word != "-") {
      }
      std::string type, source, options;
      fields >> type >> source >> options;
      // Mounted from below the hierarchy's root (a container's view): paths are already relative to
      // it.
      if (root != "/") continue;
      if (v2 && type == "cgroup2") return at;
      if (!v2 && type == "cgroup" && ("," + options + ",").find(",memory,") != std::string::npos) {
        return at;
      }
    }
    return "";
  }

  static bool put(const char* file, const std::string& text, const std::string& dir) {
    const int fd = open((dir + "/" + file).c_str(), O_WRONLY);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int saved = errno;
    close(fd);
    errno = saved;
    return ok;
  }

  bool v1_ = false;
  std::string home_;  // the cgroup this process was in
  std::string path_;  // the one made for the tool
  std::string why_not_;
};

// Flushes file and drops it from the page cache, so that reading it is
// charged to the tool's cgroup, as for a file no one has read lately.
void drop_from_cache(const fs::path& file) {
  const int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fdatasync(fd), 0);
  EXPECT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  close(fd);
}

enum class Limit { cgroup, address_space };

struct Row {
  const char* name;
  bool text;      // a TextInput, else a SparseInput
  int64_t size;   // of the input
  bool in_place;  // korvan in in, else korvan in out
  Limit limit;    // how the run is held to memory_limit
};

const Row rows[] = {
    {"Text512MiBInACgroup", true, 512 * MiB, false, Limit::cgroup},
    {"Text512MiBUnderUlimitV", true, 512 * MiB, false, Limit::address_space},
    {"Text512MiBInPlaceUnderUlimitV", true, 512 * MiB, true, Limit::address_space},
    {"Over2GiBInACgroup", false, 2 * GiB + 4096 + 7, false, Limit::cgroup},
    {"Over4GiBInACgroup", false, 4 * GiB + 4096 + 7, false, Limit::cgroup},
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class Large : public testing::TestWithParam<Row> {};

TEST_P(Large, ConvertsIn64MiB) {
  const Row& row = GetParam();
  if (wrapped()) GTEST_SKIP() << "a wrapper's own memory would count against the limit";
  std::unique_ptr<Input> input;
  if (row.text) {
    input = std::make_unique<TextInput>(row.size);
  } else {
    input = std::make_unique<SparseInput>(row.size);
  }
  TempDir dir;
  // The output is never larger than the input; in place, the new file sits
  // beside the input until it replaces it.
  const int64_t need = input->on_disk() + input->size() + GiB / 2;
  const auto space = fs::space(dir.path()).available;
  if (space < static_cast<std::uintmax_t>(need)) {
    GTEST_SKIP() << "needs " << need / MiB << " MiB of free disk, has " << space / MiB;
  }
  std::optional<MemoryCgroup> cgroup;
  Limits limits;
  if (row.limit == Limit::cgroup) {
    cgroup.emplace(memory_limit);
    if (!cgroup->why_not().empty()) GTEST_SKIP() << "no memory cgroup: " << cgroup->why_not();
  } else {
    limits.address_space = memory_limit;
  }

  const fs::path in = dir.path() / "in";
  input->write(in);
  drop_from_cache(in);
  if (HasFatalFailure()) return;

  const std::vector<std::string> args = {"in", row.in_place ? "in" : "out"};
  if (cgroup) {
    ASSERT_TRUE(cgroup->enter()) << std::strerror(errno);
  }
  const Result r = run_tool(args, dir.path(), limits);
  if (cgroup) {
    ASSERT_TRUE(cgroup->leave()) << std::strerror(errno);
    std::cout << "the cgroup's peak " << cgroup->peak() / MiB << " MiB of " << memory_limit / MiB
              << "\n";
  }
  // The largest of this process's children so far: ctest runs each case in a
  // process of its own, whose only child is the tool.
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  std::cout << "the tool's peak resident memory " << usage.ru_maxrss << " KiB\n";
  EXPECT_EQ(r.err, "");
  EXPECT_LE(usage.ru_maxrss * 1024, peak_limit);
  ASSERT_EQ(r.status, 0) << (r.status == 137
                                 ? "(ended by SIGKILL, as the out-of-memory killer does)"
                                 : "");

  const std::vector<std::string> files =
      row.in_place ? std::vector<std::string>{"in"} : std::vector<std::string>{"in", "out"};
  EXPECT_EQ(list_dir(dir.path()), files);
  input->check(dir.path() / args[1]);
}

INSTANTIATE_TEST_SUITE_P(Rows, Large, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
