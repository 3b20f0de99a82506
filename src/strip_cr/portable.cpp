// The fast kernel in plain C++, eight bytes at a time, for machines without the
// vector kernels.
#include <bit>
#include <cstdint>
#include <cstring>

#include "strip_cr.h"

namespace {

const std::uint64_t ones = 0x0101010101010101u;
const std::uint64_t lows = 0x7f7f7f7f7f7f7f7fu;

// One byte per byte of w: 1 where w's byte is kept (not 0x0D), else 0. Exact for
// every byte, with no carries between bytes.
std::uint64_t keep_flags(std::uint64_t w) {
  const std::uint64_t x = w ^ (ones * '\r');
  return ((((x & lows) + lows) | x) >> 7) & ones;
}

// Eight bytes as a word whose low byte is the first in memory, on either byte
// order: the prefix sums below run from the low byte up. On little-endian
// machines both are a plain load and store; on big-endian ones the compiler
// uses its byte-reversing load and store.
std::uint64_t load(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

void store(char* p, std::uint64_t w) {
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  std::memcpy(p, &w, 8);
}

}  // namespace

std::size_t strip_cr_portable(const char* in, std::size_t n, char* out) {
  std::size_t kept = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t w = load(in + i);
    const std::uint64_t keep = keep_flags(w);
    if (keep == ones) {
      // No CR: most words of ordinary text.
      store(out + kept, w);
      kept += 8;
      continue;
    }
    // Byte j goes to kept + (kept bytes before j): prefix sums of the flags by
    // one multiply. Every byte is stored, a dropped one where the next kept
    // byte will land, so there is no branch per byte and the stores do not
    // wait on each other; CR-dense input costs no more than any other.
    const std::uint64_t before = keep * ones - keep;
    for (unsigned j = 0; j < 8; ++j) {
      out[kept + ((before >> (8 * j)) & 0xff)] = static_cast<char>(w >> (8 * j));
    }
    kept += (keep * ones) >> 56;
  }
  // The last bytes, fewer than eight: store each, advance past the kept ones.
  for (; i < n; ++i) {
    const char c = in[i];
    out[kept] = c;
    kept += c != '\r';
  }
  return kept;
}
