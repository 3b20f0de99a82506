// The AVX-512 VBMI2 kernel: 64 bytes at a time through the byte compress
// instruction. Built with AVX-512 flags; reached only after the CPU check in
// dispatch.cpp.
#include <immintrin.h>

#include <cstdint>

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
