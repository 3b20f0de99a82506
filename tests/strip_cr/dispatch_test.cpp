// The kernel list, and which of its entries strip_cr() runs.
#include <gtest/gtest.h>

#include "strip_cr.h"

namespace {

TEST(StripCr, KernelList) {
  // The reference comes first and the portable kernel is always there, so
  // every build has a fallback for any CPU.
  const auto kernels = strip_cr_kernels();
  ASSERT_GE(kernels.size(), 2u);
  EXPECT_STREQ(kernels[0].name, "scalar");
  EXPECT_STREQ(kernels[1].name, "portable");
  EXPECT_TRUE(kernels[1].supported());
#ifdef __aarch64__
  // Every ARM64 CPU has NEON, so every build for one has its kernel, last.
  EXPECT_STREQ(kernels.back().name, "neon");
  EXPECT_TRUE(kernels.back().supported());
#endif
}

TEST(StripCr, EachEntryRunsItsOwnKernel) {
  // An entry that runs another entry's function passes every kernel test,
  // while its own kernel is neither used nor tested.
  const auto kernels = strip_cr_kernels();
  for (std::size_t i = 0; i < kernels.size(); ++i) {
    for (std::size_t j = i + 1; j < kernels.size(); ++j) {
      EXPECT_NE(kernels[i].run, kernels[j].run)
          << kernels[i].name << " and " << kernels[j].name << " run the same function";
      EXPECT_STRNE(kernels[i].name, kernels[j].name);
    }
  }
}

TEST(StripCr, ChoosesTheLastSupportedKernel) {
  // Later entries are faster; an unsupported one would die of an illegal
  // instruction.
  const strip_cr_kernel* last = nullptr;
  for (const auto& k : strip_cr_kernels()) {
    if (k.supported()) last = &k;
  }
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(&strip_cr_chosen(), last)
      << "chose " << strip_cr_chosen().name << " where " << last->name << " is supported";
}

}  // namespace
