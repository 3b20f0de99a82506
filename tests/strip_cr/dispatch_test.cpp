// Which kernel strip_cr() runs: the fastest the CPU has, as the system reports
// its features.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "strip_cr.h"

namespace {

// What each kernel needs, in the names /proc/cpuinfo gives the CPU's features,
// and its place in speed order (docs/performance.md has the measurements).
struct Needs {
  const char* kernel;
  int speed;
  std::vector<std::string> flags;
};

const Needs needs[] = {
    {"scalar", 0, {}},
    {"portable", 1, {}},
    {"avx2", 2, {"avx2", "popcnt"}},
    {"avx512vbmi2", 3, {"avx512f", "avx512bw", "avx512vbmi", "avx512_vbmi2", "popcnt"}},
    {"neon", 2, {}},  // every ARM64 CPU has Advanced SIMD
};

const Needs* needs_of(const char* kernel) {
  for (const Needs& n : needs) {
    if (std::string_view(n.kernel) == kernel) return &n;
  }
  return nullptr;
}

// The CPU's features as the system reports them: the first "flags" line of
// /proc/cpuinfo (x86), which leaves out what the system does not enable.
std::set<std::string> cpu_flags() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::set<std::string> flags;
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string word; words >> word;) flags.insert(word);
    break;
  }
  return flags;
}

// All that kernel writes into a buffer of sentinels, slack included: the
// vector kernels leave different bytes past the kept ones, so this tells
// which kernel ran.
std::string footprint(std::size_t (*filter)(const char*, std::size_t, char*),
                      const std::string& in) {
  std::string out(in.size() + strip_cr_slack, '\xa5');
  filter(in.data(), in.size(), out.data());
  return out;
}

using UnitFilter = std::size_t (*)(const char*, std::size_t, char*, bool);

std::string footprint(UnitFilter filter, const std::string& in) {
  std::string out(in.size() + strip_cr_slack, '\xa5');
  filter(in.data(), in.size(), out.data(), false);
  return out;
}

TEST(StripCr, RunsTheFastestKernelTheCpuHas) {
  // Checked against the system's own list of the CPU's features, not against
  // the dispatcher's checks: a kernel the CPU lacks dies of an illegal
  // instruction, and a slower one than the CPU allows wastes its speed.
  const std::set<std::string> flags = cpu_flags();
  const auto has = [&](const Needs& n) {
    return std::all_of(n.flags.begin(), n.flags.end(),
                       [&](const std::string& f) { return flags.contains(f); });
  };
  const Needs* fastest = nullptr;
  for (const strip_cr_kernel& k : strip_cr_kernels()) {
    const Needs* n = needs_of(k.name);
    ASSERT_NE(n, nullptr) << k.name << " is missing from the table above";
    if (flags.empty() && !n->flags.empty()) {
      GTEST_SKIP() << "/proc/cpuinfo lists no CPU flags here, and " << k.name << " needs some";
    }
    EXPECT_EQ(k.supported(), has(*n)) << k.name << ": the dispatcher's check disagrees with "
                                      << "/proc/cpuinfo";
    if (has(*n) && (fastest == nullptr || n->speed > fastest->speed)) fastest = n;
  }
  ASSERT_NE(fastest, nullptr);
  const strip_cr_kernel& chosen = strip_cr_chosen();
  ASSERT_TRUE(has(*needs_of(chosen.name)))
      << "chose " << chosen.name << ", which /proc/cpuinfo says this CPU lacks";
  EXPECT_STREQ(chosen.name, fastest->kernel)
      << "chose " << chosen.name << " where /proc/cpuinfo allows " << fastest->kernel;

  // And strip_cr() runs that kernel: it leaves the chosen kernel's bytes in
  // the slack, which no other kernel here leaves.
  std::string in(3 * 64 + 37, '\0');
  for (std::size_t i = 0; i < in.size(); ++i) {
    in[i] = i % 3 == 0 ? '\r' : static_cast<char>('A' + i % 26);
  }
  const std::string expected = footprint(chosen.run, in);
  EXPECT_EQ(footprint(strip_cr, in), expected) << "strip_cr() does not run " << chosen.name;
  for (const strip_cr_kernel& k : strip_cr_kernels()) {
    if (&k == &chosen || !has(*needs_of(k.name))) continue;
    EXPECT_NE(footprint(k.run, in), expected)
        << k.name << " leaves the same bytes as " << chosen.name
        << ": the input cannot tell them apart";
  }

  // The UTF-16 and UTF-32 filters, dispatched by the same choice (and the
  // searches with them, through the same entry), the same way.
  for (const auto& [width, dispatched, member] :
       {std::tuple{2, &strip_cr16, &strip_cr_kernel::strip_cr16},
        std::tuple{4, &strip_cr32, &strip_cr_kernel::strip_cr32}}) {
    // Whole vectors, the last units CRs: the kernels that finish with the
    // scalar loop write their own bytes past the kept ones too.
    std::string units(3 * 64, 'A');
    for (std::size_t i = 0; i < units.size(); i += width) {
      const bool cr = i / width % 3 == 0 || i + 3 * width >= units.size();
      units[i] = cr ? '\r' : static_cast<char>('A' + i % 26);
      units.replace(i + 1, width - 1, width - 1, '\0');
    }
    const std::string unit_expected = footprint(chosen.*member, units);
    EXPECT_EQ(footprint(dispatched, units), unit_expected)
        << "width " << width << ": the dispatched filter does not run " << chosen.name;
    for (const strip_cr_kernel& k : strip_cr_kernels()) {
      if (&k == &chosen || !has(*needs_of(k.name))) continue;
      EXPECT_NE(footprint(k.*member, units), unit_expected)
          << "width " << width << ": " << k.name << " leaves the same bytes as " << chosen.name
          << ": the input cannot tell them apart";
    }
  }
}

}  // namespace
