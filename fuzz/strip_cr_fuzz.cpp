// Feeds the bytes to every kernel this CPU can run and checks each against the
// scalar reference: the byte filter and the UTF-16 and UTF-32 filters in both
// byte orders (the same kept count and bytes), and the classifier's searches
// (the same index). Out-of-bounds reads or writes are caught by
// AddressSanitizer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "classify.h"
#include "strip_cr.h"

namespace {

// Kernels may write a little past the kept count, inside the output block.
const std::size_t slack = strip_cr_slack;

using UnitFilter = std::size_t (*)(const char*, std::size_t, char*, bool);

void check_units(const char* name, const char* what, UnitFilter filter, UnitFilter reference,
                 const char* in, std::size_t n, bool big_endian) {
  const std::unique_ptr<char[]> want(new char[n + slack]);
  const std::size_t want_kept = reference(in, n, want.get(), big_endian);
  const std::unique_ptr<char[]> got(new char[n + slack]);
  const std::size_t kept = filter(in, n, got.get(), big_endian);
  if (kept != want_kept || std::memcmp(got.get(), want.get(), kept) != 0) {
    std::fprintf(stderr,
                 "%s %s differs from scalar on %zu bytes, big-endian %d: kept %zu, want %zu\n",
                 name, what, n, big_endian, kept, want_kept);
    std::abort();
  }
}

void check_index(const char* name, const char* what, std::size_t got, std::size_t want,
                 std::size_t n) {
  if (got != want) {
    std::fprintf(stderr, "%s %s differs from scalar on %zu bytes: %zu, want %zu\n", name, what, n,
                 got, want);
    std::abort();
  }
}

// The unit filters and the searches of kernel, as scalar's.
void check_unit_functions(const strip_cr_kernel& kernel, const char* in, std::size_t n) {
  check_index(kernel.name, "find_binary_byte", kernel.find_binary_byte(in, n),
              find_binary_byte_scalar(in, n), n);
  for (const bool big_endian : {false, true}) {
    check_units(kernel.name, "strip_cr16", kernel.strip_cr16, strip_cr16_scalar, in, n, big_endian);
    check_units(kernel.name, "strip_cr32", kernel.strip_cr32, strip_cr32_scalar, in, n, big_endian);
    check_index(kernel.name, "find_special16", kernel.find_special16(in, n, big_endian),
                find_special16_scalar(in, n, big_endian), n);
    check_index(kernel.name, "find_special32", kernel.find_special32(in, n, big_endian),
                find_special32_scalar(in, n, big_endian), n);
  }
}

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
    check_unit_functions(kernel, in, n);
  }
  // The dispatched functions, as the tool calls them.
  const std::unique_ptr<char[]> got(new char[n + slack]);
  const std::size_t kept = strip_cr(in, n, got.get());
  if (kept != want_kept || std::memcmp(got.get(), want.get(), kept) != 0) {
    std::fprintf(stderr, "strip_cr differs from scalar on %zu bytes\n", n);
    std::abort();
  }
  const strip_cr_kernel dispatched = {"dispatched",     strip_cr,       strip_cr16,     strip_cr32,
                                      find_binary_byte, find_special16, find_special32, nullptr};
  check_unit_functions(dispatched, in, n);
  return 0;
}
