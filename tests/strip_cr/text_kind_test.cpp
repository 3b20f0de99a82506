// The text classifier against a plain reference written from the rule alone:
// the same verdict, the same offending byte or unit at the same offset, and
// the same converted bytes, whatever windows the file is fed in.
#include "text_kind.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "classify.h"
#include "strip_cr.h"

namespace {

// Equality covers every field, so a scan that finds the right flaw at the wrong offset still
// fails. The converted bytes are left empty on both sides when there is a flaw, since windows
// already converted before it would otherwise differ with the window size.
struct Verdict {
  Encoding encoding = Encoding::one_byte;
  Flaw flaw = Flaw::none;
  std::uint32_t value = 0;
  std::int64_t at = 0;
  std::string converted;  // where it is text
};

bool operator==(const Verdict& a, const Verdict& b) {
  return a.encoding == b.encoding && a.flaw == b.flaw && a.value == b.value && a.at == b.at &&
         a.converted == b.converted;
}

// Prints the size of the converted bytes, not the bytes themselves, which may be binary and long.
std::ostream& operator<<(std::ostream& os, const Verdict& v) {
  return os << "encoding " << static_cast<int>(v.encoding) << ", flaw " << static_cast<int>(v.flaw)
            << ", value " << v.value << " at " << v.at << ", " << v.converted.size()
            << " bytes converted";
}

// The rule, one unit at a time over the whole file.
Verdict reference(const std::string& s) {
  // Read as unsigned, so that bytes from 0x80 up compare equal to marks such as 0xFF and do not
  // turn negative in unit_at.
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  Verdict v;
  unsigned width = 1;
  bool big = false;
  // The four-byte marks are tried first because FF FE 00 00 also begins with the UTF-16LE mark.
  // With only three bytes, FF FE 00, this test fails and the file is UTF-16LE.
  if (n >= 4 && u[0] == 0xFF && u[1] == 0xFE && u[2] == 0 && u[3] == 0) {
    v.encoding = Encoding::utf32le, width = 4;
  } else if (n >= 4 && u[0] == 0 && u[1] == 0 && u[2] == 0xFE && u[3] == 0xFF) {
    v.encoding = Encoding::utf32be, width = 4, big = true;
  } else if (n >= 2 && u[0] == 0xFF && u[1] == 0xFE) {
    v.encoding = Encoding::utf16le, width = 2;
  } else if (n >= 2 && u[0] == 0xFE && u[1] == 0xFF) {
    v.encoding = Encoding::utf16be, width = 2, big = true;
  }
  // Keeps the encoding already found, so a flawed file is still compared on it.
  const auto fail = [&](Flaw flaw, std::uint32_t value, std::size_t at) {
    v.flaw = flaw, v.value = value, v.at = static_cast<std::int64_t>(at);
    v.converted.clear();
    return v;
  };
  // Gathers the unit from its most significant byte down: the bytes 0D 01 in little-endian order
  // are read as 01, then 0D, giving 0x010D.
  const auto unit_at = [&](std::size_t i) {
    std::uint32_t x = 0;
    for (unsigned k = 0; k < width; ++k) x = x << 8 | u[big ? i + k : i + width - 1 - k];
    return x;
  };
  bool cr = false, lf = false;
  // The value n stands for "none", as no unit starts there.
  std::size_t dangling = n;  // a high surrogate that ends the file
  const std::size_t whole = n - n % width;
  // The walk starts at 0, so a byte order mark is treated like other units: 0xFEFF breaks no rule
  // and is copied to the output.
  for (std::size_t i = 0; i < whole; i += width) {
    const std::uint32_t x = unit_at(i);
    if (width == 1) {
      if (x == 0x7F || (x < 0x20 && !(x >= 7 && x <= 13) && x != 0x1B))
        return fail(Flaw::binary_byte, x, i);
    } else if (x == 0x7F || (x < 0x20 && !(x >= 7 && x <= 13) && x != 0x1B)) {
      return fail(Flaw::control, x, i);
    } else if (width == 4 && (x > 0x10FFFF || (x >= 0xD800 && x <= 0xDFFF))) {
      return fail(Flaw::invalid, x, i);
    } else if (width == 2 && x >= 0xDC00 && x <= 0xDFFF) {
      return fail(Flaw::unpaired, 0, i);
    } else if (width == 2 && x >= 0xD800 && x <= 0xDBFF) {
      // Not reported at once, because a ragged length takes precedence. With FF FE, a high
      // surrogate and one more byte, n is 5 and whole is 4: the verdict is ragged_length at 5, not
      // unpaired at 2.
      if (i + 2 >= whole) {
        dangling = i;
        break;
      }
      const std::uint32_t y = unit_at(i + 2);
      if (y < 0xDC00 || y > 0xDFFF) return fail(Flaw::unpaired, 0, i);
      // Both halves are copied together; this step and the loop's own then pass over the low half,
      // which alone would be reported as unpaired.
      v.converted.append(s, i, 4);
      i += 2;
      continue;
    }
    cr = cr || x == '\r';
    lf = lf || x == '\n';
    if (x != '\r') v.converted.append(s, i, width);
  }
  if (n % width != 0) return fail(Flaw::ragged_length, 0, n);
  if (dangling < n) return fail(Flaw::unpaired, 0, dangling);
  // Can be decided only after the last unit, since one LF anywhere makes the CRs acceptable. It
  // concerns the whole file, so its offset is 0.
  if (cr && !lf) return fail(Flaw::cr_only, '\r', 0);
  return v;
}

// The classifier fed the file in windows of `window` bytes, as the tool reads it.
Verdict scanned(const std::string& s, std::size_t window) {
  // One scan object sees all windows in order, as it must carry state such as the offset and an
  // open surrogate pair from one to the next. The windows used in these tests are multiples of 4,
  // so a whole unit never straddles two of them, but a pair can.
  TextScan scan;
  Verdict v;
  std::vector<char> out(window + strip_cr_slack);
  bool text = true;
  for (std::size_t i = 0; i < s.size() && text; i += window) {
    const std::size_t n = std::min(window, s.size() - i);
    // A window is judged before it is stripped, and the first flaw ends the loop.
    text = scan.add(s.data() + i, n);
    if (text) v.converted.append(out.data(), scan.strip(s.data() + i, n, out.data()));
  }
  // Called only if no window failed, for the flaws that show at the end of the file; an empty file
  // comes straight here.
  if (text) text = scan.finish();
  v.encoding = scan.encoding();
  if (!text) {
    v.flaw = scan.flaw(), v.value = scan.value(), v.at = scan.at();
    v.converted.clear();
  }
  return v;
}

std::string units(const std::u32string& text, unsigned width, bool big) {
  std::string out;
  for (const char32_t c : text) {
    for (unsigned k = 0; k < width; ++k)
      out += static_cast<char>(c >> (8 * (big ? width - 1 - k : k)));
  }
  return out;
}

// Random files of each encoding, drawn from the values near every edge of the rule.
std::string random_file(std::mt19937& rng, std::size_t length) {
  static const std::uint32_t near[] = {0x00,   0x01,   0x06,   0x07,   0x08,    0x09,     0x0A,
                                       0x0B,   0x0C,   0x0D,   0x0E,   0x1A,    0x1B,     0x1C,
                                       0x1F,   0x20,   0x41,   0x7E,   0x7F,    0x80,     0xFF,
                                       0x10D,  0xD0A,  0xA0D,  0xD7FF, 0xD800,  0xDBFF,   0xDC00,
                                       0xDFFF, 0xE000, 0xFEFF, 0xFFFF, 0x10000, 0x10FFFF, 0x110000};
  // Kind 0 is one-byte text, 1 and 2 are UTF-16 in little and big-endian order, 3 and 4 the same
  // for UTF-32. The length must be at least 1, as it is used as a divisor below.
  const unsigned kind = rng() % 5;
  const unsigned width = kind == 0 ? 1 : kind <= 2 ? 2 : 4;
  const bool big = kind == 2 || kind == 4;
  // Mostly text, so that the flaws come at every offset, not only the first few.
  const double rare = 1.0 / static_cast<double>(1 + rng() % length);
  std::bernoulli_distribution odd(rare);
  std::u32string text;
  if (width > 1) text += U'\xfeff';
  for (std::size_t i = 0; i < length; ++i) {
    std::uint32_t c = "ab\r\n"[rng() % 4];
    if (odd(rng)) c = near[rng() % std::size(near)];
    // The halves are drawn separately, so neighbours may form a valid pair, a reversed one or
    // none.
    if (width == 2 && c > 0xFFFF) c = rng() % 2 != 0 ? 0xD83D : 0xDE00;  // halves of a pair
    // Values are cut to their low byte, so 0x10D becomes a CR here.
    if (width == 1) c &= 0xFF;
    text += static_cast<char32_t>(c);
  }
  std::string file = units(text, width, big);
  // In one-byte text this is just another letter; in the wider encodings it leaves an incomplete
  // unit.
  if (rng() % 8 == 0) file += 'x';  // a ragged end
  return file;
}

}  // namespace

TEST(TextScan, AgreesWithTheRuleInAnyWindows) {
  // The fixed seed lets a failing round be run again with the same files.
  std::mt19937 rng(20270103);
  for (int round = 0; round < 4000; ++round) {
    const std::string file = random_file(rng, 1 + rng() % 200);
    const Verdict want = reference(file);
    for (const std::size_t window : {4, 8, 12, 64, 256, 4096}) {
      ASSERT_EQ(scanned(file, window), want) << "round " << round << ", window " << window;
    }
  }
}

// The edges the random files reach only by chance.
TEST(TextScan, Edges) {
  const std::u32string mark = U"\xfeff";
  struct Row {
    const char* name;
    std::string file;
  };
  // In the split pair, five units take 10 bytes, so the high half is at 10 and the low half at 12,
  // the start of a window when windows are 4 bytes. The literal before "abc" is broken off because
  // those letters would be read as more hex digits of the escape.
  const std::vector<Row> rows = {
      {"empty", ""},
      {"a lone FF FE is UTF-16LE with nothing in it", "\xff\xfe"},
      {"FF FE 00 00 is UTF-32LE", units(mark + U"a\r\n", 4, false)},
      {"FF FE 00 is UTF-16LE of odd length", std::string("\xff\xfe\0", 3)},
      {"a forbidden byte late", std::string(1000, 'a') + "\r\n\x1f"},
      {"a pair split by the window", units(mark + U"\r\nab\xd83d\xde00\r\n", 2, false)},
      {"a high surrogate then a window of text", units(mark + U"\r\nab\xd83d"
                                                              "abc\r\n",
                                                       2, true)},
      {"CR-only UTF-16", units(mark + U"a\rb\r", 2, true)},
      {"U+010D keeps its 0x0D byte", units(mark + U"\x10d\x0d0a\r\n", 2, false)},
      {"U+0D0A in UTF-32BE", units(mark + U"\x0d0a\r\n", 4, true)},
  };
  for (const Row& row : rows) {
    for (const std::size_t window : {4, 8, 4096}) {
      EXPECT_EQ(scanned(row.file, window), reference(row.file))
          << row.name << ", window " << window;
    }
  }
  // Checks the reference itself against bytes given by hand; the loop above would not notice an
  // error that both sides share.
  EXPECT_EQ(reference(units(mark + U"\x10d\r\n", 2, false)).converted,
            units(mark + U"\x10d\n", 2, false));
}

// Every byte value in one-byte text: which are text, at any place in a window.
TEST(TextScan, EveryByteValue) {
  for (unsigned c = 0; c < 256; ++c) {
    const bool text = c >= 0x80 || (c >= 0x20 && c != 0x7F) || (c >= 7 && c <= 13) || c == 0x1B;
    EXPECT_EQ(is_binary_control(c), !text) << c;
    // With windows of 64 bytes, these are places at the start, middle and end of the first window,
    // then the start and inside of the second.
    for (const std::size_t at : {0, 31, 32, 63, 64, 100}) {
      std::string file(128, 'a');
      file[at] = static_cast<char>(c);
      // Without an LF, the file whose tried byte is 0x0D would be flawed as CR-only. Index 120 is
      // none of the places tried, so it is not overwriting the byte under test.
      file[120] = '\n';
      const Verdict got = scanned(file, 64);
      EXPECT_EQ(got.flaw, text ? Flaw::none : Flaw::binary_byte) << c << " at " << at;
      if (!text) {
        // The offset counts from the start of the file: a byte at 100 is at 36 in its window but
        // must be reported at 100.
        EXPECT_EQ(got.at, static_cast<std::int64_t>(at)) << c;
      }
    }
  }
}
