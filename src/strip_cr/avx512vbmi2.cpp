// The AVX-512 VBMI2 kernel: 64 bytes at a time through the byte compress
// instruction (and VBMI's byte permute for large inputs). Built with AVX-512
// flags; reached only after the CPU check in dispatch.cpp.
#include <immintrin.h>

#include <cstdint>

#include "strip_cr.h"

namespace {

// From this size on, the output goes out as whole aligned 64-byte lines with
// non-temporal stores: a line written whole need not be read from memory
// first, and the output is not kept in the caches, which it would only pass
// through. The run filters its input 2 MiB at a time (src/convert.cpp), so
// every whole chunk takes this path; in whole runs of 64 and 512 MiB that took
// 0.4 to 0.6 of the time of the plain loop below (docs/performance.md). In
// cache the plain loop is about twice as fast, so smaller inputs keep it.
const std::size_t stream_from = std::size_t{2} << 20;

std::size_t count(__mmask64 keep) {
  return static_cast<std::size_t>(__builtin_popcountll(_cvtmask64_u64(keep)));
}

// Compacts the bytes of v marked in keep and stores 64 bytes at out, of which
// the first count(keep) count. Compressing into a register and storing it
// whole beats the compress-to-memory form, which is slow on some CPUs (here it
// ran at 0.6 of this speed on 16 MiB).
// The bytes past them are v's own: merging into v rather than into zeros
// gives the instruction no dependence on an earlier value of its register
// (with zeroing, the two compresses of a round ran one after the other).
void put(__m512i v, __mmask64 keep, char* out) {
  _mm512_storeu_si512(out, _mm512_mask_compress_epi8(v, keep, v));
}

// Compacts whole 64-byte blocks of in, from i on, into aligned output lines;
// advances i and kept. Lines are gathered in a register: the kept bytes of a
// block are rotated to follow the bytes already gathered, and once the line is
// full it is streamed out and the rest of the rotated block starts the next.
// Line addresses are kept as integers so that the first line may start before
// out without forming an out-of-bounds pointer.
void* address(std::uintptr_t a) {
  return reinterpret_cast<void*>(a);  // NOLINT(performance-no-int-to-ptr)
}

// NOLINTNEXTLINE(readability-non-const-parameter): written through address()
void stream_lines(const char* in, std::size_t n, char* out, std::size_t& i, std::size_t& kept) {
  const __m512i cr = _mm512_set1_epi8('\r');
  const __m512i iota = _mm512_set_epi8(
      63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41,
      40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18,
      17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const auto start = reinterpret_cast<std::uintptr_t>(out + kept);
  // The first line may begin before out + kept: its bytes before that are
  // never written, so it is stored with a mask.
  std::uintptr_t line_at = start & ~std::uintptr_t{63};
  const __mmask64 first = _cvtu64_mask64(~std::uint64_t{0} << (start - line_at));
  auto fill = static_cast<unsigned>(start - line_at);
  __m512i line = _mm512_setzero_si512();
  for (; i + 64 <= n; i += 64) {
    const __m512i v = _mm512_loadu_si512(in + i);
    const __mmask64 keep = _mm512_cmpneq_epi8_mask(v, cr);
    const __m512i packed = _mm512_mask_compress_epi8(v, keep, v);
    // (The zero-masking form with a full mask, because the plain form trips a
    // false uninitialised-value warning in some compilers' headers.)
    const __m512i rotated = _mm512_maskz_permutexvar_epi8(
        _cvtu64_mask64(~std::uint64_t{0}),
        _mm512_sub_epi8(iota, _mm512_set1_epi8(static_cast<char>(fill))), packed);
    const __m512i joined =
        _mm512_mask_mov_epi8(line, _cvtu64_mask64(~std::uint64_t{0} << fill), rotated);
    const unsigned total = fill + static_cast<unsigned>(count(keep));
    if (total >= 64) {
      if (line_at < start) {
        _mm512_mask_storeu_epi8(address(line_at), first, joined);
      } else {
        _mm512_stream_si512(static_cast<__m512i*>(address(line_at)), joined);
      }
      line_at += 64;
      line = rotated;
    } else {
      line = joined;
    }
    fill = total & 63;
  }
  // The last, partial line: an ordinary store, which the slack allows.
  if (line_at < start) {
    _mm512_mask_storeu_epi8(address(line_at), first, line);
  } else {
    _mm512_store_si512(address(line_at), line);
  }
  _mm_sfence();
  kept = line_at + fill - reinterpret_cast<std::uintptr_t>(out);
}

}  // namespace

std::size_t strip_cr_avx512vbmi2(const char* in, std::size_t n, char* out) {
  const __m512i cr = _mm512_set1_epi8('\r');
  std::size_t kept = 0;
  std::size_t i = 0;
  if (n >= stream_from) stream_lines(in, n, out, i, kept);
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
