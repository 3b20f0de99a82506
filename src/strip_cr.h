// The byte filter: copy every byte except 0x0D.
#pragma once

#include <cstddef>

// Copies the n bytes at in to out, leaving out every carriage return (0x0D),
// and returns how many bytes it stored. in and out must not overlap.
std::size_t strip_cr(const char* in, std::size_t n, char* out);

// The plain byte loop: the reference every faster kernel is checked against.
std::size_t strip_cr_scalar(const char* in, std::size_t n, char* out);
