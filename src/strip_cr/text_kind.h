// The text classifier: whether a file is line-based text, which
// korvan-in-place converts (in its own encoding), or something it leaves as
// it is, and why. Fed the file a window at a time, in order; the whole file
// decides.
#pragma once

#include <cstddef>
#include <cstdint>

// The rule for one-byte text, and the searches it runs: classify.h.

// How the file's text is encoded, as its first bytes say.
enum class Encoding {
  one_byte,  // ASCII, UTF-8 or a one-byte code page: no byte-order mark of UTF-16 or UTF-32
  utf16le,
  utf16be,
  utf32le,
  utf32be,
};

// Why a file is no text.
enum class Flaw {
  none,
  binary_byte,    // one-byte: a control byte text never holds (value, at)
  control,        // UTF-16/32: a control character text never holds (value, at)
  unpaired,       // UTF-16: a surrogate without its other half (at)
  invalid,        // UTF-32: a surrogate or a value above U+10FFFF (value, at)
  ragged_length,  // UTF-16/32: the length is no whole number of code units
  cr_only,        // CR line ends only, no LF: classic-Mac text, whose lines would be joined
};

class TextScan {
 public:
  // Scans the next n bytes of the file, the first call its start; false once
  // the file is known to be no text (flaw()). Windows after the first must
  // begin at a multiple of 4 bytes into the file.
  bool add(const char* p, std::size_t n);
  // At the file's end: what only the whole file decides. false: no text.
  bool finish();

  [[nodiscard]] Encoding encoding() const { return encoding_; }
  [[nodiscard]] bool holds_cr() const { return cr_; }
  [[nodiscard]] Flaw flaw() const { return flaw_; }
  [[nodiscard]] std::uint32_t value() const { return value_; }  // the byte or code unit
  [[nodiscard]] std::int64_t at() const { return flaw_at_; }    // its offset in the file
  // Code unit size in bytes: 1, 2 or 4.
  [[nodiscard]] unsigned unit() const;
  // Copies n bytes at in to out less every CR of the file's encoding: every
  // 0x0D byte, or every U+000D code unit. As strip_cr: out has room for
  // n + strip_cr_slack bytes; returns the bytes kept.
  std::size_t strip(const char* in, std::size_t n, char* out) const;

 private:
  Encoding encoding_ = Encoding::one_byte;
  Flaw flaw_ = Flaw::none;
  bool started_ = false;
  bool cr_ = false;
  bool lf_ = false;
  // UTF-16: the last window ended in a high surrogate, at this offset.
  std::int64_t high_at_ = -1;
  std::int64_t offset_ = 0;  // where the next window begins
  std::uint32_t value_ = 0;
  std::int64_t flaw_at_ = 0;

  bool fail(Flaw flaw, std::uint32_t value, std::int64_t at);
  void start(const unsigned char* u, std::size_t n);
  bool add_units(const char* p, std::size_t n);
};
