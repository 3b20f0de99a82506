// The NEON kernel for 64-bit ARM: 64 bytes a step, each 8-byte group compacted
// by a table lookup (tbl) with indices from a 256-entry table; the UTF-16 and
// UTF-32 filters the same way, and the classifier's searches (classify.h).
// Every ARM64 CPU has NEON, so no run-time check guards it.
#include <arm_neon.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "classify.h"
#include "strip_cr.h"

static_assert(std::endian::native == std::endian::little,
              "the masks below number bytes from the low end of a register");

namespace {

// For each 8-bit mask of bytes to keep: the positions of the kept bytes, in
// order, as tbl indices into a 16-byte register; [0] for a group in its low
// half, [1] for one in its high half. Unused slots index past the register.
struct Table {
  alignas(64) std::array<std::array<std::uint64_t, 256>, 2> index;
};

constexpr Table make_table() {
  Table t{};
  for (unsigned half = 0; half < 2; ++half) {
    for (unsigned m = 0; m < 256; ++m) {
      std::uint64_t s = 0;
      unsigned k = 0;
      for (unsigned b = 0; b < 8; ++b) {
        if (m & (1u << b)) s |= std::uint64_t{8 * half + b} << (8 * k++);
      }
      for (unsigned j = k; j < 8; ++j) s |= std::uint64_t{0xff} << (8 * j);
      t.index[half][m] = s;
    }
  }
  return t;
}

constexpr Table table = make_table();

// Filters one 64-byte block at in to out, leaving out the bytes drop marks
// (0xFF in its result for a 16-byte register); returns how many bytes it
// kept. Writes at most 64 bytes, and at most 8 past the kept ones. Inlined in
// each place, so that the main loops keep their constants in registers.
template <class Drop>
[[gnu::always_inline]] inline std::size_t block(const std::uint8_t* in, std::uint8_t* out,
                                                Drop drop) {
  const uint8x16_t bit = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  const uint8x16x4_t v = vld1q_u8_x4(in);
  // One bit per dropped byte, byte g of the mask for bytes 8g to 8g + 7:
  // pairwise sums of the bit weights of the dropped bytes, three rounds.
  const uint8x16_t s0 = vpaddq_u8(vandq_u8(drop(v.val[0]), bit), vandq_u8(drop(v.val[1]), bit));
  const uint8x16_t s1 = vpaddq_u8(vandq_u8(drop(v.val[2]), bit), vandq_u8(drop(v.val[3]), bit));
  const uint8x16_t s2 = vpaddq_u8(s0, s1);
  const uint8x8_t dropped = vget_low_u8(vpaddq_u8(s2, s2));
  if (vget_lane_u64(vreinterpret_u64_u8(dropped), 0) == 0) {
    // No CR: most blocks of text with long lines, all of text without CRs.
    vst1q_u8_x4(out, v);
    return 64;
  }
  const uint8x8_t keep = vmvn_u8(dropped);
  const std::uint64_t mask = vget_lane_u64(vreinterpret_u64_u8(keep), 0);
  // Where each group's kept bytes go: the kept counts of the groups before it,
  // summed by one multiply; the top byte of the sum is the block's count. The
  // groups' stores then do not wait on each other.
  const std::uint64_t counts = vget_lane_u64(vreinterpret_u64_u8(vcnt_u8(keep)), 0);
  const std::uint64_t sums = counts * 0x0101010101010101u;
  const std::uint64_t before = sums << 8;
  for (unsigned g = 0; g < 8; ++g) {
    const unsigned m = (mask >> (8 * g)) & 0xff;
    const uint8x8_t idx = vcreate_u8(table.index[g & 1][m]);
    vst1_u8(out + ((before >> (8 * g)) & 0xff), vqtbl1_u8(v.val[g / 2], idx));
  }
  return sums >> 56;
}

// The CR bytes of a register.
uint8x16_t cr_bytes(uint8x16_t v) { return vceqq_u8(v, vdupq_n_u8('\r')); }

}  // namespace

std::size_t strip_cr_neon(const char* in, std::size_t n, char* out) {
  const auto* src = reinterpret_cast<const std::uint8_t*>(in);
  auto* dst = reinterpret_cast<std::uint8_t*>(out);
  std::size_t kept = 0;
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) kept += block(src + i, dst + kept, cr_bytes);
  if (i < n) {
    // The last bytes, fewer than 64, padded with CRs, which the block drops:
    // the input is never read past its end, and the slack covers the writes.
    std::uint8_t last[64];
    std::memset(last, '\r', sizeof last);
    std::memcpy(last, src + i, n - i);
    kept += block(last, dst + kept, cr_bytes);
  }
  return kept;
}

namespace {

// The UTF-16 and UTF-32 filters: blocks as strip_cr_neon's, with the CR units
// found by a compare of whole units, whose bytes block() then drops together.
// The last bytes, fewer than 64, a unit at a time: one short call a window.
template <class Drop>
std::size_t strip_units(const char* in, std::size_t n, char* out, Drop drop,
                        std::size_t (*scalar)(const char*, std::size_t, char*, bool),
                        bool big_endian) {
  const auto* src = reinterpret_cast<const std::uint8_t*>(in);
  auto* dst = reinterpret_cast<std::uint8_t*>(out);
  std::size_t kept = 0;
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) kept += block(src + i, dst + kept, drop);
  return kept + scalar(in + i, n - i, out + kept, big_endian);
}

// 0xFF for each control below 0x20 that is binary (classify.h): tbl gives 0
// for an index past its 32 bytes, so bytes from 0x20 up need no compare.
struct Controls {
  alignas(16) std::array<std::uint8_t, 32> bytes;
};

constexpr Controls make_controls() {
  Controls c{};
  for (unsigned b = 0; b < 32; ++b) c.bytes[b] = is_binary_control(b) ? 0xFF : 0;
  return c;
}

constexpr Controls controls = make_controls();

// The binary bytes of v: 0xFF each.
uint8x16_t binary_bytes(uint8x16_t v) {
  const uint8x16x2_t t = vld1q_u8_x2(controls.bytes.data());
  return vorrq_u8(vqtbl2q_u8(t, v), vceqq_u8(v, vdupq_n_u8(0x7F)));
}

// The special units of v, nonzero in the result; v as the input's byte order
// reads it, reversed first for big-endian input. A control or DEL: the unit's
// low byte binary and every other byte zero.
template <bool big_endian>
uint8x16_t special16(uint8x16_t v) {
  const uint16x8_t u = vreinterpretq_u16_u8(big_endian ? vrev16q_u8(v) : v);
  const uint16x8_t zero_high = vceqzq_u16(vandq_u16(u, vdupq_n_u16(0xFF00)));
  const uint16x8_t control = vandq_u16(vreinterpretq_u16_u8(binary_bytes(vreinterpretq_u8_u16(u))),
                                       vandq_u16(zero_high, vdupq_n_u16(0x00FF)));
  const uint16x8_t surrogate = vceqq_u16(vandq_u16(u, vdupq_n_u16(0xF800)), vdupq_n_u16(0xD800));
  return vreinterpretq_u8_u16(vorrq_u16(control, surrogate));
}

template <bool big_endian>
uint8x16_t special32(uint8x16_t v) {
  const uint32x4_t u = vreinterpretq_u32_u8(big_endian ? vrev32q_u8(v) : v);
  const uint32x4_t zero_high = vceqzq_u32(vandq_u32(u, vdupq_n_u32(0xFFFFFF00)));
  const uint32x4_t control = vandq_u32(vreinterpretq_u32_u8(binary_bytes(vreinterpretq_u8_u32(u))),
                                       vandq_u32(zero_high, vdupq_n_u32(0xFF)));
  const uint32x4_t surrogate =
      vceqq_u32(vandq_u32(u, vdupq_n_u32(0xFFFFF800)), vdupq_n_u32(0xD800));
  const uint32x4_t beyond = vcgtq_u32(u, vdupq_n_u32(0x10FFFF));
  return vreinterpretq_u8_u32(vorrq_u32(vorrq_u32(control, surrogate), beyond));
}

// Four bits per byte of v, in order: nonzero just when v is.
std::uint64_t nibbles(uint8x16_t v) {
  return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(v), 4)), 0);
}

// The byte index of the first unit of width bytes with a nonzero byte in
// marks, which is not all zero.
template <std::size_t width>
std::size_t first_marked(uint8x16_t marks) {
  const uint8x16_t whole = width == 1 ? vtstq_u8(marks, marks)
                           : width == 2
                               ? vreinterpretq_u8_u16(vtstq_u16(vreinterpretq_u16_u8(marks),
                                                                vreinterpretq_u16_u8(marks)))
                               : vreinterpretq_u8_u32(vtstq_u32(vreinterpretq_u32_u8(marks),
                                                                vreinterpretq_u32_u8(marks)));
  return static_cast<std::size_t>(std::countr_zero(nibbles(whole))) / 4;
}

// Byte index of the first unit of width bytes among the whole units of the n
// bytes at p that found marks, or n; 64 bytes a round, tested together, the
// last bytes by the scalar search.
template <std::size_t width, class Found, class Scalar>
std::size_t find_first(const char* p, std::size_t n, Found found, Scalar scalar) {
  const auto* src = reinterpret_cast<const std::uint8_t*>(p);
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const uint8x16x4_t v = vld1q_u8_x4(src + i);
    const uint8x16_t m0 = found(v.val[0]);
    const uint8x16_t m1 = found(v.val[1]);
    const uint8x16_t m2 = found(v.val[2]);
    const uint8x16_t m3 = found(v.val[3]);
    if (nibbles(vorrq_u8(vorrq_u8(m0, m1), vorrq_u8(m2, m3))) == 0) continue;
    if (nibbles(m0) != 0) return i + first_marked<width>(m0);
    if (nibbles(m1) != 0) return i + 16 + first_marked<width>(m1);
    if (nibbles(m2) != 0) return i + 32 + first_marked<width>(m2);
    return i + 48 + first_marked<width>(m3);
  }
  return i + scalar(p + i, n - i);
}

}  // namespace

std::size_t strip_cr16_neon(const char* in, std::size_t n, char* out, bool big_endian) {
  const uint16x8_t cr = vdupq_n_u16(big_endian ? 0x0D00 : 0x000D);
  const auto drop = [cr](uint8x16_t v) {
    return vreinterpretq_u8_u16(vceqq_u16(vreinterpretq_u16_u8(v), cr));
  };
  return strip_units(in, n, out, drop, strip_cr16_scalar, big_endian);
}

std::size_t strip_cr32_neon(const char* in, std::size_t n, char* out, bool big_endian) {
  const uint32x4_t cr = vdupq_n_u32(big_endian ? 0x0D000000 : 0x0000000D);
  const auto drop = [cr](uint8x16_t v) {
    return vreinterpretq_u8_u32(vceqq_u32(vreinterpretq_u32_u8(v), cr));
  };
  return strip_units(in, n, out, drop, strip_cr32_scalar, big_endian);
}

std::size_t find_binary_byte_neon(const char* p, std::size_t n) {
  return find_first<1>(p, n, binary_bytes, find_binary_byte_scalar);
}

std::size_t find_special16_neon(const char* p, std::size_t n, bool big_endian) {
  const auto scalar = [big_endian](const char* q, std::size_t m) {
    return find_special16_scalar(q, m, big_endian);
  };
  return big_endian ? find_first<2>(p, n, special16<true>, scalar)
                    : find_first<2>(p, n, special16<false>, scalar);
}

std::size_t find_special32_neon(const char* p, std::size_t n, bool big_endian) {
  const auto scalar = [big_endian](const char* q, std::size_t m) {
    return find_special32_scalar(q, m, big_endian);
  };
  return big_endian ? find_first<4>(p, n, special32<true>, scalar)
                    : find_first<4>(p, n, special32<false>, scalar);
}
