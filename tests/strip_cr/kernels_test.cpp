// Every kernel against the scalar reference: the byte filter, its UTF-16 and
// UTF-32 forms and the classifier's searches, at every length and alignment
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

#include "classify.h"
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

// The values next to each edge a kernel tests: the binary controls and the
// text ones beside them, DEL, the surrogates and the top of Unicode, and units
// with a 0x0D or a zero byte that is no CR or NUL unit.
const std::uint32_t near_units[] = {
    0x00,     0x01,     0x06,       0x07,       0x08,       0x09,       0x0A,      0x0B,
    0x0C,     0x0D,     0x0E,       0x1A,       0x1B,       0x1C,       0x1F,      0x20,
    0x7E,     0x7F,     0x80,       0x8D,       0xFF,       0x010D,     0x0D00,    0x0D0D,
    0x0100,   0x7F00,   0x1B00,     0xD7FF,     0xD800,     0xDBFF,     0xDC00,    0xDFFF,
    0xE000,   0xFEFF,   0xFFFE,     0xFFFF,     0x10000,    0x1000D,    0x0D0000,  0x10FFFF,
    0x110000, 0x7FFFFF, 0x0D000000, 0x0000000D, 0x8000000D, 0x80000000, 0xFFFFFFFF};

// n bytes of units of width bytes (1, 2 or 4) in the given byte order, each a
// CR (U+000D) with probability cr_share, one of near_units (cut to the width)
// with probability near_share, else text that no search stops at: mostly
// ASCII, some any other value of the width.
std::string unit_input(std::size_t n, std::size_t width, bool big_endian, double cr_share,
                       double near_share, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> pick(0, 1);
  std::uniform_int_distribution<std::uint32_t> ascii(0x20, 0x7E);
  std::uniform_int_distribution<std::uint32_t> other(0x80, width == 1   ? 0xFF
                                                           : width == 2 ? 0xFFFF
                                                                        : 0x10FFFF);
  std::uniform_int_distribution<std::size_t> near(0, std::size(near_units) - 1);
  const std::uint32_t cut = width == 4 ? 0xFFFFFFFF : (std::uint32_t{1} << (8 * width)) - 1;
  std::string s;
  s.reserve(n + width);
  while (s.size() < n) {
    const double p = pick(rng);
    std::uint32_t u = 0;
    if (p < cr_share) {
      u = 0x0D;
    } else if (p < cr_share + near_share) {
      u = near_units[near(rng)] & cut;
    } else if (pick(rng) < 0.8) {
      u = ascii(rng);
    } else {
      do u = other(rng);
      while (u >= 0xD800 && u <= 0xDFFF);
    }
    for (std::size_t b = 0; b < width; ++b) {
      s += static_cast<char>(u >> (8 * (big_endian ? width - 1 - b : b)));
    }
  }
  s.resize(n);
  return s;
}

using UnitFilter = std::size_t (*)(const char*, std::size_t, char*, bool);

// As check(), for the UTF-16 or UTF-32 filter against its reference.
void check_units(UnitFilter filter, UnitFilter reference, const char* in, std::size_t n,
                 bool big_endian, std::size_t out_offset = 0) {
  std::string want(n, '\0');
  want.resize(reference(in, n, want.data(), big_endian));

  std::vector<char> region(out_offset + n + strip_cr_slack + 64, static_cast<char>(sentinel));
  char* out = region.data() + out_offset;
  const std::size_t kept = filter(in, n, out, big_endian);
  ASSERT_EQ(kept, want.size()) << "length " << n << ", big-endian " << big_endian;
  ASSERT_TRUE(std::string_view(out, kept) == want)
      << "length " << n << ", big-endian " << big_endian << ": bytes differ";
  const auto untouched = [](char c) { return static_cast<unsigned char>(c) == sentinel; };
  ASSERT_EQ(std::find_if_not(region.data(), out, untouched), out)
      << "length " << n << ": wrote before out";
  char* end = region.data() + region.size();
  char* after = std::find_if_not(out + kept + strip_cr_slack, end, untouched);
  ASSERT_EQ(after, end) << "length " << n << ": wrote byte " << after - out << " of out, past kept "
                        << kept << " + slack";
}

// The kernel's two unit filters on in, in both byte orders.
void check_both_filters(const strip_cr_kernel& kernel, const char* in, std::size_t n,
                        std::size_t out_offset = 0) {
  for (const bool big_endian : {false, true}) {
    check_units(kernel.strip_cr16, strip_cr16_scalar, in, n, big_endian, out_offset);
    check_units(kernel.strip_cr32, strip_cr32_scalar, in, n, big_endian, out_offset);
  }
}

// The kernel's three searches on in against the scalar ones, both byte orders.
void check_searches(const strip_cr_kernel& kernel, const char* in, std::size_t n) {
  ASSERT_EQ(kernel.find_binary_byte(in, n), find_binary_byte_scalar(in, n)) << "length " << n;
  for (const bool big_endian : {false, true}) {
    ASSERT_EQ(kernel.find_special16(in, n, big_endian), find_special16_scalar(in, n, big_endian))
        << "length " << n << ", big-endian " << big_endian;
    ASSERT_EQ(kernel.find_special32(in, n, big_endian), find_special32_scalar(in, n, big_endian))
        << "length " << n << ", big-endian " << big_endian;
  }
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

TEST_P(Kernel, UnitFiltersEveryLengthAndOffset) {
  // Units of either width and order, CRs and near misses at about a fifth
  // each: every remainder of a vector and of a unit, at every alignment.
  std::uint32_t seed = 11;
  for (const std::size_t width : {2, 4}) {
    for (const bool big_endian : {false, true}) {
      const std::string data = unit_input(300 + 64, width, big_endian, 0.2, 0.2, seed++);
      std::vector<char> in(data.size() + 64);
      for (std::size_t offset = 0; offset < 64; ++offset) {
        std::memcpy(in.data() + offset, data.data(), data.size());
        for (std::size_t n = 0; n <= 300; ++n) {
          SCOPED_TRACE("width " + std::to_string(width) + ", offset " + std::to_string(offset));
          check_both_filters(GetParam(), in.data() + offset, n);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

TEST_P(Kernel, UnitFiltersEveryCrDensity) {
  const double shares[] = {0.0, 0.001, 1.0 / 32, 1.0 / 8, 0.5, 7.0 / 8, 0.999, 1.0};
  std::uint32_t seed = 23;
  for (const double share : shares) {
    for (const std::size_t width : {2, 4}) {
      for (const bool big_endian : {false, true}) {
        const std::string in = unit_input(100003, width, big_endian, share, 0.05, seed++);
        for (const std::size_t out_offset : {0, 1, 48}) {
          SCOPED_TRACE("CR share " + std::to_string(share) + ", width " + std::to_string(width) +
                       ", out offset " + std::to_string(out_offset));
          check_both_filters(GetParam(), in.data(), in.size(), out_offset);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

TEST_P(Kernel, SearchesEveryLengthAndOffset) {
  // Text with a near miss in every few units and a special one now and then,
  // so that the first one found moves with the length and the offset.
  std::uint32_t seed = 31;
  for (const std::size_t width : {1, 2, 4}) {
    for (const bool big_endian : {false, true}) {
      for (const double near_share : {0.0, 0.02, 0.2}) {
        const std::string data = unit_input(300 + 64, width, big_endian, 0.05, near_share, seed++);
        std::vector<char> in(data.size() + 64);
        for (std::size_t offset = 0; offset < 64; ++offset) {
          std::memcpy(in.data() + offset, data.data(), data.size());
          for (std::size_t n = 0; n <= 300; ++n) {
            SCOPED_TRACE("width " + std::to_string(width) + ", offset " + std::to_string(offset));
            check_searches(GetParam(), in.data() + offset, n);
            if (HasFatalFailure()) return;
          }
        }
      }
    }
  }
}

TEST_P(Kernel, SearchesFindEachValueAtEachPlace) {
  // Each byte value, then each near unit, at each place of two 64-byte vectors
  // of text, which begin at each of a few offsets within a vector.
  const std::size_t span = 128;
  std::vector<char> buffer(span + 64 + 4);
  for (const std::size_t offset : {0, 1, 3, 33}) {
    char* in = buffer.data() + offset;
    for (int c = 0; c < 256; ++c) {
      for (std::size_t at = 0; at < span; ++at) {
        std::memcpy(in, unit_input(span, 1, false, 0.1, 0, 5).data(), span);
        in[at] = static_cast<char>(c);
        ASSERT_EQ(GetParam().find_binary_byte(in, span), find_binary_byte_scalar(in, span))
            << "byte " << c << " at " << at << ", offset " << offset;
      }
    }
    for (const bool big_endian : {false, true}) {
      for (const std::uint32_t u : near_units) {
        for (std::size_t at = 0; at < span; at += 2) {
          std::memcpy(in, unit_input(span, 2, big_endian, 0, 0, 5).data(), span);
          in[at + (big_endian ? 1 : 0)] = static_cast<char>(u);
          in[at + (big_endian ? 0 : 1)] = static_cast<char>(u >> 8);
          ASSERT_EQ(GetParam().find_special16(in, span, big_endian),
                    find_special16_scalar(in, span, big_endian))
              << "unit 0x" << std::hex << (u & 0xFFFF) << std::dec << " at " << at
              << ", big-endian " << big_endian << ", offset " << offset;
        }
        for (std::size_t at = 0; at < span; at += 4) {
          std::memcpy(in, unit_input(span, 4, big_endian, 0, 0, 5).data(), span);
          for (std::size_t b = 0; b < 4; ++b) {
            in[at + (big_endian ? 3 - b : b)] = static_cast<char>(u >> (8 * b));
          }
          ASSERT_EQ(GetParam().find_special32(in, span, big_endian),
                    find_special32_scalar(in, span, big_endian))
              << "unit 0x" << std::hex << u << std::dec << " at " << at << ", big-endian "
              << big_endian << ", offset " << offset;
        }
      }
    }
  }
}

TEST_P(Kernel, UnitFunctionsNeverReadPastInput) {
  // As NeverReadsPastInput, for the unit filters and the searches; text
  // without a special unit, so that each search runs to the end.
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  char* guard = static_cast<char*>(map) + page;
  ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
  for (const std::size_t width : {1, 2, 4}) {
    const std::string data = unit_input(300, width, false, 0.3, 0, 3);
    for (std::size_t n = 0; n <= 300; ++n) {
      char* in = guard - n;
      std::memcpy(in, data.data(), n);
      check_both_filters(GetParam(), in, n);
      check_searches(GetParam(), in, n);
      if (HasFatalFailure()) break;
    }
  }
  munmap(map, 2 * page);
}

INSTANTIATE_TEST_SUITE_P(StripCr, Kernel, ::testing::ValuesIn(strip_cr_kernels()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
