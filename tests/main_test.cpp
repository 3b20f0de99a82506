// The command line: which form each argument list takes, and the usage text.
#include <gtest/gtest.h>

#include "harness.h"

using namespace korvan_test;

namespace {

TEST(CommandLine, Forms) {
  const std::string older = "an older and much longer result\n";
  // clang-format off
  const std::vector<Case> cases = {
      {.name = "no names",
       .status = 1, .err = usage_text, .after = {{"KORVAN.txt", std::nullopt}}},
      {.name = "-V alone shows usage and opens nothing", .args = {"-V"}, .before = {{"-V", crlf}},
       .status = 1, .err = usage_text, .after = {{"KORVAN.txt", std::nullopt}, {"-V", crlf}}},
      {.name = "three names", .args = {"a.txt", "b.txt", "c.txt"}, .before = {{"a.txt", crlf}},
       .status = 1, .err = usage_text,
       .after = {{"b.txt", std::nullopt}, {"c.txt", std::nullopt}, {"KORVAN.txt", std::nullopt},
                 {"a.txt", crlf}}},
      {.name = "four names", .args = {"a", "b", "c", "d"},
       .status = 1, .err = usage_text, .after = {{"KORVAN.txt", std::nullopt}}},
      {.name = "one name writes KORVAN.txt", .args = {"a.txt"}, .before = {{"a.txt", crlf}},
       .status = 0, .after = {{"KORVAN.txt", lf}, {"a.txt", crlf}}},
      {.name = "one name replaces an existing KORVAN.txt", .args = {"a.txt"},
       .before = {{"a.txt", crlf}, {"KORVAN.txt", older}},
       .status = 0, .after = {{"KORVAN.txt", lf}, {"a.txt", crlf}}},
      {.name = "two names", .args = {"a.txt", "b.txt"}, .before = {{"a.txt", crlf}},
       .status = 0, .after = {{"b.txt", lf}, {"KORVAN.txt", std::nullopt}, {"a.txt", crlf}}},
      {.name = "lower-case -v is a file name", .args = {"-v"}, .before = {{"-v", crlf}},
       .status = 0, .after = {{"KORVAN.txt", lf}, {"-v", crlf}}},
      {.name = "missing lower-case -v", .args = {"-v"},
       .status = 1, .err = "-v\n", .after = {{"KORVAN.txt", std::nullopt}}},
      {.name = "-V with a second name is a file name", .args = {"-V", "out.txt"},
       .status = 1, .err = "-V\n", .after = {{"out.txt", std::nullopt}}},
      {.name = "-V file converted with a second name", .args = {"-V", "out.txt"}, .before = {{"-V", crlf}},
       .status = 0, .after = {{"out.txt", lf}, {"-V", crlf}}},
      {.name = "-V as the output name", .args = {"a.txt", "-V"}, .before = {{"a.txt", crlf}},
       .status = 0, .after = {{"-V", lf}, {"a.txt", crlf}}},
      // Only the whole argument -V is the switch, not a name that starts with it.
      {.name = "-Vx is a file name", .args = {"-Vx"}, .before = {{"-Vx", crlf}},
       .status = 0, .after = {{"KORVAN.txt", lf}, {"-Vx", crlf}}},
      {.name = "missing -Version is a file name", .args = {"-Version"},
       .status = 1, .err = "-Version\n", .after = {{"KORVAN.txt", std::nullopt}}},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
}

// Names are held whole, however long: a 300-character path that exists is
// converted, and a name the system refuses as too long gives the usual open
// message, as the input and as the output.
TEST(CommandLine, LongNames) {
  std::string deep;
  while (deep.size() < 300) deep += std::string(40, 'd') + "/";
  const std::string long_path = deep + "in.txt";
  const std::string long_out = deep + "out.txt";
  const std::string too_long = std::string(300, 'n') + ".txt";
  // clang-format off
  const std::vector<Case> cases = {
      {.name = "path of 300 characters", .args = {long_path, long_out}, .before = {{long_path, crlf}},
       .status = 0, .after = {{long_path, crlf}, {long_out, lf}}},
      {.name = "input name too long", .args = {too_long},
       .status = 1, .err = too_long + "\n", .after = {{"KORVAN.txt", std::nullopt}}},
      {.name = "output name too long", .args = {long_path, too_long}, .before = {{long_path, crlf}},
       .status = 1, .err = too_long + "\n", .after = {{long_path, crlf}}},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
}

}  // namespace
