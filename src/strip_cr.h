// The byte filter: copy every byte except 0x0D.
#pragma once

#include <cstddef>
#include <span>

// Copies the n bytes at in to out, leaving out every carriage return (0x0D),
// and returns how many bytes it stored. in and out must not overlap.
std::size_t strip_cr(const char* in, std::size_t n, char* out);

// The plain byte loop: the reference every faster kernel is checked against.
std::size_t strip_cr_scalar(const char* in, std::size_t n, char* out);

struct strip_cr_kernel {
  const char* name;
  std::size_t (*run)(const char* in, std::size_t n, char* out);
  bool (*supported)();  // whether this CPU has the instructions the kernel needs
};

// Every kernel in this build, the scalar reference first.
std::span<const strip_cr_kernel> strip_cr_kernels();
