// The byte filter: copy every byte except 0x0D; and its UTF-16 and UTF-32
// forms, which drop every code unit U+000D.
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
std::size_t strip_cr16_portable(const char* in, std::size_t n, char* out, bool big_endian);
std::size_t strip_cr32_portable(const char* in, std::size_t n, char* out, bool big_endian);

// Removes every 16-bit (32-bit) code unit U+000D of the n bytes at in, read in
// the given byte order, and keeps every other unit in order: a 0x0D byte in any
// other unit (U+010D is 0D 01 in little-endian) stays. A last incomplete unit
// (n not a multiple of 2 or 4) is copied as it is. Returns the bytes kept; the
// same rules as strip_cr() for out's room, overlap and reads. The kernel
// strip_cr() uses.
std::size_t strip_cr16(const char* in, std::size_t n, char* out, bool big_endian);
std::size_t strip_cr32(const char* in, std::size_t n, char* out, bool big_endian);

// The plain loops the other kernels' are checked against.
std::size_t strip_cr16_scalar(const char* in, std::size_t n, char* out, bool big_endian);
std::size_t strip_cr32_scalar(const char* in, std::size_t n, char* out, bool big_endian);

// Each kernel's filters, and the text classifier's searches (classify.h) in
// the same instruction set, so that one CPU check covers all of them.
struct strip_cr_kernel {
  const char* name;
  std::size_t (*run)(const char* in, std::size_t n, char* out);
  std::size_t (*strip_cr16)(const char* in, std::size_t n, char* out, bool big_endian);
  std::size_t (*strip_cr32)(const char* in, std::size_t n, char* out, bool big_endian);
  std::size_t (*find_binary_byte)(const char* p, std::size_t n);
  std::size_t (*find_special16)(const char* p, std::size_t n, bool big_endian);
  std::size_t (*find_special32)(const char* p, std::size_t n, bool big_endian);
  bool (*supported)();  // whether this CPU has the instructions the kernel needs
};

// Every kernel in this build, the scalar reference first, then faster ones:
// "portable", on x86 "avx2" and "avx512vbmi2" when the compiler can build
// them, on 64-bit ARM "neon". Call run only when supported() is true. Tests
// and benchmarks reach every kernel through this list.
std::span<const strip_cr_kernel> strip_cr_kernels();

// The entry of strip_cr_kernels() that strip_cr() and the other dispatched
// functions run: the last one this CPU supports, chosen on the first call of
// any of them.
const strip_cr_kernel& strip_cr_chosen();
