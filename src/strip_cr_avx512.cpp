// The AVX-512 VBMI2 kernel: 64 bytes at a time through the byte compress
// instruction. Built with AVX-512 flags; reached only after the CPU check in
// strip_cr.cpp.
#include <immintrin.h>

#include <cstdint>

#include "strip_cr.h"

namespace {

// Compacts the bytes of v marked in keep and stores 64 bytes at out, of which
// the first popcount(keep) count. Compressing into a register and storing it
// whole beats the compress-to-memory form, which is slow on some CPUs.
inline std::size_t put(__m512i v, __mmask64 keep, char* out) {
  _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(keep, v));
  return static_cast<std::size_t>(__builtin_popcountll(_cvtmask64_u64(keep)));
}

}  // namespace

std::size_t strip_cr_avx512vbmi2(const char* in, std::size_t n, char* out) {
  const __m512i cr = _mm512_set1_epi8('\r');
  std::size_t kept = 0;
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i v = _mm512_loadu_si512(in + i);
    kept += put(v, _mm512_cmpneq_epi8_mask(v, cr), out + kept);
  }
  if (i < n) {
    // A masked load does not touch the bytes it leaves out, so the tail never
    // reads past the input, even at the end of a page.
    const __mmask64 tail = _cvtu64_mask64((std::uint64_t{1} << (n - i)) - 1);
    const __m512i v = _mm512_maskz_loadu_epi8(tail, in + i);
    kept += put(v, _mm512_mask_cmpneq_epi8_mask(tail, v, cr), out + kept);
  }
  return kept;
}
