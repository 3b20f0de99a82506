// The text classifier: whether bytes are one-byte text, which korvan-in-place
// converts, or something it leaves as it is.
#pragma once

#include <cstddef>

enum class TextKind {
  one_byte,  // ASCII, UTF-8 or a one-byte code page
  utf16,     // begins with a UTF-16 byte-order mark
  utf32,     // begins with a UTF-32 byte-order mark
  binary,    // holds a NUL byte
};

// The kind of the n bytes at p; at_start: they begin the file, so a
// byte-order mark counts. Binary files nearly always hold a NUL byte, and
// UTF-16 and UTF-32 text holds one for every ASCII character.
TextKind classify_text(const char* p, std::size_t n, bool at_start);
