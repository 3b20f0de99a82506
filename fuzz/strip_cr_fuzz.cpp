// Feeds the bytes to every filter kernel this CPU can run and checks each
// against the scalar reference: the same kept count and the same kept bytes.
// Out-of-bounds reads or writes are caught by AddressSanitizer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "strip_cr.h"

namespace {

// Kernels may write a little past the kept count, inside the output block.
const std::size_t slack = strip_cr_slack;

}  // namespace

// The first byte picks where the input starts in its block (0 to 63 bytes in),
// so vector kernels see every alignment; the rest is the input. The block ends
// right after it, so a read past the end is caught.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t shift = data[0] & 63;
  const std::size_t n = size - 1;
  const std::unique_ptr<char[]> block(new char[shift + n]);
  char* const in = block.get() + shift;
  if (n != 0) std::memcpy(in, data + 1, n);
  const std::unique_ptr<char[]> want(new char[n + slack]);
  const std::size_t want_kept = strip_cr_scalar(in, n, want.get());

  for (const strip_cr_kernel& kernel : strip_cr_kernels()) {
    if (!kernel.supported()) continue;
    const std::unique_ptr<char[]> got(new char[n + slack]);
    const std::size_t kept = kernel.run(in, n, got.get());
    if (kept != want_kept || std::memcmp(got.get(), want.get(), kept) != 0) {
      std::fprintf(stderr, "kernel %s differs from scalar on %zu bytes: kept %zu, want %zu\n",
                   kernel.name, n, kept, want_kept);
      std::abort();
    }
  }
  // The dispatched filter, as the tool calls it.
  const std::unique_ptr<char[]> got(new char[n + slack]);
  const std::size_t kept = strip_cr(in, n, got.get());
  if (kept != want_kept || std::memcmp(got.get(), want.get(), kept) != 0) {
    std::fprintf(stderr, "strip_cr differs from scalar on %zu bytes\n", n);
    std::abort();
  }
  return 0;
}
