/*
 * Chooses one set of CR-stripping and search routines for the CPU the program runs on and routes
 * the public calls to it. A table holds one row per kernel built in, pairing its function pointers
 * with a test of whether this CPU can run it. The first public call walks that table once, and the
 * chosen row is then kept for the life of the process. Each public function also keeps its own
 * copy of the one pointer it needs, so later calls skip the selection.
 */
#include "classify.h"
#include "strip_cr.h"

// The vector kernels live in their own files, built with their own
// instruction-set flags; nothing from them may run before the CPU check below.
#ifdef KORVAN_HAVE_AVX2
std::size_t strip_cr_avx2(const char* in, std::size_t n, char* out);
std::size_t strip_cr16_avx2(const char* in, std::size_t n, char* out, bool big_endian);
std::size_t strip_cr32_avx2(const char* in, std::size_t n, char* out, bool big_endian);
std::size_t find_binary_byte_avx2(const char* p, std::size_t n);
std::size_t find_special16_avx2(const char* p, std::size_t n, bool big_endian);
std::size_t find_special32_avx2(const char* p, std::size_t n, bool big_endian);
#endif
#ifdef KORVAN_HAVE_AVX512VBMI2
std::size_t strip_cr_avx512vbmi2(const char* in, std::size_t n, char* out);
std::size_t strip_cr16_avx512vbmi2(const char* in, std::size_t n, char* out, bool big_endian);
std::size_t strip_cr32_avx512vbmi2(const char* in, std::size_t n, char* out, bool big_endian);
std::size_t find_binary_byte_avx512vbmi2(const char* p, std::size_t n);
std::size_t find_special16_avx512vbmi2(const char* p, std::size_t n, bool big_endian);
std::size_t find_special32_avx512vbmi2(const char* p, std::size_t n, bool big_endian);
#endif
#ifdef KORVAN_HAVE_NEON
std::size_t strip_cr_neon(const char* in, std::size_t n, char* out);
std::size_t strip_cr16_neon(const char* in, std::size_t n, char* out, bool big_endian);
std::size_t strip_cr32_neon(const char* in, std::size_t n, char* out, bool big_endian);
std::size_t find_binary_byte_neon(const char* p, std::size_t n);
std::size_t find_special16_neon(const char* p, std::size_t n, bool big_endian);
std::size_t find_special32_neon(const char* p, std::size_t n, bool big_endian);
#endif

namespace {

bool always() { return true; }

#ifdef KORVAN_HAVE_AVX2
// __builtin_cpu_supports also checks that the system saves the vector state.
bool has_avx2() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt"); }
#endif
#ifdef KORVAN_HAVE_AVX512VBMI2
// Byte and word compress need VBMI2, the byte and word compares behind the masks need BW, and the
// kernel counts mask bits with popcnt, so one missing feature rules out the whole row.
bool has_avx512vbmi2() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
         __builtin_cpu_supports("popcnt");
}
#endif

// Order is the ranking: a new row belongs after the slower ones. Naming a kernel's functions here
// executes none of their instructions, so rows the CPU cannot run may stay in the table.
const strip_cr_kernel kernels[] = {
    {"scalar", strip_cr_scalar, strip_cr16_scalar, strip_cr32_scalar, find_binary_byte_scalar,
     find_special16_scalar, find_special32_scalar, always},
    {"portable", strip_cr_portable, strip_cr16_portable, strip_cr32_portable,
     find_binary_byte_portable, find_special16_portable, find_special32_portable, always},
#ifdef KORVAN_HAVE_AVX2
    {"avx2", strip_cr_avx2, strip_cr16_avx2, strip_cr32_avx2, find_binary_byte_avx2,
     find_special16_avx2, find_special32_avx2, has_avx2},
#endif
#ifdef KORVAN_HAVE_AVX512VBMI2
    {"avx512vbmi2", strip_cr_avx512vbmi2, strip_cr16_avx512vbmi2, strip_cr32_avx512vbmi2,
     find_binary_byte_avx512vbmi2, find_special16_avx512vbmi2, find_special32_avx512vbmi2,
     has_avx512vbmi2},
#endif
#ifdef KORVAN_HAVE_NEON
    {"neon", strip_cr_neon, strip_cr16_neon, strip_cr32_neon, find_binary_byte_neon,
     find_special16_neon, find_special32_neon, always},
#endif
};

// The last supported kernel in the list is the fastest.
const strip_cr_kernel& best_kernel() {
#if defined(KORVAN_HAVE_AVX2) || defined(KORVAN_HAVE_AVX512VBMI2)
  // The CPU model is filled in by a constructor; make sure, whatever order the
  // constructors of a static binary run in.
  __builtin_cpu_init();
#endif
  // The scalar row is the starting point, so there is a result even if no later test passes.
  const strip_cr_kernel* best = kernels;
  for (const auto& k : kernels) {
    // No early exit, since later rows outrank earlier ones: with AVX2 but no VBMI2, best moves
    // from scalar to portable to avx2 and stays there.
    if (k.supported()) best = &k;
  }
  return *best;
}

}  // namespace

// Includes rows this CPU may not support; call supported() on a row before running its functions.
std::span<const strip_cr_kernel> strip_cr_kernels() { return kernels; }

const strip_cr_kernel& strip_cr_chosen() {
  static const strip_cr_kernel& chosen = best_kernel();
  return chosen;
}

// out needs room beyond the returned count: the AVX-512 kernel stores a full 64 bytes even for a
// one-byte input.
std::size_t strip_cr(const char* in, std::size_t n, char* out) {
  static const auto run = strip_cr_chosen().run;
  return run(in, n, out);
}

// n and the result are in bytes. Big-endian 00 61 00 0D 00 0A gives 00 61 00 0A and returns 4.
std::size_t strip_cr16(const char* in, std::size_t n, char* out, bool big_endian) {
  static const auto run = strip_cr_chosen().strip_cr16;
  return run(in, n, out, big_endian);
}

std::size_t strip_cr32(const char* in, std::size_t n, char* out, bool big_endian) {
  static const auto run = strip_cr_chosen().strip_cr32;
  return run(in, n, out, big_endian);
}

std::size_t find_binary_byte(const char* p, std::size_t n) {
  static const auto find = strip_cr_chosen().find_binary_byte;
  return find(p, n);
}

// The result is a byte offset, not a unit number: little-endian 61 00 00 D8 returns 2, where the
// surrogate 0xD800 starts.
std::size_t find_special16(const char* p, std::size_t n, bool big_endian) {
  static const auto find = strip_cr_chosen().find_special16;
  return find(p, n, big_endian);
}

std::size_t find_special32(const char* p, std::size_t n, bool big_endian) {
  static const auto find = strip_cr_chosen().find_special32;
  return find(p, n, big_endian);
}
