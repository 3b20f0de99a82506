// Inputs past 2 GiB and 4 GiB, where a 32-bit size or a single read() or
// write() would go wrong. The inputs are sparse: zeros, with CRs and CR LF
// pairs around the 2^30 (largest single read and write), 2^31 and 2^32 marks.
// Only the bytes around those marks are compared, not the whole output.
// Needs about the input's size in free memory, and the output's size on disk.
// And a 512 MiB text converted under a memory limit, in a memory cgroup.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "tool.h"

using namespace korvan_test;
namespace fs = std::filesystem;

namespace {

const int64_t GiB = int64_t{1} << 30;

// MemAvailable from /proc/meminfo, in bytes; 0 when unknown.
int64_t available_memory() {
  std::ifstream f("/proc/meminfo");
  std::string key;
  int64_t kib = 0;
  std::string unit;
  while (f >> key >> kib >> unit) {
    if (key == "MemAvailable:") return kib * 1024;
  }
  return 0;
}

// The input: size zero bytes with the bytes of marks laid over them.
class SparseInput {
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

  int64_t size() const { return size_; }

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

  void write(const fs::path& file) const {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size_), 0);
    for (const auto& [at, byte] : marks_) ASSERT_EQ(pwrite(fd, &byte, 1, at), 1);
    ASSERT_EQ(close(fd), 0);
  }

  // Offsets worth comparing the output around.
  std::vector<int64_t> marks() const {
    std::vector<int64_t> at;
    for (const auto& m : marks_) at.push_back(m.first);
    return at;
  }

 private:
  void put(int64_t at, const std::string& bytes) {
    if (at < 0 || at + static_cast<int64_t>(bytes.size()) > size_) return;
    for (size_t i = 0; i < bytes.size(); ++i) marks_[at + static_cast<int64_t>(i)] = bytes[i];
  }

  int64_t size_;
  std::map<int64_t, char> marks_;
};

std::string read_at(int fd, int64_t at, int64_t n) {
  std::string bytes(static_cast<size_t>(n), '?');
  const ssize_t got = pread(fd, bytes.data(), bytes.size(), at);
  bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return bytes;
}

void convert_and_check(int64_t size) {
  // The tool holds one copy of the input and a few MiB more.
  const int64_t need_memory = size + GiB / 2;
  const int64_t memory = available_memory();
  if (memory < need_memory) {
    GTEST_SKIP() << "needs " << need_memory / (1 << 20) << " MiB of free memory, has "
                 << memory / (1 << 20);
  }
  TempDir dir;
  const auto space = fs::space(dir.path()).available;
  if (space < static_cast<std::uintmax_t>(size + GiB / 2)) {
    GTEST_SKIP() << "needs " << (size + GiB / 2) / (1 << 20) << " MiB of free disk, has "
                 << space / (1 << 20);
  }
  const SparseInput input(size);
  input.write(dir.path() / "in");

  const Result r = run_tool({"in", "out"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  fs::remove(dir.path() / "in");
  ASSERT_EQ(r.status, 0);

  const int64_t out_size = size - input.crs_before(size);
  ASSERT_EQ(fs::file_size(dir.path() / "out"), static_cast<std::uintmax_t>(out_size));
  const int fd = open((dir.path() / "out").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (const int64_t mark : input.marks()) {
    const int64_t from = std::max<int64_t>(0, mark - 100);
    const int64_t to = std::min(size, mark + 100);
    std::string expected;
    for (int64_t i = from; i < to; ++i) {
      if (input.at(i) != '\r') expected += input.at(i);
    }
    const int64_t out_from = from - input.crs_before(from);
    EXPECT_EQ(read_at(fd, out_from, static_cast<int64_t>(expected.size())), expected)
        << "input bytes " << from << " to " << to << ", output from " << out_from;
  }
  close(fd);
}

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

// size bytes of CRLF lines of 0 to 120 printable bytes, with a lone CR now and then.
void write_text(const fs::path& file, int64_t size) {
  std::ofstream f(file, std::ios::binary);
  std::string block;
  std::uint64_t x = 7;
  for (int64_t done = 0; done < size;) {
    block.clear();
    while (block.size() < (size_t{1} << 20)) {
      x = x * 6364136223846793005u + 1442695040888963407u;
      const auto len = static_cast<size_t>((x >> 33) % 121);
      for (size_t i = 0; i < len; ++i) block += static_cast<char>(' ' + (x >> (i % 29)) % 95);
      block += (x >> 20) % 50 == 0 ? "\r" : "\r\n";
    }
    const auto n = static_cast<std::streamsize>(
        std::min<int64_t>(size - done, static_cast<int64_t>(block.size())));
    f.write(block.data(), n);
    done += n;
  }
  ASSERT_TRUE(f.good());
}

// A 512 MiB text converts within a memory limit of 1.25 times its size plus
// 32 MiB, as in a container: the tool holds about one copy of the input, not
// two. The input is flushed and dropped from the cache first, so that reading
// it is charged to the tool's cgroup, as for a file no one has read lately.
TEST(Large, InAMemoryCgroup) {
  if (wrapped()) GTEST_SKIP() << "a wrapper's own memory would count against the limit";
  const int64_t size = int64_t{512} << 20;
  const int64_t limit = size + size / 4 + (int64_t{32} << 20);
  const int64_t memory = available_memory();
  if (memory < limit + GiB / 2) {
    GTEST_SKIP() << "needs " << (limit + GiB / 2) / (1 << 20) << " MiB of free memory, has "
                 << memory / (1 << 20);
  }
  TempDir dir;
  const auto space = fs::space(dir.path()).available;
  if (space < static_cast<std::uintmax_t>(2 * size + GiB / 2)) {
    GTEST_SKIP() << "needs " << (2 * size + GiB / 2) / (1 << 20) << " MiB of free disk, has "
                 << space / (1 << 20);
  }
  MemoryCgroup cgroup(limit);
  if (!cgroup.why_not().empty()) GTEST_SKIP() << "no memory cgroup: " << cgroup.why_not();

  const fs::path in = dir.path() / "in";
  write_text(in, size);
  {
    const int fd = open(in.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fdatasync(fd), 0);
    EXPECT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    close(fd);
  }

  ASSERT_TRUE(cgroup.enter()) << std::strerror(errno);
  const Result r = run_tool({"in", "out"}, dir.path());
  ASSERT_TRUE(cgroup.leave()) << std::strerror(errno);
  std::cout << "memory limit " << limit / (1 << 20) << " MiB, the cgroup's peak "
            << cgroup.peak() / (1 << 20) << " MiB\n";
  EXPECT_EQ(r.status, 0) << "(137: ended by SIGKILL, as the out-of-memory killer does)";
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.status, 0);

  // The output, a MiB at a time, against the input less its CRs.
  std::ifstream text(in, std::ios::binary);
  std::ifstream out(dir.path() / "out", std::ios::binary);
  std::string block(size_t{1} << 20, '\0');
  std::string got;
  int64_t at = 0;
  while (text.read(block.data(), static_cast<std::streamsize>(block.size())) || text.gcount() > 0) {
    std::string expected = block.substr(0, static_cast<size_t>(text.gcount()));
    std::erase(expected, '\r');
    got.assign(expected.size(), '?');
    out.read(got.data(), static_cast<std::streamsize>(got.size()));
    got.resize(static_cast<size_t>(out.gcount()));
    ASSERT_TRUE(got == expected) << "the output differs within " << expected.size()
                                 << " bytes from offset " << at;
    at += static_cast<int64_t>(got.size());
  }
  EXPECT_FALSE(out.read(block.data(), 1)) << "the output is longer than " << at << " bytes";
}

TEST(Large, Over2GiB) { convert_and_check((int64_t{1} << 31) + 4096 + 7); }

TEST(Large, Over4GiB) { convert_and_check((int64_t{1} << 32) + 4096 + 7); }

}  // namespace
