// The byte filter, its UTF-16 and UTF-32 forms and the classifier's searches
// on the patterns that matter, in every kernel and as dispatched.
#include "strip_cr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classify.h"

namespace {

// Both strings are std::string rather than C strings, since a row may hold NUL bytes that have to
// reach the filter and the comparison.
struct Pattern {
  const char* name;
  std::string in;
  std::string out;
};

// The row with NULs passes explicit lengths, 5 in and 4 out, because construction from a plain
// literal would stop at the first NUL and test only "a". The "lone cr" row fixes that a CR goes
// even where no LF follows it.
const std::vector<Pattern> patterns = {
    {"empty", "", ""},
    {"crlf", "a\r\nb\r\n", "a\nb\n"},
    {"lone cr", "a\rb", "ab"},
    {"cr cr lf", "a\r\r\nb", "a\nb"},
    {"lf cr", "a\n\rb", "a\nb"},
    {"nul", std::string("a\0\r\0b", 5), std::string("a\0\0b", 4)},
    {"ctrl-z", "a\x1a\r\nb", "a\x1a\nb"},
    {"high bytes", "\x80\r\xff\x8d\r\xe9", "\x80\xff\x8d\xe9"},
    {"all cr", std::string(100, '\r'), ""},
    {"no cr", "nothing\nto\tremove\n", "nothing\nto\tremove\n"},
};

TEST(StripCr, Patterns) {
  for (const auto& p : patterns) {
    SCOPED_TRACE(p.name);
    // The dispatched function comes first, so it is tested even if no kernel in the list is
    // supported here.
    std::vector<std::size_t (*)(const char*, std::size_t, char*)> filters = {&strip_cr};
    for (const auto& k : strip_cr_kernels()) {
      if (k.supported()) filters.push_back(k.run);
    }
    for (auto* filter : filters) {
      // The output needs strip_cr_slack bytes beyond the input's size. The '?' filling makes a
      // wrong count visible: if a filter reports more bytes than it wrote, the extra ones compare
      // as '?' and not as zeros.
      std::string out(p.in.size() + strip_cr_slack, '?');
      const size_t kept = filter(p.in.data(), p.in.size(), out.data());
      out.resize(kept);
      EXPECT_EQ(out, p.out);
    }
  }
}

// Every kernel this CPU runs, and the dispatched functions as one more.
std::vector<strip_cr_kernel> runnable_kernels() {
  // The initialisers follow the field order of strip_cr_kernel. The last one, the support check,
  // is null because this entry is added without being asked; callers of this function must not
  // call supported() on what it returns.
  std::vector<strip_cr_kernel> all = {{"dispatched", strip_cr, strip_cr16, strip_cr32,
                                       find_binary_byte, find_special16, find_special32, nullptr}};
  for (const auto& k : strip_cr_kernels()) {
    if (k.supported()) all.push_back(k);
  }
  return all;
}

struct UnitPattern {
  const char* name;
  std::string in;
  // Tells the filter how to read the units of in; the expected output is in the same order, as
  // nothing is re-encoded.
  bool big_endian;
  std::string out;
};

// Builds the string from a range, so zero bytes are kept, which a string literal would lose at the
// first one.
std::string bytes(std::initializer_list<unsigned char> b) { return {b.begin(), b.end()}; }

// Only a whole unit U+000D goes, in the input's byte order; a 0x0D byte in any
// other unit stays, and so does a last incomplete unit.
const std::vector<UnitPattern> patterns16 = {
    {"empty", "", false, ""},
    {"crlf le", bytes({'a', 0, 0x0D, 0, 0x0A, 0}), false, bytes({'a', 0, 0x0A, 0})},
    {"crlf be", bytes({0, 'a', 0, 0x0D, 0, 0x0A}), true, bytes({0, 'a', 0, 0x0A})},
    {"U+010D le", bytes({0x0D, 0x01, 0x0D, 0}), false, bytes({0x0D, 0x01})},
    {"U+0D00 le", bytes({0, 0x0D}), false, bytes({0, 0x0D})},
    {"U+0D00 be", bytes({0x0D, 0}), true, bytes({0x0D, 0})},
    {"U+0D0D", bytes({0x0D, 0x0D}), false, bytes({0x0D, 0x0D})},
    {"odd 0x0D byte after a unit", bytes({0x0D, 0, 0x0D}), false, bytes({0x0D})},
    {"lone odd byte", bytes({0x0D}), true, bytes({0x0D})},
};

// In "last 3 bytes" the input is 7 bytes long: the first four form the unit 0x0000000D and go, and
// the other three stay although they begin with 0x0D, as they make no whole unit.
const std::vector<UnitPattern> patterns32 = {
    {"empty", "", false, ""},
    {"crlf le", bytes({0x0D, 0, 0, 0, 0x0A, 0, 0, 0}), false, bytes({0x0A, 0, 0, 0})},
    {"crlf be", bytes({0, 0, 0, 0x0D, 0, 0, 0, 0x0A}), true, bytes({0, 0, 0, 0x0A})},
    {"U+010D le", bytes({0x0D, 0x01, 0, 0}), false, bytes({0x0D, 0x01, 0, 0})},
    {"U+1000D le", bytes({0x0D, 0, 0x01, 0}), false, bytes({0x0D, 0, 0x01, 0})},
    {"0x0D000000 le", bytes({0, 0, 0, 0x0D}), false, bytes({0, 0, 0, 0x0D})},
    {"0x0D000000 be", bytes({0x0D, 0, 0, 0}), true, bytes({0x0D, 0, 0, 0})},
    {"utf-16 cr in utf-32", bytes({0x0D, 0, 0x0D, 0}), false, bytes({0x0D, 0, 0x0D, 0})},
    {"last 3 bytes", bytes({0, 0, 0, 0x0D, 0x0D, 0, 0}), true, bytes({0x0D, 0, 0})},
};

TEST(StripCr, UnitPatterns) {
  for (const auto& k : runnable_kernels()) {
    SCOPED_TRACE(k.name);
    // The two pairs must have one type for this list to compile, so the 16-bit and 32-bit filters
    // share a signature. The tables go in by address, which avoids copying the vectors.
    for (const auto& [filter, table] :
         {std::pair{k.strip_cr16, &patterns16}, std::pair{k.strip_cr32, &patterns32}}) {
      for (const auto& p : *table) {
        SCOPED_TRACE(p.name);
        std::string out(p.in.size() + strip_cr_slack, '?');
        // The filter runs first, as the argument of resize, and writes into the full-sized buffer;
        // only then is the string cut to the count it returned.
        out.resize(filter(p.in.data(), p.in.size(), out.data(), p.big_endian));
        EXPECT_EQ(out, p.out);
      }
    }
  }
}

TEST(FindBinaryByte, EachByteValue) {
  // Written out by hand, not from the bit mask the kernels use.
  std::string binary = "\x7f";
  // Together with 0x7F these loops give 25 values. The gaps are deliberate: 0x07 to 0x0D and 0x1B
  // count as text.
  for (int c = 0x00; c <= 0x06; ++c) binary += static_cast<char>(c);
  for (int c = 0x0E; c <= 0x1A; ++c) binary += static_cast<char>(c);
  for (int c = 0x1C; c <= 0x1F; ++c) binary += static_cast<char>(c);
  for (const auto& k : runnable_kernels()) {
    for (int c = 0; c < 256; ++c) {
      // The tried byte is at index 2 of 6, so the search must return 2 for a binary byte and 6,
      // the length, when there is none.
      const std::string in = std::string("ab") + static_cast<char>(c) + "c\r\n";
      const bool is_binary = binary.find(static_cast<char>(c)) != std::string::npos;
      EXPECT_EQ(k.find_binary_byte(in.data(), in.size()), is_binary ? 2 : in.size())
          << k.name << ", byte " << c;
    }
    // With no input the length is 0, so "not found" is 0 as well.
    EXPECT_EQ(k.find_binary_byte("", 0), 0u) << k.name;
  }
}

struct Unit {
  std::uint32_t value;
  bool special;
};

// Each kind of special unit and its nearest neighbours that are not special,
// among them units with a byte that alone would be binary.
const Unit units16[] = {
    {0x0000, true},  {0x0006, true},  {0x0007, false}, {0x000D, false}, {0x000E, true},
    {0x001A, true},  {0x001B, false}, {0x001C, true},  {0x001F, true},  {0x0020, false},
    {0x007E, false}, {0x007F, true},  {0x0080, false}, {0x0100, false}, {0x7F00, false},
    {0x0A00, false}, {0xD7FF, false}, {0xD800, true},  {0xDBFF, true},  {0xDC00, true},
    {0xDFFF, true},  {0xE000, false}, {0xFEFF, false}, {0xFFFF, false},
};

// These rows catch tests on part of a unit: 0x0001D800 is valid although its low half looks like a
// surrogate, and 0x8000000D is out of range although its low byte is a CR and a signed comparison
// would take it for negative.
const Unit units32[] = {
    {0x00000000, true},  {0x00000007, false}, {0x0000000D, false}, {0x0000001B, false},
    {0x0000001F, true},  {0x0000007F, true},  {0x00000100, false}, {0x00010000, false},
    {0x00100000, false}, {0x01000000, true},  {0x0000D7FF, false}, {0x0000D800, true},
    {0x0000DFFF, true},  {0x0000E000, false}, {0x0010FFFF, false}, {0x00110000, true},
    {0x0001D800, false}, {0x8000000D, true},  {0xFFFFFFFF, true},  {0x0000FEFF, false},
    {0x00000041, false},
};

// Takes the value from its lowest byte up and places each from the end that the byte order asks
// for: 0x000D in two big-endian bytes puts 0x0D at index 1 and zero at index 0.
std::string encode(std::uint32_t u, std::size_t width, bool big_endian) {
  std::string s(width, '\0');
  for (std::size_t b = 0; b < width; ++b) {
    s[big_endian ? width - 1 - b : b] = static_cast<char>(u >> (8 * b));
  }
  return s;
}

TEST(FindSpecial, EachKindOfUnit) {
  for (const auto& k : runnable_kernels()) {
    SCOPED_TRACE(k.name);
    for (const bool big_endian : {false, true}) {
      // The span gives the two arrays, which differ in length, one type, so that both tuples fit
      // in the same list.
      for (const auto& [find, width, table] :
           {std::tuple{k.find_special16, std::size_t{2}, std::span<const Unit>(units16)},
            std::tuple{k.find_special32, std::size_t{4}, std::span<const Unit>(units32)}}) {
        for (const Unit& u : table) {
          // Two text units, the one tried, one more and a last incomplete unit
          // of zeros, which is never special.
          const std::string in = encode('a', width, big_endian) + encode('b', width, big_endian) +
                                 encode(u.value, width, big_endian) +
                                 encode('c', width, big_endian) + std::string(width - 1, '\0');
          // Two units precede the tried one, so a hit is at 4 for width 2 and at 8 for width 4. A
          // miss returns the whole size, 9 or 19, incomplete tail included.
          EXPECT_EQ(find(in.data(), in.size(), big_endian), u.special ? 2 * width : in.size())
              << "width " << width << ", big-endian " << big_endian << ", unit 0x" << std::hex
              << u.value;
        }
        EXPECT_EQ(find("", 0, big_endian), 0u);
      }
    }
  }
}

}  // namespace
