// The AVX2 kernel: 64 bytes a step (32 for the last ones), compacted with byte
// shuffles from a table.
// Built with -mavx2; reached only after the CPU check in dispatch.cpp.
#include <immintrin.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "strip_cr.h"

namespace {

// For each 8-bit mask of bytes to keep: the positions of the kept bytes, in
// order, as pshufb indices (unused slots 0x80), and their number.
struct Table {
  alignas(64) std::array<std::uint64_t, 256> shuffle;
  std::array<std::uint8_t, 256> count;
};

constexpr Table make_table() {
  Table t{};
  for (unsigned m = 0; m < 256; ++m) {
    std::uint64_t s = 0;
    unsigned k = 0;
    for (unsigned b = 0; b < 8; ++b) {
      if (m & (1u << b)) s |= std::uint64_t{b} << (8 * k++);
    }
    for (unsigned j = k; j < 8; ++j) s |= std::uint64_t{0x80} << (8 * j);
    t.shuffle[m] = s;
    t.count[m] = static_cast<std::uint8_t>(k);
  }
  return t;
}

constexpr Table table = make_table();

// For each count c of kept bytes in the low group of a 16-byte lane: moves the
// high group's bytes (at 8..15) down to follow the c kept low ones.
struct Join {
  alignas(16) std::uint8_t index[9][16];
};

constexpr Join make_join() {
  Join j{};
  for (unsigned c = 0; c <= 8; ++c) {
    for (unsigned i = 0; i < 16; ++i) {
      j.index[c][i] = static_cast<std::uint8_t>(i < c ? i : i - c + 8 < 16 ? i - c + 8 : 0x80);
    }
  }
  return j;
}

constexpr Join join = make_join();

// Compacts one 16-byte lane whose kept bytes are marked in keep (16 bits),
// stores all 16 bytes at out and returns how many of them count.
inline unsigned lane(__m128i v, unsigned keep, char* out) {
  const unsigned lo = keep & 0xff;
  const unsigned hi = keep >> 8;
  // Indices of the high group are offset by 8 into the lane.
  const __m128i idx = _mm_add_epi8(_mm_set_epi64x(static_cast<long long>(table.shuffle[hi]),
                                                  static_cast<long long>(table.shuffle[lo])),
                                   _mm_set_epi64x(0x0808080808080808, 0));
  const unsigned c = table.count[lo];
  const __m128i packed =
      _mm_shuffle_epi8(idx, _mm_load_si128(reinterpret_cast<const __m128i*>(join.index[c])));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(v, packed));
  return c + table.count[hi];
}

}  // namespace

std::size_t strip_cr_avx2(const char* in, std::size_t n, char* out) {
  const __m256i cr = _mm256_set1_epi8('\r');
  std::size_t kept = 0;
  std::size_t i = 0;
  // 64 bytes at a time: a stretch without a CR is copied as it is; any other
  // goes through the table without further branches, since in ordinary text
  // whether a 32-byte block holds a CR is a coin toss the predictor would lose.
  for (; i + 64 <= n; i += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 32));
    const std::uint64_t drop =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, cr))) |
        std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, cr)))}
            << 32;
    if (drop == 0) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + kept), a);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + kept + 32), b);
      kept += 64;
      continue;
    }
    const std::uint64_t keep = ~drop;
    kept += lane(_mm256_castsi256_si128(a), keep & 0xffff, out + kept);
    kept += lane(_mm256_extracti128_si256(a, 1), (keep >> 16) & 0xffff, out + kept);
    kept += lane(_mm256_castsi256_si128(b), (keep >> 32) & 0xffff, out + kept);
    kept += lane(_mm256_extracti128_si256(b, 1), (keep >> 48) & 0xffff, out + kept);
  }
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const unsigned keep = ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, cr)));
    kept += lane(_mm256_castsi256_si128(v), keep & 0xffff, out + kept);
    kept += lane(_mm256_extracti128_si256(v, 1), keep >> 16, out + kept);
  }
  // The tail, fewer than 32 bytes, without reading past the input.
  for (; i < n; ++i) {
    const char c = in[i];
    out[kept] = c;
    kept += c != '\r';
  }
  return kept;
}
