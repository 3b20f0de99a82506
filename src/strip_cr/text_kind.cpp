#include "text_kind.h"

#include <cstring>

TextKind classify_text(const char* p, std::size_t n, bool at_start) {
  if (at_start && n >= 2) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    // FF FE 00 00 is UTF-32 little-endian; FF FE alone, UTF-16.
    if (n >= 4 && ((u[0] == 0xFF && u[1] == 0xFE && u[2] == 0 && u[3] == 0) ||
                   (u[0] == 0 && u[1] == 0 && u[2] == 0xFE && u[3] == 0xFF))) {
      return TextKind::utf32;
    }
    if ((u[0] == 0xFF && u[1] == 0xFE) || (u[0] == 0xFE && u[1] == 0xFF)) return TextKind::utf16;
  }
  return std::memchr(p, 0, n) != nullptr ? TextKind::binary : TextKind::one_byte;
}
