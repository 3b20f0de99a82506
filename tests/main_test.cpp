// The command line: which form each argument list takes, and the usage text.
#include <gtest/gtest.h>

#include "harness.h"

using namespace korvan_test;

namespace {

const std::string usage_text =
    "KORVAN Version 1.010\n"
    "\n"
    "KORVAN -V \n"
    "KORVAN file_name # Produce KORVAN.txt \n"
    "KORVAN file_name new_file\n";

TEST(CommandLine, Forms) {
  const std::string older = "an older and much longer result\n";
  // clang-format off
  const std::vector<Case> cases = {
      {"no names", {}, {}, {}, {}, 1, usage_text, {{"KORVAN.txt", std::nullopt}}},
      {"-V alone shows usage and opens nothing", {"-V"}, {{"-V", crlf}}, {}, {},
       1, usage_text, {{"KORVAN.txt", std::nullopt}, {"-V", crlf}}},
      {"three names", {"a.txt", "b.txt", "c.txt"}, {{"a.txt", crlf}}, {}, {}, 1, usage_text,
       {{"b.txt", std::nullopt}, {"c.txt", std::nullopt}, {"KORVAN.txt", std::nullopt}, {"a.txt", crlf}}},
      {"four names", {"a", "b", "c", "d"}, {}, {}, {},
       1, usage_text, {{"KORVAN.txt", std::nullopt}}},
      {"one name writes KORVAN.txt", {"a.txt"}, {{"a.txt", crlf}}, {}, {},
       0, "", {{"KORVAN.txt", lf}, {"a.txt", crlf}}},
      {"one name replaces an existing KORVAN.txt", {"a.txt"}, {{"a.txt", crlf}, {"KORVAN.txt", older}}, {}, {},
       0, "", {{"KORVAN.txt", lf}, {"a.txt", crlf}}},
      {"two names", {"a.txt", "b.txt"}, {{"a.txt", crlf}}, {}, {},
       0, "", {{"b.txt", lf}, {"KORVAN.txt", std::nullopt}, {"a.txt", crlf}}},
      {"lower-case -v is a file name", {"-v"}, {{"-v", crlf}}, {}, {},
       0, "", {{"KORVAN.txt", lf}, {"-v", crlf}}},
      {"missing lower-case -v", {"-v"}, {}, {}, {}, 1, "-v\n", {{"KORVAN.txt", std::nullopt}}},
      {"-V with a second name is a file name", {"-V", "out.txt"}, {}, {}, {},
       1, "-V\n", {{"out.txt", std::nullopt}}},
      {"-V file converted with a second name", {"-V", "out.txt"}, {{"-V", crlf}}, {}, {},
       0, "", {{"out.txt", lf}, {"-V", crlf}}},
      {"-V as the output name", {"a.txt", "-V"}, {{"a.txt", crlf}}, {}, {},
       0, "", {{"-V", lf}, {"a.txt", crlf}}},
      // Only the whole argument -V is the switch, not a name that starts with it.
      {"-Vx is a file name", {"-Vx"}, {{"-Vx", crlf}}, {}, {},
       0, "", {{"KORVAN.txt", lf}, {"-Vx", crlf}}},
      {"missing -Version is a file name", {"-Version"}, {}, {}, {},
       1, "-Version\n", {{"KORVAN.txt", std::nullopt}}},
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
      {"path of 300 characters", {long_path, long_out}, {{long_path, crlf}}, {}, {},
       0, "", {{long_path, crlf}, {long_out, lf}}},
      {"input name too long", {too_long}, {}, {}, {},
       1, too_long + "\n", {{"KORVAN.txt", std::nullopt}}},
      {"output name too long", {long_path, too_long}, {{long_path, crlf}}, {}, {},
       1, too_long + "\n", {{long_path, crlf}}},
  };
  // clang-format on
  for (const auto& c : cases) check_case(c);
}

}  // namespace
