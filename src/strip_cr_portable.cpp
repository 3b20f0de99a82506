// The fast kernel in plain C++, for machines without the vector kernels.
#include <cstdint>
#include <cstring>

#include "strip_cr.h"

namespace {

const std::uint64_t ones = 0x0101010101010101u;
const std::uint64_t highs = 0x8080808080808080u;

// Nonzero when some byte of w is 0x0D. Exact as a yes/no answer, which is all
// the fast path needs (the classic zero-byte test on w ^ 0x0D0D...).
std::uint64_t has_cr(std::uint64_t w) {
  const std::uint64_t x = w ^ (ones * '\r');
  return (x - ones) & ~x & highs;
}

// Stores every byte and advances only past the kept ones: no branch for the
// predictor to miss, so CR-dense input costs the same as any other.
std::size_t put_bytes(const char* in, std::size_t n, char* out, std::size_t kept) {
  for (std::size_t i = 0; i < n; ++i) {
    const char c = in[i];
    out[kept] = c;
    kept += c != '\r';
  }
  return kept;
}

}  // namespace

std::size_t strip_cr_portable(const char* in, std::size_t n, char* out) {
  std::size_t kept = 0;
  std::size_t i = 0;
  // Eight bytes at a time; a word without a CR is copied whole, most of the
  // words of ordinary text.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, in + i, 8);
    if (!has_cr(w)) {
      std::memcpy(out + kept, &w, 8);
      kept += 8;
    } else {
      kept = put_bytes(in + i, 8, out, kept);
    }
  }
  return put_bytes(in + i, n - i, out, kept);
}
