/*
 * Feeds small command lines to ArgScanner and checks the values read or the exact error text, then
 * checks which texts parse_seconds accepts. The helper scan folds both outcomes into one string,
 * so one comparison per case covers values and messages alike.
 */
#include "arg_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kaldrix::tools {
namespace {

// A command line of one text option --name, one flag --on and one number --n (1 to 9), read as the
// tools read theirs: what was read, or the error.
std::string scan(const std::vector<std::string>& args) {
  std::string err, name, seen;
  bool on = false;
  std::uint64_t n = 0;
  // err is shared: refusals by the scanner and by the unknown-option branch below both end up in
  // it.
  ArgScanner a(args, err);
  while (a.next()) {
    bool ok = false;
    if (a.name() == "--name" || a.name() == "-C") ok = a.text(name);
    else if (a.name() == "--on") ok = a.flag(on);
    else if (a.name() == "--n") ok = a.number(1, 9, n);
    else err = "unknown " + a.name();
    if (!ok) return err;
  }
  // next() returns false at the end of the arguments and also on a stray word such as "name", so
  // failed() has to tell the two apart.
  if (a.failed()) return err;
  return name + "|" + (on ? "on" : "off") + "|" + std::to_string(n);
}

// Only the first '=' splits a name from its value, so "--name=x=y" reads x=y.
TEST(ArgScanner, FormsAndRefusals) {
  const struct {
    std::vector<std::string> args;
    std::string result;
  } cases[] = {
      {{}, "|off|0"},
      {{"--name", "x", "--on", "--n", "3"}, "x|on|3"},
      {{"--name=x=y", "--n=9"}, "x=y|off|9"},
      {{"-C", "dir"}, "dir|off|0"},
      {{"--name", "--on"}, "--on|off|0"},  // a value may look like an option
      {{"--name"}, "--name needs a value (see --help)"},
      {{"--name="}, "--name needs a non-empty value"},
      {{"--name", ""}, "--name needs a non-empty value"},
      {{"--on=1"}, "--on takes no value"},
      {{"--n", "10"}, "--n: '10' is not a number from 1 to 9"},
      {{"--n", "+3"}, "--n: '+3' is not a number from 1 to 9"},
      {{"name"}, "unexpected argument 'name' (see --help)"},
      {{"-x"}, "unexpected argument '-x' (see --help)"},
      {{"--on", "stray"}, "unexpected argument 'stray' (see --help)"},
  };
  for (const auto& c : cases) EXPECT_EQ(scan(c.args), c.result) << ::testing::PrintToString(c.args);
}

TEST(ArgScanner, Seconds) {
  const struct {
    const char* text;
    bool ok;
    double value;
  } cases[] = {{"0", true, 0},      {"1.5", true, 1.5}, {".5", true, 0.5},  {"86400", true, 86400},
               {"86400.1", false, 0}, {"", false, 0},   {".", false, 0},    {"1.2.3", false, 0},
               {"-1", false, 0},    {"1e3", false, 0},  {" 1", false, 0},   {"00000000000000001", false, 0}};
  for (const auto& c : cases) {
    // Starts at a value that no accepted case expects, so a parser that returned true without
    // storing anything would be caught.
    double v = -1;
    EXPECT_EQ(parse_seconds(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace kaldrix::tools
