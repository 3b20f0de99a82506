// The byte filter on the patterns that matter.
#include "strip_cr.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Pattern {
  const char* name;
  // Held as std::string, not const char*, so that a pattern can contain NUL: the "nul" row passes
  // its lengths, 5 and 4, since a bare literal would end at the first one.
  std::string in;
  std::string out;
};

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
    // strip_cr() itself runs just one kernel, so the others this CPU supports are added by hand.
    std::vector<std::size_t (*)(const char*, std::size_t, char*)> filters = {&strip_cr};
    for (const auto& k : strip_cr_kernels()) {
      if (k.supported()) filters.push_back(k.run);
    }
    for (auto* filter : filters) {
      std::string out(p.in.size() + strip_cr_slack, '?');
      const size_t kept = filter(p.in.data(), p.in.size(), out.data());
      // Drops the slack, where a kernel may leave anything: "a\rb" keeps 2 bytes, so "ab" is
      // compared.
      out.resize(kept);
      EXPECT_EQ(out, p.out);
    }
  }
}

}  // namespace
