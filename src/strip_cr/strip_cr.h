// The byte filter: copy every byte except 0x0D.
#pragma once

#include <cstddef>
#include <span>

// How far past n bytes a kernel may write: the fast kernels store whole vectors
// and let the next store overwrite the bytes past the kept ones.
inline constexpr std::size_t strip_cr_slack = 64;

// Copies the n bytes at in to out, leaving out every carriage return (0x0D),
// and returns how many bytes it kept. out must have room for n + strip_cr_slack
// bytes; bytes past the kept ones are left undefined. in and out must not
// overlap. Never reads past in + n. Uses the fastest kernel this CPU supports,
// chosen once.
std::size_t strip_cr(const char* in, std::size_t n, char* out);

// The plain byte loop: the reference every faster kernel is checked against.
std::size_t strip_cr_scalar(const char* in, std::size_t n, char* out);

// Eight bytes at a time in plain C++; for machines without the vector kernels.
std::size_t strip_cr_portable(const char* in, std::size_t n, char* out);

struct strip_cr_kernel {
  const char* name;
  std::size_t (*run)(const char* in, std::size_t n, char* out);
  bool (*supported)();  // whether this CPU has the instructions the kernel needs
};

// Every kernel in this build, the scalar reference first, then faster ones:
// "portable", on x86 "avx2" and "avx512vbmi2" when the compiler can build
// them, on 64-bit ARM "neon". Call run only when supported() is true. Tests
// and benchmarks reach every kernel through this list.
std::span<const strip_cr_kernel> strip_cr_kernels();

// The entry of strip_cr_kernels() that strip_cr() runs: the last one this CPU
// supports, chosen on the first call of either function.
const strip_cr_kernel& strip_cr_chosen();
