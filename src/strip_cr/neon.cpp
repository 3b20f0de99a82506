// The NEON kernel for 64-bit ARM: 64 bytes a step, each 8-byte group compacted
// by a table lookup (tbl) with indices from a 256-entry table. Every ARM64 CPU
// has NEON, so no run-time check guards it.
#include <arm_neon.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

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

// Filters one 64-byte block at in to out; returns how many bytes it kept.
// Writes at most 64 bytes, and at most 8 past the kept ones. Inlined in both
// places, so that the main loop keeps its constants in registers.
[[gnu::always_inline]] inline std::size_t block(const std::uint8_t* in, std::uint8_t* out) {
  const uint8x16_t cr = vdupq_n_u8('\r');
  const uint8x16_t bit = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  const uint8x16x4_t v = vld1q_u8_x4(in);
  // One bit per CR, byte g of the mask for bytes 8g to 8g + 7: pairwise sums
  // of the bit weights of the CRs, three rounds.
  const uint8x16_t s0 =
      vpaddq_u8(vandq_u8(vceqq_u8(v.val[0], cr), bit), vandq_u8(vceqq_u8(v.val[1], cr), bit));
  const uint8x16_t s1 =
      vpaddq_u8(vandq_u8(vceqq_u8(v.val[2], cr), bit), vandq_u8(vceqq_u8(v.val[3], cr), bit));
  const uint8x16_t s2 = vpaddq_u8(s0, s1);
  const uint8x8_t drop = vget_low_u8(vpaddq_u8(s2, s2));
  if (vget_lane_u64(vreinterpret_u64_u8(drop), 0) == 0) {
    // No CR: most blocks of text with long lines, all of text without CRs.
    vst1q_u8_x4(out, v);
    return 64;
  }
  const uint8x8_t keep = vmvn_u8(drop);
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

}  // namespace

std::size_t strip_cr_neon(const char* in, std::size_t n, char* out) {
  const auto* src = reinterpret_cast<const std::uint8_t*>(in);
  auto* dst = reinterpret_cast<std::uint8_t*>(out);
  std::size_t kept = 0;
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) kept += block(src + i, dst + kept);
  if (i < n) {
    // The last bytes, fewer than 64, padded with CRs, which the block drops:
    // the input is never read past its end, and the slack covers the writes.
    std::uint8_t last[64];
    std::memset(last, '\r', sizeof last);
    std::memcpy(last, src + i, n - i);
    kept += block(last, dst + kept);
  }
  return kept;
}
