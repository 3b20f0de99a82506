// The AVX-512 VBMI2 kernel: 64 bytes at a time through the byte compress
// instruction, the UTF-16 and UTF-32 filters through the word and doubleword
// ones; and the classifier's searches (classify.h), which need only AVX-512BW
// but share the kernel's one CPU check. Built with AVX-512 flags; reached only
// after the CPU check in dispatch.cpp.
#include <immintrin.h>

#include <array>
#include <cstdint>

#include "classify.h"
#include "strip_cr.h"

namespace {

std::size_t count(__mmask64 keep) {
  return static_cast<std::size_t>(__builtin_popcountll(_cvtmask64_u64(keep)));
}

// Compacts the bytes of v marked in keep and stores 64 bytes at out, of which
// the first count(keep) count. Compressing into a register and storing it
// whole beats the compress-to-memory form, which is slow on some CPUs (it ran
// at 0.6 of this speed on 16 MiB). Plain stores: streaming whole aligned lines
// with non-temporal ones was no faster: the run's 256 KiB windows stay in the
// cache between the filter and the write (docs/performance.md).
// The bytes past them are v's own: merging into v rather than into zeros
// gives the instruction no dependence on an earlier value of its register
// (with zeroing, the two compresses of a round ran one after the other).
void put(__m512i v, __mmask64 keep, char* out) {
  _mm512_storeu_si512(out, _mm512_mask_compress_epi8(v, keep, v));
}

}  // namespace

std::size_t strip_cr_avx512vbmi2(const char* in, std::size_t n, char* out) {
  const __m512i cr = _mm512_set1_epi8('\r');
  std::size_t kept = 0;
  std::size_t i = 0;
  // Two blocks per round: the second block's store does not wait for the
  // first block's count to be added to kept (in cache, 1.5 times the speed of
  // one block per round).
  for (; i + 128 <= n; i += 128) {
    const __m512i a = _mm512_loadu_si512(in + i);
    const __m512i b = _mm512_loadu_si512(in + i + 64);
    const __mmask64 keep_a = _mm512_cmpneq_epi8_mask(a, cr);
    const __mmask64 keep_b = _mm512_cmpneq_epi8_mask(b, cr);
    const std::size_t kept_a = count(keep_a);
    put(a, keep_a, out + kept);
    put(b, keep_b, out + kept + kept_a);
    kept += kept_a + count(keep_b);
  }
  if (i + 64 <= n) {
    const __m512i v = _mm512_loadu_si512(in + i);
    const __mmask64 keep = _mm512_cmpneq_epi8_mask(v, cr);
    put(v, keep, out + kept);
    kept += count(keep);
    i += 64;
  }
  if (i < n) {
    // A masked load does not touch the bytes it leaves out, so the tail never
    // reads past the input, even at the end of a page.
    const __mmask64 tail = _cvtu64_mask64((std::uint64_t{1} << (n - i)) - 1);
    const __m512i v = _mm512_maskz_loadu_epi8(tail, in + i);
    const __mmask64 keep = _mm512_mask_cmpneq_epi8_mask(tail, v, cr);
    put(v, keep, out + kept);
    kept += count(keep);
  }
  return kept;
}

namespace {

// The index of the lowest set bit of a nonzero mask.
std::size_t first(std::uint64_t mask) { return static_cast<std::size_t>(__builtin_ctzll(mask)); }

// The UTF-16 and UTF-32 filters: as strip_cr_avx512vbmi2, a unit at a time.
// Unit<2> compresses words (vpcompressw), Unit<4> doublewords (vpcompressd).
template <std::size_t width>
struct Unit;

template <>
struct Unit<2> {
  using Mask = __mmask32;
  static __m512i cr(bool big_endian) { return _mm512_set1_epi16(big_endian ? 0x0D00 : 0x000D); }
  static Mask keep(__m512i v, __m512i cr) { return _mm512_cmpneq_epi16_mask(v, cr); }
  static Mask keep(Mask within, __m512i v, __m512i cr) {
    return _mm512_mask_cmpneq_epi16_mask(within, v, cr);
  }
  static __m512i load(Mask within, const char* p) { return _mm512_maskz_loadu_epi16(within, p); }
  static __m512i compress(__m512i v, Mask keep) { return _mm512_mask_compress_epi16(v, keep, v); }
};

template <>
struct Unit<4> {
  using Mask = __mmask16;
  static __m512i cr(bool big_endian) {
    return _mm512_set1_epi32(big_endian ? 0x0D000000 : 0x0000000D);
  }
  static Mask keep(__m512i v, __m512i cr) { return _mm512_cmpneq_epi32_mask(v, cr); }
  static Mask keep(Mask within, __m512i v, __m512i cr) {
    return _mm512_mask_cmpneq_epi32_mask(within, v, cr);
  }
  static __m512i load(Mask within, const char* p) { return _mm512_maskz_loadu_epi32(within, p); }
  static __m512i compress(__m512i v, Mask keep) { return _mm512_mask_compress_epi32(v, keep, v); }
};

template <std::size_t width>
std::size_t strip_units(const char* in, std::size_t n, char* out, bool big_endian) {
  using U = Unit<width>;
  const __m512i cr = U::cr(big_endian);
  const auto bytes = [](typename U::Mask keep) {
    return width * static_cast<std::size_t>(__builtin_popcount(keep));
  };
  const std::size_t whole = n - n % width;
  std::size_t kept = 0;
  std::size_t i = 0;
  for (; i + 128 <= whole; i += 128) {
    const __m512i a = _mm512_loadu_si512(in + i);
    const __m512i b = _mm512_loadu_si512(in + i + 64);
    const auto keep_a = U::keep(a, cr);
    const auto keep_b = U::keep(b, cr);
    const std::size_t kept_a = bytes(keep_a);
    _mm512_storeu_si512(out + kept, U::compress(a, keep_a));
    _mm512_storeu_si512(out + kept + kept_a, U::compress(b, keep_b));
    kept += kept_a + bytes(keep_b);
  }
  for (; i + 64 <= whole; i += 64) {
    const __m512i v = _mm512_loadu_si512(in + i);
    const auto keep = U::keep(v, cr);
    _mm512_storeu_si512(out + kept, U::compress(v, keep));
    kept += bytes(keep);
  }
  if (i < whole) {
    // Masked, as strip_cr_avx512vbmi2's tail: nothing past the input is read.
    const auto within = static_cast<typename U::Mask>((1u << (whole - i) / width) - 1);
    const __m512i v = U::load(within, in + i);
    const auto keep = U::keep(within, v, cr);
    _mm512_storeu_si512(out + kept, U::compress(v, keep));
    kept += bytes(keep);
  }
  // The last incomplete unit, as it is.
  for (i = whole; i < n; ++i) out[kept++] = in[i];
  return kept;
}

// A table of 16 bytes repeated in each 128-bit lane, where vpshufb looks up;
// built at compile time, so a loop only loads it.
struct LaneTable {
  alignas(64) std::array<std::uint8_t, 64> bytes;
};

constexpr LaneTable in_each_lane(const std::array<std::uint8_t, 16>& t) {
  LaneTable r{};
  for (std::size_t i = 0; i < 64; ++i) r.bytes[i] = t[i % 16];
  return r;
}

__m512i load(const LaneTable& t) { return _mm512_load_si512(t.bytes.data()); }

constexpr LaneTable low_nibble = in_each_lane({3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 0, 2, 2, 3, 7});
constexpr LaneTable high_nibble = in_each_lane({1, 2, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0});
constexpr LaneTable swap_16 = in_each_lane({1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14});
constexpr LaneTable swap_32 = in_each_lane({3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12});

// The binary bytes of v, one bit each, by two table lookups, one per nibble:
// a byte is binary when its low nibble's and its high nibble's entries share
// a bit. Bit 0: high nibble 0, low 0 to 6, E or F; bit 1: high nibble 1, low
// any but B; bit 2: 0x7F. vpshufb gives 0 for the low-nibble lookup of a byte
// from 0x80, which is text.
__mmask64 binary_bytes(__m512i v) {
  const __m512i low = load(low_nibble);
  const __m512i high = load(high_nibble);
  const __m512i high_nibbles = _mm512_and_si512(_mm512_srli_epi16(v, 4), _mm512_set1_epi8(0x0F));
  return _mm512_test_epi8_mask(_mm512_shuffle_epi8(low, v),
                               _mm512_shuffle_epi8(high, high_nibbles));
}

// v's units in the host's order, from the input's.
__m512i swap16(__m512i v) { return _mm512_shuffle_epi8(v, load(swap_16)); }

__m512i swap32(__m512i v) { return _mm512_shuffle_epi8(v, load(swap_32)); }

// The special units of u, one bit each. A control is special when its bit of
// binary_controls is set: a variable shift by the unit gives 0 for a count
// past the lane, so units from 0x20 up fall out with no compare. (16-bit
// lanes take the mask in two halves.)
__mmask32 special16(__m512i u) {
  const __m512i low =
      _mm512_srlv_epi16(_mm512_set1_epi16(static_cast<short>(binary_controls & 0xFFFF)), u);
  const __m512i high =
      _mm512_srlv_epi16(_mm512_set1_epi16(static_cast<short>(binary_controls >> 16)),
                        _mm512_sub_epi16(u, _mm512_set1_epi16(16)));
  const __mmask32 control =
      _mm512_test_epi16_mask(_mm512_or_si512(low, high), _mm512_set1_epi16(1));
  const __mmask32 del = _mm512_cmpeq_epi16_mask(u, _mm512_set1_epi16(0x7F));
  const __mmask32 surrogate = _mm512_cmplt_epu16_mask(
      _mm512_sub_epi16(u, _mm512_set1_epi16(static_cast<short>(0xD800))), _mm512_set1_epi16(0x800));
  return control | del | surrogate;
}

__mmask16 special32(__m512i u) {
  // The zero-masked form: GCC 12 warns that the plain one's undefined source
  // may be used uninitialized.
  const __m512i bits = _mm512_maskz_srlv_epi32(
      _cvtu32_mask16(0xFFFF), _mm512_set1_epi32(static_cast<int>(binary_controls)), u);
  const __mmask16 control = _mm512_test_epi32_mask(bits, _mm512_set1_epi32(1));
  const __mmask16 del = _mm512_cmpeq_epi32_mask(u, _mm512_set1_epi32(0x7F));
  const __mmask16 surrogate = _mm512_cmplt_epu32_mask(
      _mm512_sub_epi32(u, _mm512_set1_epi32(0xD800)), _mm512_set1_epi32(0x800));
  const __mmask16 beyond = _mm512_cmpgt_epu32_mask(u, _mm512_set1_epi32(0x10FFFF));
  return control | del | surrogate | beyond;
}

// Byte index of the first unit of width bytes, among the whole units of the
// n bytes at p, that found (one bit per unit of a vector) marks, or n. Four
// vectors a round, tested together: text has nothing to find.
template <std::size_t width, class Found>
std::size_t find_first(const char* p, std::size_t n, Found found) {
  std::size_t i = 0;
  for (; i + 256 <= n; i += 256) {
    const std::uint64_t m0 = found(_mm512_loadu_si512(p + i));
    const std::uint64_t m1 = found(_mm512_loadu_si512(p + i + 64));
    const std::uint64_t m2 = found(_mm512_loadu_si512(p + i + 128));
    const std::uint64_t m3 = found(_mm512_loadu_si512(p + i + 192));
    if ((m0 | m1 | m2 | m3) == 0) continue;
    if (m0 != 0) return i + width * first(m0);
    if (m1 != 0) return i + 64 + width * first(m1);
    if (m2 != 0) return i + 128 + width * first(m2);
    return i + 192 + width * first(m3);
  }
  for (; i + 64 <= n; i += 64) {
    const std::uint64_t m = found(_mm512_loadu_si512(p + i));
    if (m != 0) return i + width * first(m);
  }
  const std::size_t units = (n - i) / width;
  if (units != 0) {
    // Masked: nothing past the input is read, and the zeros loaded in its
    // place, which would be found, are left out.
    const __mmask64 within = _cvtu64_mask64((std::uint64_t{1} << units * width) - 1);
    const std::uint64_t m =
        found(_mm512_maskz_loadu_epi8(within, p + i)) & ((std::uint64_t{1} << units) - 1);
    if (m != 0) return i + width * first(m);
  }
  return n;
}

}  // namespace

std::size_t strip_cr16_avx512vbmi2(const char* in, std::size_t n, char* out, bool big_endian) {
  return strip_units<2>(in, n, out, big_endian);
}

std::size_t strip_cr32_avx512vbmi2(const char* in, std::size_t n, char* out, bool big_endian) {
  return strip_units<4>(in, n, out, big_endian);
}

std::size_t find_binary_byte_avx512vbmi2(const char* p, std::size_t n) {
  return find_first<1>(p, n, [](__m512i v) { return _cvtmask64_u64(binary_bytes(v)); });
}

std::size_t find_special16_avx512vbmi2(const char* p, std::size_t n, bool big_endian) {
  if (big_endian) return find_first<2>(p, n, [](__m512i v) { return special16(swap16(v)); });
  return find_first<2>(p, n, [](__m512i v) { return special16(v); });
}

std::size_t find_special32_avx512vbmi2(const char* p, std::size_t n, bool big_endian) {
  if (big_endian) return find_first<4>(p, n, [](__m512i v) { return special32(swap32(v)); });
  return find_first<4>(p, n, [](__m512i v) { return special32(v); });
}
