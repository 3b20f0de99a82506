// Inputs past 2 GiB and 4 GiB, where a 32-bit size or a single read() or
// write() would go wrong. The inputs are sparse: zeros, with CRs and CR LF
// pairs around the 2^30 (largest single read and write), 2^31 and 2^32 marks.
// Only the bytes around those marks are compared, not the whole output.
// Needs about twice the input in free memory, and the output's size on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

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
  const int64_t need_memory = 2 * size + GiB / 2;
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

TEST(Large, Over2GiB) { convert_and_check((int64_t{1} << 31) + 4096 + 7); }

TEST(Large, Over4GiB) { convert_and_check((int64_t{1} << 32) + 4096 + 7); }

}  // namespace
