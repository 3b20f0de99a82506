// Every filter kernel against the scalar reference: every length and alignment
// near the vector widths, every CR density, and no access outside its bounds.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "strip_cr.h"

// Names the kernel in test output instead of dumping its bytes.
void PrintTo(const strip_cr_kernel& kernel, std::ostream* os) { *os << kernel.name; }

namespace {

const unsigned char sentinel = 0xA5;

// Random bytes, each a CR with probability cr_share; the others are any byte
// but CR, including LF, 0x8D and 0x0C/0x0E (one bit from CR) to catch loose compares.
std::string random_input(std::size_t n, double cr_share, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::bernoulli_distribution is_cr(cr_share);
  std::uniform_int_distribution<int> byte(0, 255);
  const char near[] = {'\n', '\x8d', '\x0c', '\x0e', '\x0f', '\x1d', '\x4d'};
  std::string s(n, '\0');
  for (auto& c : s) {
    if (is_cr(rng)) {
      c = '\r';
    } else {
      do c = byte(rng) % 4 == 0 ? near[byte(rng) % sizeof near] : static_cast<char>(byte(rng));
      while (c == '\r');
    }
  }
  return s;
}

// Runs kernel on in[0, n), into a buffer of n + strip_cr_slack bytes that
// starts out_offset bytes into a region of sentinels, and checks the result
// against the scalar reference and that nothing outside the buffer's first
// kept + strip_cr_slack bytes was written.
void check(const strip_cr_kernel& kernel, const char* in, std::size_t n,
           std::size_t out_offset = 0) {
  std::string want(n, '\0');
  want.resize(strip_cr_scalar(in, n, want.data()));

  std::vector<char> region(out_offset + n + strip_cr_slack + 64, static_cast<char>(sentinel));
  char* out = region.data() + out_offset;
  const std::size_t kept = kernel.run(in, n, out);
  ASSERT_EQ(kept, want.size()) << "length " << n;
  ASSERT_TRUE(std::string_view(out, kept) == want) << "length " << n << ": bytes differ";
  const auto untouched = [](char c) { return static_cast<unsigned char>(c) == sentinel; };
  char* before = std::find_if_not(region.data(), out, untouched);
  ASSERT_EQ(before, out) << "length " << n << ": wrote before out";
  char* end = region.data() + region.size();
  char* after = std::find_if_not(out + kept + strip_cr_slack, end, untouched);
  ASSERT_EQ(after, end) << "length " << n << ": wrote byte " << after - out << " of out, past kept "
                        << kept << " + slack";
}

class Kernel : public ::testing::TestWithParam<strip_cr_kernel> {
 protected:
  void SetUp() override {
    if (!GetParam().supported()) GTEST_SKIP() << "this CPU lacks " << GetParam().name;
  }
};

TEST_P(Kernel, EveryLengthAndOffset) {
  // Input at every alignment, so vector loads split cache lines and tails take
  // every remainder. CRs come in runs and alone, at about a fifth of the bytes.
  const std::string data = random_input(300 + 64, 0.2, 1);
  std::vector<char> in(data.size() + 64);
  for (std::size_t offset = 0; offset < 64; ++offset) {
    std::memcpy(in.data() + offset, data.data(), data.size());
    for (std::size_t n = 0; n <= 300; ++n) {
      SCOPED_TRACE("offset " + std::to_string(offset));
      check(GetParam(), in.data() + offset, n);
      if (HasFatalFailure()) return;
    }
  }
}

TEST_P(Kernel, EveryCrDensity) {
  // The output at odd offsets too: no kernel may count on an aligned output.
  const double shares[] = {0.0, 0.001, 1.0 / 64, 1.0 / 8, 0.5, 7.0 / 8, 63.0 / 64, 0.999, 1.0};
  std::uint32_t seed = 7;
  for (const double share : shares) {
    for (const std::size_t n : {std::size_t{4096}, std::size_t{100003}}) {
      const std::string in = random_input(n, share, seed++);
      for (const std::size_t out_offset : {0, 1, 48}) {
        SCOPED_TRACE("CR share " + std::to_string(share) + ", out offset " +
                     std::to_string(out_offset));
        check(GetParam(), in.data(), n, out_offset);
        if (HasFatalFailure()) return;
      }
    }
  }
  // Every other byte a CR, the worst case for a branchy loop.
  std::string alternating(10001, 'a');
  for (std::size_t i = 0; i < alternating.size(); i += 2) alternating[i] = '\r';
  check(GetParam(), alternating.data(), alternating.size());
}

TEST_P(Kernel, NeverReadsPastInput) {
  // The input ends exactly where an inaccessible page begins: any read past
  // its end stops the test with a fault.
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  char* guard = static_cast<char*>(map) + page;
  ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
  const std::string data = random_input(300, 0.3, 3);
  for (std::size_t n = 0; n <= 300; ++n) {
    char* in = guard - n;
    std::memcpy(in, data.data(), n);
    check(GetParam(), in, n);
    if (HasFatalFailure()) break;
  }
  munmap(map, 2 * page);
}

INSTANTIATE_TEST_SUITE_P(StripCr, Kernel, ::testing::ValuesIn(strip_cr_kernels()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
