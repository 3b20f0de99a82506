// The AVX2 kernel: 64 bytes a step (32 for the last ones), compacted with byte
// shuffles from a table; the UTF-16 and UTF-32 filters through the same
// compaction, and the classifier's searches (classify.h), 128 bytes a round.
// Built with -mavx2; reached only after the CPU check in dispatch.cpp.
#include <immintrin.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "classify.h"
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

namespace {

// The UTF-16 and UTF-32 filters: as strip_cr_avx2, with the CR units found by
// a compare of whole units, whose bytes the mask then keeps or drops together.
// drop: the byte mask of the CR units of a vector.
template <class Drop>
std::size_t strip_units(const char* in, std::size_t n, char* out, Drop drop,
                        std::size_t (*scalar)(const char*, std::size_t, char*, bool),
                        bool big_endian) {
  std::size_t kept = 0;
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 32));
    const std::uint64_t dropped = drop(a) | std::uint64_t{drop(b)} << 32;
    if (dropped == 0) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + kept), a);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + kept + 32), b);
      kept += 64;
      continue;
    }
    const std::uint64_t keep = ~dropped;
    kept += lane(_mm256_castsi256_si128(a), keep & 0xffff, out + kept);
    kept += lane(_mm256_extracti128_si256(a, 1), (keep >> 16) & 0xffff, out + kept);
    kept += lane(_mm256_castsi256_si128(b), (keep >> 32) & 0xffff, out + kept);
    kept += lane(_mm256_extracti128_si256(b, 1), (keep >> 48) & 0xffff, out + kept);
  }
  // The last bytes, fewer than 64, a unit at a time: one short call a window.
  return kept + scalar(in + i, n - i, out + kept, big_endian);
}

// The nonzero bytes of the result are v's binary bytes, by two table lookups,
// one per nibble: a byte is binary when its low nibble's and its high
// nibble's entries share a bit. Bit 0: high nibble 0, low 0 to 6, E or F; bit
// 1: high nibble 1, low any but B; bit 2: 0x7F. vpshufb gives 0 for the
// low-nibble lookup of a byte from 0x80, which is text.
__m256i binary_bytes(__m256i v) {
  const __m256i low = _mm256_setr_epi8(3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 0, 2, 2, 3, 7,  //
                                       3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 0, 2, 2, 3, 7);
  const __m256i high = _mm256_setr_epi8(1, 2, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                        1, 2, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i high_nibbles = _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
  return _mm256_and_si256(_mm256_shuffle_epi8(low, v), _mm256_shuffle_epi8(high, high_nibbles));
}

// The UTF-16 units whose high byte is zero and whose low byte is binary (the
// controls and DEL), and the surrogates, nonzero in the result. The input's
// byte order only changes which byte of a unit is which, so no byte is moved:
// the constants are the units' as the host loads them.
template <bool big_endian>
__m256i special16(__m256i v) {
  const __m256i high_byte = _mm256_set1_epi16(static_cast<short>(big_endian ? 0x00FF : 0xFF00));
  const __m256i low_byte = _mm256_set1_epi16(static_cast<short>(big_endian ? 0xFF00 : 0x00FF));
  const __m256i surrogate_bits =
      _mm256_set1_epi16(static_cast<short>(big_endian ? 0x00F8 : 0xF800));
  const __m256i surrogate = _mm256_set1_epi16(static_cast<short>(big_endian ? 0x00D8 : 0xD800));
  const __m256i zero_high =
      _mm256_cmpeq_epi16(_mm256_and_si256(v, high_byte), _mm256_setzero_si256());
  const __m256i control = _mm256_and_si256(binary_bytes(v), _mm256_and_si256(zero_high, low_byte));
  return _mm256_or_si256(control,
                         _mm256_cmpeq_epi16(_mm256_and_si256(v, surrogate_bits), surrogate));
}

// The special UTF-32 units, nonzero in the result. A control is special when
// its bit of binary_controls is set: a variable shift by the unit gives 0 for
// a count past the lane, so units from 0x20 up fall out with no compare.
template <bool big_endian>
__m256i special32(__m256i v) {
  const __m256i u =
      big_endian ? _mm256_shuffle_epi8(
                       v, _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3,
                                           2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12))
                 : v;
  const __m256i control =
      _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(binary_controls)), u),
                       _mm256_set1_epi32(1));
  const __m256i del = _mm256_cmpeq_epi32(u, _mm256_set1_epi32(0x7F));
  const __m256i surrogate =
      _mm256_cmpeq_epi32(_mm256_and_si256(u, _mm256_set1_epi32(static_cast<int>(0xFFFFF800))),
                         _mm256_set1_epi32(0xD800));
  // From 0x110000: the top half above 0x10, compared as signed and small.
  const __m256i beyond = _mm256_cmpgt_epi32(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(0x10));
  return _mm256_or_si256(_mm256_or_si256(control, del), _mm256_or_si256(surrogate, beyond));
}

// The byte index of the first unit of width bytes with a nonzero byte in
// marks, which is not all zero.
template <std::size_t width>
std::size_t first_marked(__m256i marks) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i clear = width == 1   ? _mm256_cmpeq_epi8(marks, zero)
                        : width == 2 ? _mm256_cmpeq_epi16(marks, zero)
                                     : _mm256_cmpeq_epi32(marks, zero);
  return static_cast<std::size_t>(
      __builtin_ctz(~static_cast<std::uint32_t>(_mm256_movemask_epi8(clear))));
}

// Byte index of the first unit of width bytes among the whole units of the n
// bytes at p that found marks, or n; the last bytes, fewer than 32, by the
// scalar search. Four vectors a round, tested together: text has nothing to
// find.
template <std::size_t width, class Found, class Scalar>
std::size_t find_first(const char* p, std::size_t n, Found found, Scalar scalar) {
  const auto load = [p](std::size_t at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
  };
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    const __m256i m0 = found(load(i));
    const __m256i m1 = found(load(i + 32));
    const __m256i m2 = found(load(i + 64));
    const __m256i m3 = found(load(i + 96));
    const __m256i any = _mm256_or_si256(_mm256_or_si256(m0, m1), _mm256_or_si256(m2, m3));
    if (_mm256_testz_si256(any, any)) continue;
    if (!_mm256_testz_si256(m0, m0)) return i + first_marked<width>(m0);
    if (!_mm256_testz_si256(m1, m1)) return i + 32 + first_marked<width>(m1);
    if (!_mm256_testz_si256(m2, m2)) return i + 64 + first_marked<width>(m2);
    return i + 96 + first_marked<width>(m3);
  }
  for (; i + 32 <= n; i += 32) {
    const __m256i m = found(load(i));
    if (!_mm256_testz_si256(m, m)) return i + first_marked<width>(m);
  }
  return i + scalar(p + i, n - i);
}

}  // namespace

std::size_t strip_cr16_avx2(const char* in, std::size_t n, char* out, bool big_endian) {
  const std::uint32_t cr = big_endian ? 0x0D00 : 0x000D;
  const __m256i crs = _mm256_set1_epi16(static_cast<short>(cr));
  const auto drop = [crs](__m256i v) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(v, crs)));
  };
  return strip_units(in, n, out, drop, strip_cr16_scalar, big_endian);
}

std::size_t strip_cr32_avx2(const char* in, std::size_t n, char* out, bool big_endian) {
  const std::uint32_t cr = big_endian ? 0x0D000000 : 0x0000000D;
  const __m256i crs = _mm256_set1_epi32(static_cast<int>(cr));
  const auto drop = [crs](__m256i v) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi32(v, crs)));
  };
  return strip_units(in, n, out, drop, strip_cr32_scalar, big_endian);
}

std::size_t find_binary_byte_avx2(const char* p, std::size_t n) {
  return find_first<1>(p, n, binary_bytes, find_binary_byte_scalar);
}

std::size_t find_special16_avx2(const char* p, std::size_t n, bool big_endian) {
  const auto scalar = [big_endian](const char* q, std::size_t m) {
    return find_special16_scalar(q, m, big_endian);
  };
  return big_endian ? find_first<2>(p, n, special16<true>, scalar)
                    : find_first<2>(p, n, special16<false>, scalar);
}

std::size_t find_special32_avx2(const char* p, std::size_t n, bool big_endian) {
  const auto scalar = [big_endian](const char* q, std::size_t m) {
    return find_special32_scalar(q, m, big_endian);
  };
  return big_endian ? find_first<4>(p, n, special32<true>, scalar)
                    : find_first<4>(p, n, special32<false>, scalar);
}
