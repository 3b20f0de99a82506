// The searches the text classifier runs over a window: the first byte one-byte
// text does not hold, and the first UTF-16 or UTF-32 code unit it must look at
// closely. Each kernel of strip_cr.h has its own; these run the one strip_cr()
// runs.
#pragma once

#include <cstddef>
#include <cstdint>

// The control bytes below 0x20 that text does not hold, one bit each: all but
// BEL, BS, TAB, LF, VT, FF, CR (0x07 to 0x0D) and ESC (0x1B). DEL (0x7F) is
// binary too; every byte from 0x80 is text.
inline constexpr std::uint32_t binary_controls = 0xF7FFC07F;

// Whether the byte, or the code unit, c is one of those controls or DEL.
constexpr bool is_binary_control(std::uint32_t c) {
  return (c < 0x20 && ((binary_controls >> c) & 1) != 0) || c == 0x7F;
}

// Index of the first binary byte (a control above or DEL) of the n bytes at p,
// or n.
std::size_t find_binary_byte(const char* p, std::size_t n);

// Byte index of the first special unit among the whole units of the n bytes at
// p, read in the given byte order, or n; a trailing incomplete unit is never
// special. A unit is special when it is a binary control or DEL, a surrogate
// (0xD800 to 0xDFFF), or, in UTF-32, above 0x10FFFF.
std::size_t find_special16(const char* p, std::size_t n, bool big_endian);
std::size_t find_special32(const char* p, std::size_t n, bool big_endian);

// The plain loops the other kernels' are checked against.
std::size_t find_binary_byte_scalar(const char* p, std::size_t n);
std::size_t find_special16_scalar(const char* p, std::size_t n, bool big_endian);
std::size_t find_special32_scalar(const char* p, std::size_t n, bool big_endian);

// A word at a time in plain C++; for machines without the vector kernels.
std::size_t find_binary_byte_portable(const char* p, std::size_t n);
std::size_t find_special16_portable(const char* p, std::size_t n, bool big_endian);
std::size_t find_special32_portable(const char* p, std::size_t n, bool big_endian);
