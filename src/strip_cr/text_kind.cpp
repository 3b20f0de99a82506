// The text classifier: the kernels find the bytes or code units worth a
// closer look; this decides what they mean, across windows.
#include "text_kind.h"

#include <cstring>

#include "classify.h"
#include "strip_cr.h"

namespace {

bool big_endian(Encoding e) { return e == Encoding::utf16be || e == Encoding::utf32be; }

std::uint32_t read_unit(const unsigned char* u, unsigned width, bool big) {
  std::uint32_t v = 0;
  for (unsigned k = 0; k < width; ++k) v |= std::uint32_t{u[big ? width - 1 - k : k]} << (8 * k);
  return v;
}

bool is_high(std::uint32_t v) { return v >= 0xD800 && v <= 0xDBFF; }
bool is_low(std::uint32_t v) { return v >= 0xDC00 && v <= 0xDFFF; }

// Whether the whole code units of the n bytes at p hold value: a search for
// its low byte (memchr, vectorised by the C library), each hit checked for
// alignment and its other bytes.
bool holds_unit(const unsigned char* p, std::size_t n, unsigned width, bool big,
                std::uint32_t value) {
  const std::size_t whole = n - n % width;
  const unsigned low_at = big ? width - 1 : 0;
  for (std::size_t from = low_at; from < whole;) {
    const void* hit = std::memchr(p + from, static_cast<int>(value & 0xff), whole - from);
    if (hit == nullptr) return false;
    const auto i = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - p);
    if (i % width == low_at && read_unit(p + i - low_at, width, big) == value) return true;
    from = i + 1;
  }
  return false;
}

}  // namespace

unsigned TextScan::unit() const {
  switch (encoding_) {
    case Encoding::utf16le:
    case Encoding::utf16be:
      return 2;
    case Encoding::utf32le:
    case Encoding::utf32be:
      return 4;
    case Encoding::one_byte:
      break;
  }
  return 1;
}

bool TextScan::fail(Flaw flaw, std::uint32_t value, std::int64_t at) {
  flaw_ = flaw;
  value_ = value;
  flaw_at_ = at;
  return false;
}

// The byte-order mark, if any, decides the encoding. FF FE 00 00 is
// UTF-32LE; FF FE alone, UTF-16LE.
void TextScan::start(const unsigned char* u, std::size_t n) {
  started_ = true;
  if (n >= 4 && u[0] == 0xFF && u[1] == 0xFE && u[2] == 0 && u[3] == 0) {
    encoding_ = Encoding::utf32le;
  } else if (n >= 4 && u[0] == 0 && u[1] == 0 && u[2] == 0xFE && u[3] == 0xFF) {
    encoding_ = Encoding::utf32be;
  } else if (n >= 2 && u[0] == 0xFF && u[1] == 0xFE) {
    encoding_ = Encoding::utf16le;
  } else if (n >= 2 && u[0] == 0xFE && u[1] == 0xFF) {
    encoding_ = Encoding::utf16be;
  }
}

bool TextScan::add(const char* p, std::size_t n) {
  if (flaw_ != Flaw::none) return false;
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  if (!started_) start(u, n);
  if (encoding_ != Encoding::one_byte) return add_units(p, n);
  if (const std::size_t i = find_binary_byte(p, n); i < n) {
    return fail(Flaw::binary_byte, u[i], offset_ + static_cast<std::int64_t>(i));
  }
  // Both are nearly always met in the first window; then never looked for again.
  if (!cr_) cr_ = std::memchr(p, '\r', n) != nullptr;
  if (!lf_) lf_ = std::memchr(p, '\n', n) != nullptr;
  offset_ += static_cast<std::int64_t>(n);
  return true;
}

// UTF-16 or UTF-32: every special unit (a control text never holds, U+007F,
// a surrogate, a value above U+10FFFF) is looked at here, a surrogate pair
// passed over whole, even across two windows.
bool TextScan::add_units(const char* p, std::size_t n) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  const unsigned width = unit();
  const bool big = big_endian(encoding_);
  const std::size_t whole = n - n % width;
  std::size_t i = 0;
  if (high_at_ >= 0 && whole > 0) {
    if (!is_low(read_unit(u, width, big))) return fail(Flaw::unpaired, 0, high_at_);
    high_at_ = -1;
    i = width;
  }
  while (i < whole) {
    const std::size_t j = i + (width == 2 ? find_special16(p + i, whole - i, big)
                                          : find_special32(p + i, whole - i, big));
    if (j >= whole) break;
    const std::uint32_t v = read_unit(u + j, width, big);
    const auto at = offset_ + static_cast<std::int64_t>(j);
    if (width == 4) {
      return fail(v < 0x80 ? Flaw::control : Flaw::invalid, v, at);
    }
    if (is_low(v)) return fail(Flaw::unpaired, 0, at);
    if (!is_high(v)) return fail(Flaw::control, v, at);
    if (j + 2 == whole) {
      // Its other half begins the next window, if there is one.
      high_at_ = at;
      i = whole;
      break;
    }
    if (!is_low(read_unit(u + j + 2, width, big))) return fail(Flaw::unpaired, 0, at);
    i = j + 4;
  }
  if (!cr_) cr_ = holds_unit(u, n, width, big, '\r');
  if (!lf_) lf_ = holds_unit(u, n, width, big, '\n');
  offset_ += static_cast<std::int64_t>(n);
  return true;
}

bool TextScan::finish() {
  if (flaw_ != Flaw::none) return false;
  if (offset_ % unit() != 0) return fail(Flaw::ragged_length, 0, offset_);
  if (high_at_ >= 0) return fail(Flaw::unpaired, 0, high_at_);
  if (cr_ && !lf_) return fail(Flaw::cr_only, '\r', 0);
  return true;
}

std::size_t TextScan::strip(const char* in, std::size_t n, char* out) const {
  switch (encoding_) {
    case Encoding::utf16le:
    case Encoding::utf16be:
      return strip_cr16(in, n, out, big_endian(encoding_));
    case Encoding::utf32le:
    case Encoding::utf32be:
      return strip_cr32(in, n, out, big_endian(encoding_));
    case Encoding::one_byte:
      break;
  }
  return strip_cr(in, n, out);
}
