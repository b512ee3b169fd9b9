// Each shipped example run as its README says, `kaldrix-probe -C examples/<convention> --config
// config.json --trace`, against the built-in simulator: the driver takes the example's own
// per-model file and makes its convention's threshold calls for what the example configures.
#include "harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The expected values are read from the same example files the probe runs on, found through the
// source path compiled into the test. The trailing slash lets relative names be appended directly.
const std::string kExamples = std::string(KALDRIX_SOURCE_DIR) + "/examples/";

// Copying the stream buffer does not set the input's end-of-file flag, so the check after it fails
// for a file that could not be opened. That failure is not fatal: the caller then gets empty text.
std::string source_file(const std::string& relative) {
  std::ifstream in(kExamples + relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(in.good()) << relative;
  return text.str();
}

// The text of argument `index` (0-based) of a traced call such as `Name("a", "b", 1)`.
std::string argument(const std::string& call, std::size_t index) {
  // For `Name("a", "b", 1)`, index 1 skips one separator and yields b without its quotes. The
  // index must exist and no argument may contain a comma followed by a space, since the split
  // ignores quoting.
  std::size_t at = call.find('(') + 1;
  for (std::size_t i = 0; i < index; ++i) at = call.find(", ", at) + 2;
  std::size_t end = call.find(", ", at);
  // The last argument has no separator after it, so it ends at the line's last parenthesis, and
  // parentheses inside it survive.
  if (end == std::string::npos) end = call.rfind(')');
  std::string arg = call.substr(at, end - at);
  if (arg.size() >= 2 && arg.front() == '"') arg = arg.substr(1, arg.size() - 2);
  return arg;
}

// Calls made by name: traced line per call name.
std::map<std::string, std::vector<std::string>> threshold_calls(const std::string& out) {
  std::map<std::string, std::vector<std::string>> calls;
  // The opening parenthesis in each name keeps CheckThreshold from also matching
  // CheckThresholdBool lines; it is dropped from the key. A name that was never called gets no
  // key, so tests ask count() before at().
  for (const std::string& line : e2e::lines_of(out))
    for (const char* name : {"CheckThreshold(", "CheckAOReport(", "CheckThresholdBool("})
      if (line.rfind(name, 0) == 0) calls[std::string(name, std::strlen(name) - 1)].push_back(line);
  return calls;
}

// Entries `key: value` (YAML, indented under `table:`) or `key = value` (INI, in `[table]`).
std::vector<std::pair<std::string, std::string>> table_entries(const std::string& text,
                                                               const std::string& table) {
  std::vector<std::pair<std::string, std::string>> entries;
  bool in_table = false;
  for (const std::string& line : e2e::lines_of(text)) {
    // The empty test must come first, because the later tests read the first and last characters.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // Any heading, matching or not, ends the previous table.
    if (line[0] == '[' || (line[0] != ' ' && line.back() == ':')) {
      in_table = line == "[" + table + "]" || line == table + ":";
      continue;
    }
    // Indentation tells the two formats apart. Under `AI:`, the line `  k: 1,x` gives the pair k
    // and `1,x`.
    const std::string sep = line[0] == ' ' ? ": " : " = ";
    const std::size_t start = line.find_first_not_of(' ');
    const std::size_t at = line.find(sep);
    if (in_table && at != std::string::npos)
      entries.emplace_back(line.substr(start, at - start), line.substr(at + sep.size()));
  }
  return entries;
}

// Without a comma, both helpers return the whole string: npos is the full length here, and npos +
// 1 wraps to 0 below.
std::string before_comma(const std::string& s) { return s.substr(0, s.find(',')); }
std::string after_comma(const std::string& s) { return s.substr(s.find(',') + 1); }

e2e::Run run_example(const std::string& convention) {
  return e2e::probe({"-C", kExamples + convention, "--config", "config.json", "--trace",
                     "--report", "none"});
}

// The newline in the searched text stops a longer file name from passing as this one.
void expect_took(const e2e::Run& r, const std::string& file) {
  EXPECT_NE(r.err.find("parse ini/yaml filename:" + file + "\n"), std::string::npos)
      << r.describe();
}

TEST(Examples, UnicomChecksEveryAiSignalAndReportsOnChangeWhereConfigured) {
  const e2e::Run r = run_example("unicom");
  ASSERT_EQ(r.status, 0) << r.describe();
  expect_took(r, "./ini/kaldrix.yaml");
  const auto calls = threshold_calls(r.out);

  // Sets ignore order and repeats, so a signal checked several times still counts once.
  std::set<std::string> expected_signals, checked;
  for (const auto& [key, value] : table_entries(source_file("unicom/ini/kaldrix.yaml"), "AI"))
    expected_signals.insert(after_comma(value));
  // A fixed size catches a table that was parsed as empty or only in part, which would otherwise
  // weaken the comparison below.
  ASSERT_EQ(expected_signals.size(), 12u);
  ASSERT_EQ(calls.count("CheckThreshold"), 1u) << r.out;
  for (const std::string& call : calls.at("CheckThreshold")) checked.insert(argument(call, 1));
  EXPECT_EQ(checked, expected_signals);

  std::set<std::string> reported;
  ASSERT_EQ(calls.count("CheckAOReport"), 1u) << r.out;
  for (const std::string& call : calls.at("CheckAOReport")) reported.insert(argument(call, 0));
  EXPECT_EQ(reported, (std::set<std::string>{"0413001001", "0418001001"}));  // "aoReport" ids
}

TEST(Examples, MobileComparesEveryAlarmOfItsTable) {
  const e2e::Run r = run_example("mobile");
  ASSERT_EQ(r.status, 0) << r.describe();
  expect_took(r, "./ini/kaldrix.ini");
  const auto calls = threshold_calls(r.out);
  EXPECT_EQ(calls.count("CheckThreshold"), 0u);

  std::set<std::string> expected_ids, compared;
  // The id stands before the comma in this table, whereas the unicom test takes the signal name
  // after it.
  for (const auto& [key, value] : table_entries(source_file("mobile/ini/kaldrix.ini"), "ALARM"))
    expected_ids.insert(before_comma(value));
  ASSERT_EQ(expected_ids.size(), 5u);
  ASSERT_EQ(calls.count("CheckThresholdBool"), 1u) << r.out;
  for (const std::string& call : calls.at("CheckThresholdBool")) {
    compared.insert(argument(call, 1));
    EXPECT_FALSE(argument(call, 3).empty()) << call << ": a signal name from thresholdSetting";
  }
  EXPECT_EQ(compared, expected_ids);
}

TEST(Examples, Mode5ChecksEveryConfiguredThreshold) {
  const e2e::Run r = run_example("mode5");
  ASSERT_EQ(r.status, 0) << r.describe();
  expect_took(r, "./ini/kaldrix.yaml");
  const auto calls = threshold_calls(r.out);
  EXPECT_EQ(calls.count("CheckThreshold"), 0u);

  // Three signals with up to four thresholds each ("ID" + 001 to 004), eleven in all.
  std::set<std::string> ids;
  ASSERT_EQ(calls.count("CheckThresholdBool"), 1u) << r.out;
  for (const std::string& call : calls.at("CheckThresholdBool")) ids.insert(argument(call, 2));
  // This list is written out, not read from the example, so changing the example's thresholds
  // means changing it too. Equality catches both missing and extra ids.
  EXPECT_EQ(ids, (std::set<std::string>{"0416001001", "0416001002", "0416001003", "0416001004",
                                        "0416002001", "0416002002", "0416002003", "0416002004",
                                        "0418001001", "0418001002", "0418001003"}));
}

}  // namespace
