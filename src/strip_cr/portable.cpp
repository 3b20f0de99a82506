// The fast kernel in plain C++, eight bytes at a time, for machines without the
// vector kernels: the byte filter, the UTF-16 and UTF-32 filters and the
// classifier's searches (classify.h).
#include <bit>
#include <cstdint>
#include <cstring>

#include "classify.h"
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

namespace {

// A word as lanes of bits bits (8, 16 or 32), each compared exactly: no carry
// crosses a lane. A result has its lanes' top bits set where true, the rest
// clear. The value of a lane is its unit's as the input's byte order reads it
// once the word is loaded in that order (load16, load32).
template <unsigned bits>
struct Lanes {
  static constexpr std::uint64_t ones = ~std::uint64_t{0} / ((std::uint64_t{1} << bits) - 1);
  static constexpr std::uint64_t top = ones << (bits - 1);
  static constexpr std::uint64_t half = std::uint64_t{1} << (bits - 1);

  // c from 1 to half: adding half - c to the lane less its top bit carries
  // into the top bit just when it is at least c.
  static std::uint64_t at_least(std::uint64_t x, std::uint64_t c) {
    return (((x & ~top) + ones * (half - c)) | x) & top;
  }
  static std::uint64_t nonzero(std::uint64_t x) { return (((x & ~top) + ~top) | x) & top; }
  static std::uint64_t equal(std::uint64_t x, std::uint64_t c) {
    return ~nonzero(x ^ ones * c) & top;
  }
  // The binary controls and DEL (classify.h): below 0x20 but for 0x07 to 0x0D
  // and 0x1B.
  static std::uint64_t control(std::uint64_t x) {
    const std::uint64_t below_space = ~at_least(x, 0x20);
    return (below_space & ~text_control(x) & top) | equal(x, 0x7F);
  }
  // The controls text holds: 0x07 to 0x0D and 0x1B (and, from this test
  // alone, 0x87 to 0x8D in 8-bit lanes, which no caller asks about).
  static std::uint64_t text_control(std::uint64_t x) {
    return (at_least(x, 0x07) & ~at_least(x, 0x0E)) | equal(x, 0x1B);
  }
  // The lane of the first set top bit, as a byte index.
  static std::size_t first(std::uint64_t found) {
    return static_cast<std::size_t>(std::countr_zero(found)) / bits * (bits / 8);
  }
};

// Eight bytes as a word whose lanes hold the units as the given order reads
// them, the first in the lowest lane.
std::uint64_t load16(const char* p, bool big_endian) {
  const std::uint64_t w = load(p);
  if (!big_endian) return w;
  const std::uint64_t low_bytes = 0x00FF00FF00FF00FFu;
  return ((w >> 8) & low_bytes) | ((w & low_bytes) << 8);
}

// Units of width bytes: a word without a CR unit is copied as it is; in any
// other, each unit is stored and the kept count advances past the kept ones.
// A CR unit's lane value does not depend on how the word is loaded but on the
// byte order, so the word is loaded as the bytes come.
template <std::size_t width>
std::size_t strip_units(const char* in, std::size_t n, char* out, bool big_endian) {
  using L = Lanes<8 * width>;
  const std::uint64_t cr = big_endian ? std::uint64_t{0x0D} << (8 * (width - 1)) : 0x0D;
  std::size_t kept = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t keep = L::nonzero(load(in + i) ^ L::ones * cr);
    if (keep == L::top) {
      std::memcpy(out + kept, in + i, 8);
      kept += 8;
      continue;
    }
    for (std::size_t j = 0; j < 8 / width; ++j) {
      std::memcpy(out + kept, in + i + width * j, width);
      kept += (keep >> (8 * width * j + 8 * width - 1) & 1) * width;
    }
  }
  return kept + (width == 2 ? strip_cr16_scalar : strip_cr32_scalar)(in + i, n - i, out + kept,
                                                                     big_endian);
}

// Byte index of the first unit of the n bytes at p that found marks, a word
// at a time, the last whole units and bytes by the scalar search, or n.
template <class Found, class Scalar>
std::size_t find_first(const char* p, std::size_t n, Found found, Scalar scalar) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::size_t at = found(p + i);
    if (at != 8) return i + at;
  }
  return i + scalar(p + i, n - i);
}

}  // namespace

std::size_t strip_cr16_portable(const char* in, std::size_t n, char* out, bool big_endian) {
  return strip_units<2>(in, n, out, big_endian);
}

std::size_t strip_cr32_portable(const char* in, std::size_t n, char* out, bool big_endian) {
  return strip_units<4>(in, n, out, big_endian);
}

std::size_t find_binary_byte_portable(const char* p, std::size_t n) {
  using L = Lanes<8>;
  return find_first(
      p, n,
      [](const char* q) {
        const std::uint64_t x = load(q);
        // First the bytes below 0x20 or 0x7F, in a few operations: adding
        // 0x60 to the low seven bits sets the top bit from 0x20 up, adding 1
        // sets it at 0x7F; bytes from 0x80 are text. Most words of text have
        // none, and skip the exact test.
        const std::uint64_t low = x & ~L::top;
        const std::uint64_t suspect = (~(low + L::ones * 0x60) | (low + L::ones)) & ~x & L::top;
        if (suspect == 0) return std::size_t{8};
        const std::uint64_t found = suspect & ~L::text_control(x);
        return found == 0 ? std::size_t{8} : L::first(found);
      },
      find_binary_byte_scalar);
}

std::size_t find_special16_portable(const char* p, std::size_t n, bool big_endian) {
  using L = Lanes<16>;
  return find_first(
      p, n,
      [big_endian](const char* q) {
        const std::uint64_t u = load16(q, big_endian);
        const std::uint64_t found = L::control(u) | L::equal(u & L::ones * 0xF800, 0xD800);
        return found == 0 ? std::size_t{8} : L::first(found);
      },
      [big_endian](const char* q, std::size_t m) {
        return find_special16_scalar(q, m, big_endian);
      });
}

// As scalar's: with two units a word, the exact lane tests cost more than the
// plain loop's compares (3.74 against 4.43 GB/s, docs/performance.md).
std::size_t find_special32_portable(const char* p, std::size_t n, bool big_endian) {
  return find_special32_scalar(p, n, big_endian);
}
