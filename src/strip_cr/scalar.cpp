// The plain loops: the reference every other kernel is checked against.
#include <cstdint>
#include <cstring>

#include "classify.h"
#include "strip_cr.h"

namespace {

// The code unit of width bytes at p, in the given byte order.
std::uint32_t unit(const char* p, std::size_t width, bool big_endian) {
  std::uint32_t u = 0;
  for (std::size_t b = 0; b < width; ++b) {
    const std::uint32_t byte = static_cast<unsigned char>(p[big_endian ? b : width - 1 - b]);
    // The most significant byte goes in first: little-endian 0D 01 is read from p[1] down, 0x01
    // then 0x0D, and gives 0x010D, which is no CR.
    u = u << 8 | byte;
  }
  return u;
}

std::size_t strip_units(const char* in, std::size_t n, char* out, std::size_t width,
                        bool big_endian) {
  std::size_t kept = 0;
  std::size_t i = 0;
  for (; i + width <= n; i += width) {
    if (unit(in + i, width, big_endian) == '\r') continue;
    std::memcpy(out + kept, in + i, width);
    kept += width;
  }
  // Fewer than width bytes are left; they are no whole unit, so they are kept unexamined, even a
  // lone 0x0D.
  std::memcpy(out + kept, in + i, n - i);
  return kept + (n - i);
}

// Either half of a surrogate pair stops the search, paired or not; TextScan::add_units checks the
// pairing.
bool is_special16(std::uint32_t u) { return is_binary_control(u) || (u >= 0xD800 && u <= 0xDFFF); }

bool is_special32(std::uint32_t u) {
  return is_binary_control(u) || (u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF;
}

}  // namespace

std::size_t strip_cr_scalar(const char* in, std::size_t n, char* out) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Only kept bytes are written, so this loop needs no slack past out + n.
    if (in[i] != '\r') out[kept++] = in[i];
  }
  return kept;
}

std::size_t strip_cr16_scalar(const char* in, std::size_t n, char* out, bool big_endian) {
  return strip_units(in, n, out, 2, big_endian);
}

std::size_t strip_cr32_scalar(const char* in, std::size_t n, char* out, bool big_endian) {
  return strip_units(in, n, out, 4, big_endian);
}

std::size_t find_binary_byte_scalar(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // Where char is signed, a byte from 0x80 up would be negative without the cast.
    if (is_binary_control(static_cast<unsigned char>(p[i]))) return i;
  }
  return n;
}

std::size_t find_special16_scalar(const char* p, std::size_t n, bool big_endian) {
  for (std::size_t i = 0; i + 2 <= n; i += 2) {
    if (is_special16(unit(p + i, 2, big_endian))) return i;
  }
  // Nothing found gives n itself, even when an odd last byte went unexamined; find_first in
  // portable.cpp adds this to its own offset to get its n.
  return n;
}

std::size_t find_special32_scalar(const char* p, std::size_t n, bool big_endian) {
  for (std::size_t i = 0; i + 4 <= n; i += 4) {
    if (is_special32(unit(p + i, 4, big_endian))) return i;
  }
  return n;
}
