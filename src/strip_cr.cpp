/*
 * Sends each filter call straight to the scalar loop, the one kernel listed here.
 */
#include "strip_cr.h"

namespace {

bool always() { return true; }

const strip_cr_kernel kernels[] = {
    {"scalar", strip_cr_scalar, always},
};

}  // namespace

// The span views a static array, so callers may keep it.
std::span<const strip_cr_kernel> strip_cr_kernels() { return kernels; }

std::size_t strip_cr(const char* in, std::size_t n, char* out) {
  return strip_cr_scalar(in, n, out);
}
