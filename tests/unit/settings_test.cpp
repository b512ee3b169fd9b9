// Settings: the operator convention, the per-model file search, its two formats and their errors.
#include "settings_support.h"

#include <boost/property_tree/ini_parser.hpp>
#include <yaml-cpp/yaml.h>

#include <algorithm>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kaldrix_test {
namespace {

using AiMap = std::map<std::string, std::pair<std::string, std::string>>;
using TextMap = std::map<std::string, std::string>;

// GoogleTest builds a new fixture object for each test, but the cases looped inside one test share
// it. Tests whose cases could disturb one another's tables build their own KALDRIX for each case.
class Settings : public SettingsTest {};

// The expected modes follow a lenient text-to-integer reading: " 12x" gives 12 because the leading
// blank is skipped and reading stops at the x, "true" has no digits and gives 0, 3.9 is cut to 3,
// and "99999999999" is clamped to INT_MAX. A null or missing b_mode, or one not reached through
// objects, keeps the default of 1.
TEST_F(Settings, ConventionFromBMode) {
  struct Case {
    const char* config;
    int mode;
    // False where the default stays: no b_mode_ line is written then, so the log begins directly
    // with the first file tested.
    bool logged;
  };
  const Case cases[] = {
      {R"({"appSetting": {"b_mode": 3}})", 3, true},
      {R"({"appSetting": {"b_mode": "3"}})", 3, true},
      {R"({"appSetting": {"b_mode": "abc"}})", 0, true},
      {R"({"appSetting": {"b_mode": " 12x"}})", 12, true},
      {R"({"appSetting": {"b_mode": "-2"}})", -2, true},
      {R"({"appSetting": {"b_mode": 3.9}})", 3, true},
      {R"({"appSetting": {"b_mode": true}})", 0, true},
      {R"({"appSetting": {"b_mode": ""}})", 0, true},
      {R"({"appSetting": {"b_mode": "99999999999"}})", INT_MAX, true},
      {R"({"appSetting": {"b_mode": null}})", 1, false},
      {R"({"appSetting": {}})", 1, false},
      {R"({})", 1, false},
      {R"({"appSetting": [{"b_mode": 3}]})", 1, false},
      {R"({"appSetting": "b_mode"})", 1, false},
      // A configuration that is no object at all is passed over, not refused with an exception.
      {R"([{"appSetting": {"b_mode": 3}}])", 1, false},
      {R"(5)", 1, false},
      {R"(null)", 1, false},
  };
  for (const Case& c : cases) {
    // A fresh device for each case, so that a 1 is the default and not a value left by the case
    // before.
    KALDRIX device;
    device.Init(nullptr, 12, Json::Value());
    const Captured run = CaptureRun([&] { device.InitSetting(ParseJson(c.config)); });
    ASSERT_FALSE(run.error) << c.config;
    EXPECT_EQ(device.b_mode_, c.mode) << c.config;
    // Stops the test before lines[0] is read from an empty log.
    ASSERT_FALSE(run.lines.empty());
    if (c.logged)
      EXPECT_EQ(run.lines[0], "InitSetting 12 b_mode_:" + std::to_string(c.mode)) << c.config;
    else
      EXPECT_EQ(run.lines[0].rfind("test ini/yaml:", 0), 0u) << c.config;
    // The host's own InitSetting is the last journal entry even for a configuration such as 5 or
    // null, so an unusable document does not cut the call short.
    EXPECT_EQ(smdhost::journal_lines(device).back(), "SPModbus::InitSetting()") << c.config;
  }
}

// jsoncpp cannot turn an array or an object into a string and throws LogicError. The throw comes
// before the first log line and before the host call, hence the empty log, the call count of 0 and
// b_mode_ still at 1.
TEST_F(Settings, BModeThatHasNoTextLeavesAsTheJsonError) {
  for (const char* config :
       {R"({"appSetting": {"b_mode": [3]}})", R"({"appSetting": {"b_mode": {"v": 3}}})"}) {
    const Captured run = init(config);
    ASSERT_TRUE(run.error) << config;
    EXPECT_THROW(std::rethrow_exception(run.error), Json::LogicError) << config;
    EXPECT_TRUE(run.lines.empty()) << config;
    EXPECT_EQ(dev.b_mode_, 1);
  }
  EXPECT_EQ(host_settings_calls(), 0u);
}

// Valid contents for either format, naming the file in the signal name of its one AI entry.
std::string FileNaming(const std::string& path) {
  // The length test must come first: on a path shorter than five characters, size() - 5 would wrap
  // around and compare would throw std::out_of_range.
  if (path.size() > 5 && path.compare(path.size() - 5, 5, ".yaml") == 0)
    return "AI:\n  from: \"id," + path + "\"\nALARM:\n  a: \"x,upper\"\n";
  // Both sections need at least one entry, because in convention 1 an ini file without AI or ALARM
  // is an error. The path stands after the first comma, so it ends up as the signal name in
  // ai_map_["from"].second, and a test can tell from there which file was read.
  return "[AI]\nfrom = id," + path + "\n[ALARM]\na = x,upper\n";
}

// Walks through the whole search order, placing one file at a time, so each path is shown to be
// tested, found and parsed at its own position.
TEST_F(Settings, EachSearchPositionWinsWhenItIsTheOnlyFile) {
  const std::vector<std::string> search = SearchLines("12", "unicom");
  for (std::size_t i = 0; i < search.size(); ++i) {
    // Cuts the log prefix off the expected line, which leaves the bare path, such as
    // ./ini/12.yaml.
    const std::string path = search[i].substr(std::string("test ini/yaml:").size());
    // Clears the file of the previous round; it sits earlier in the search order and would win
    // again.
    dir.remove("ini");
    // substr(2) drops the leading "./", since the test directory takes relative names such as
    // ini/12.yaml.
    dir.write(path.substr(2), FileNaming(path));
    const Captured run = init(R"({"appSetting": {"b_mode": 1}})");
    ASSERT_FALSE(run.error) << path;
    std::vector<std::string> expected = {"InitSetting 12 b_mode_:1"};
    // The search stops at the first hit, so position i is preceded by i + 1 test lines. With i = 2
    // the log holds search[0] to search[2] and then the parse line.
    expected.insert(expected.end(), search.begin(), search.begin() + static_cast<long>(i) + 1);
    expected.push_back("parse ini/yaml filename:" + path);
    // Guards the iterator arithmetic below, which would run past the end of a shorter log.
    ASSERT_GE(run.lines.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(run.lines.begin(),
                                       run.lines.begin() + static_cast<long>(expected.size())),
              expected);
    EXPECT_EQ(dev.ai_map_["from"].second, path);
  }
}

// Two candidates exist at once: ./ini/kaldrix.ini at search position 3 and ./ini/unicom/12.yaml at
// position 4. The earlier one wins, although the later one names the data id and is yaml.
TEST_F(Settings, DataIdNamesComeBeforeTypeNamesAndTheConventionDirectoryComesLast) {
  dir.write("ini/kaldrix.ini", FileNaming("./ini/kaldrix.ini"));
  dir.write("ini/unicom/12.yaml", FileNaming("./ini/unicom/12.yaml"));
  const Captured run = init(R"({"appSetting": {"b_mode": 1}})");
  ASSERT_FALSE(run.error);
  const std::vector<std::string> search = SearchLines("12", "unicom");
  EXPECT_EQ(run.lines[4], search[3]);
  EXPECT_EQ(run.lines[5], "parse ini/yaml filename:./ini/kaldrix.ini");
  EXPECT_EQ(dev.ai_map_["from"].second, "./ini/kaldrix.ini");
}

// Names in the search order that are there but lead nowhere are passed over, each with a line
// saying why, and the search goes on to the next path.
TEST_F(Settings, BrokenLinksInTheSearchOrderAreSaidAndPassedOver) {
  // Written first because it also brings the ini directory into being, and create_symlink does not
  // create missing parents.
  dir.write("ini/unicom/12.yaml", FileNaming("./ini/unicom/12.yaml"));
  // A relative link target is resolved from the directory of the link, so this one points to
  // ini/nowhere.yaml, which does not exist.
  std::filesystem::create_symlink("nowhere.yaml", dir.path() / "ini/12.yaml");
  std::filesystem::create_symlink("kaldrix.yaml", dir.path() / "ini/kaldrix.yaml");  // a loop
  const Captured run = init(R"({"appSetting": {"b_mode": 1}})");
  ASSERT_FALSE(run.error);
  const std::vector<std::string> search = SearchLines("12", "unicom");
  const std::vector<std::string> expected = {
      "InitSetting 12 b_mode_:1",
      search[0],
      "skip ini/yaml:./ini/12.yaml dangling symbolic link",
      search[1],
      search[2],
      "skip ini/yaml:./ini/kaldrix.yaml symbolic link loop",
      search[3],
      search[4],
      "parse ini/yaml filename:./ini/unicom/12.yaml"};
  ASSERT_GE(run.lines.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(run.lines.begin(),
                                     run.lines.begin() + static_cast<long>(expected.size())),
            expected);
  EXPECT_EQ(dev.ai_map_["from"].second, "./ini/unicom/12.yaml");
}

// The three files have the same contents, so the path in the log is what tells the directories
// apart. Convention 2 selects telecom and 3 selects mobile; the other values tried here, 0 (from
// "abc"), 5, 7 and the default 1, fall back to unicom.
TEST_F(Settings, ConventionWordNamesTheDirectory) {
  for (const char* word : {"unicom", "telecom", "mobile"})
    dir.write(std::string("ini/") + word + "/kaldrix.ini", "[AI]\na = 1\n[ALARM]\nb = 2\n");
  const std::pair<const char*, const char*> cases[] = {
      {R"({"appSetting": {"b_mode": 2}})", "telecom"},
      {R"({"appSetting": {"b_mode": 3}})", "mobile"},
      {R"({"appSetting": {"b_mode": 5}})", "unicom"},
      {R"({"appSetting": {"b_mode": "abc"}})", "unicom"},
      {R"({"appSetting": {"b_mode": 7}})", "unicom"},
      {R"({})", "unicom"},
  };
  for (const auto& c : cases) {
    KALDRIX device;
    device.Init(nullptr, 12, Json::Value());
    const Captured run = CaptureRun([&] { device.InitSetting(ParseJson(c.first)); });
    ASSERT_FALSE(run.error) << c.first;
    const std::string path = std::string("./ini/") + c.second + "/kaldrix.ini";
    // Searches the log instead of comparing a fixed position, because the number of test lines
    // before the hit is not the subject here.
    EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "parse ini/yaml filename:" + path),
              run.lines.end())
        << c.first;
  }
}

// Finding no file is not an error. The parse line is still written, with an empty name, both
// tables stay empty, and the threshold settings and the host call follow as usual.
TEST_F(Settings, NoFileLeavesTheTablesEmptyAndStillReadsTheRest) {
  const Captured run = init(
      R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {"0406001001": {"SignalName": "s"}}})");
  ASSERT_FALSE(run.error);
  std::vector<std::string> expected = {"InitSetting 12 b_mode_:3"};
  for (const std::string& line : SearchLines("12", "mobile")) expected.push_back(line);
  expected.push_back("data_id:12 model:kaldrix b ini not found");
  expected.push_back("parse ini/yaml filename:");
  expected.push_back("here 1");  // the threshold table follows; its lines are tested elsewhere
  ASSERT_GE(run.lines.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(run.lines.begin(),
                                     run.lines.begin() + static_cast<long>(expected.size())),
            expected);
  EXPECT_TRUE(dev.ai_map_.empty());
  EXPECT_TRUE(dev.alarm_map_.empty());
  EXPECT_EQ(dev.signal_name_map_["0406001001"], "s");
  EXPECT_EQ(host_settings_calls(), 1u);
  EXPECT_EQ(std::uint32_t{dev.data_.data_id}, 12u);
}

// Holds entries with and without a name after the comma, and a section OTHER that leaves no trace
// in the log or the tables. The ALARM keys are deliberately not in key order: 系 starts with byte
// E7 and 出 with E5, so a std::map would list them the other way round from the document.
const char kYamlTables[] =
    "AI:\n"
    "  B路进线-电压: 0413003001,B路进线电压\n"
    "  出线支路01电流: 0413102001\n"
    "ALARM:\n"
    "  系统总告警状态: 0417001001,系统总告警\n"
    "  出线支路01开关告警状态: 0417101001\n"
    "OTHER:\n"
    "  x: y\n";

// Pins the complete log, so a new, missing or moved line fails here. The value "0413102001" has no
// comma, and its id therefore also serves as the name.
TEST_F(Settings, LogOfAYamlRun) {
  dir.write("ini/12.yaml", kYamlTables);
  const Captured run = init(R"({"appSetting": {"b_mode": 1}})");
  ASSERT_FALSE(run.error);
  // Alarm entries are logged in document order; the AI lines follow the table's key order.
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           "InitSetting 12 b_mode_:1",
                           "test ini/yaml:./ini/12.yaml",
                           "parse ini/yaml filename:./ini/12.yaml",
                           "before load",
                           "after load",
                           "before parse alarm",
                           "parse alarm:系统总告警状态 >> 0417001001",
                           "parse alarm:出线支路01开关告警状态 >> 0417101001",
                           "after parse alarm",
                           "AI 12",
                           "first:B路进线-电压 second:0413003001 name:B路进线电压",
                           "first:出线支路01电流 second:0413102001 name:0413102001",
                       }));
  EXPECT_EQ(dev.alarm_map_,
            (TextMap{{"系统总告警状态", "0417001001"}, {"出线支路01开关告警状态", "0417101001"}}));
  EXPECT_EQ(host_settings_calls(), 1u);
}

// The yaml reader logs its load and each alarm entry, the ini reader neither. After the file name
// come just the AI heading with the data id and the lines listing the filled table.
TEST_F(Settings, LogOfAnIniRunHasNoLinePerEntry) {
  dir.write("ini/kaldrix.ini",
            "; unicom tables\n[AI]\n出线支路01电流 = 0413102001,出线支路01电流\n"
            "[ALARM]\n系统总告警状态 = 0417001001\n");
  const Captured run = init(R"({})");
  ASSERT_FALSE(run.error);
  EXPECT_EQ(LinesAfterFileName(run.lines),
            (std::vector<std::string>{
                "AI 12", "first:出线支路01电流 second:0413102001 name:出线支路01电流"}));
}

// Convention 2 finds its file and the yaml one is loaded, as the load lines show, but no entry is
// read: there is no "parse alarm" line and nothing is listed after "AI 12".
TEST_F(Settings, TelecomLocatesAndParsesButFillsNothing) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"ini/telecom/12.yaml",
       {"before load", "after load", "before parse alarm", "after parse alarm", "AI 12"}},
      {"ini/telecom/12.ini", {"AI 12"}},
  };
  for (const auto& c : cases) {
    // Without this the yaml file of the first case would be found ahead of the ini file of the
    // second.
    dir.remove("ini");
    const std::string file = c.first;
    // The last letter tells the formats apart: .yaml ends in l, .ini in i.
    dir.write(file, file.back() == 'l' ? std::string(kYamlTables) : FileNaming(file));
    const Captured run = init(R"({"appSetting": {"b_mode": 2}})");
    ASSERT_FALSE(run.error) << file;
    EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "parse ini/yaml filename:./" + file),
              run.lines.end());
    EXPECT_EQ(LinesAfterFileName(run.lines), c.second) << file;
    EXPECT_TRUE(dev.ai_map_.empty());
    EXPECT_TRUE(dev.alarm_map_.empty());
  }
}

// In convention 1 a value is split at its first comma: "a3,x,y" gives id a3 and name "x,y", ",z"
// gives an empty id and name z, and a value without a comma is both id and name. An alarm keeps
// the id alone. Both formats must yield the same tables.
TEST_F(Settings, ValueFormsOfBothFormats) {
  struct Case {
    const char* file;
    const char* content;
    int mode;
  };
  // The yaml values that begin with a comma are quoted because a plain yaml scalar cannot start
  // with one. The uneven blanks in the ini text check that keys and values are trimmed.
  const Case cases[] = {
      {"ini/12.yaml",
       "AI:\n  one: a1,信号\n  none: a2\n  two: a3,x,y\n  lead: \",z\"\n"
       "ALARM:\n  one: b1,more\n  none: b2\n  two: b3,upper,x\n  lead: \",w\"\n",
       1},
      {"ini/12.ini",
       "[AI]\none = a1,信号\nnone=a2\ntwo = a3,x,y\nlead = ,z\n"
       "[ALARM]\none = b1,more\n  none = b2  \ntwo = b3,upper,x\nlead = ,w\n",
       1},
      {"ini/12.yaml", "AI:\n  one: a1,signal\nALARM:\n  one: b1,more\n  two: b3,upper,x\n", 3},
      {"ini/12.ini", "[AI]\none = a1,signal\n[ALARM]\none = b1,more\ntwo = b3,upper,x\n", 3},
  };
  for (const Case& c : cases) {
    KALDRIX device;
    device.Init(nullptr, 12, Json::Value());
    dir.remove("ini");
    dir.write(c.file, c.content);
    Json::Value config;
    config["appSetting"]["b_mode"] = c.mode;
    const Captured run = CaptureRun([&] { device.InitSetting(config); });
    ASSERT_FALSE(run.error) << c.file << " mode " << c.mode;
    if (c.mode == 1) {
      EXPECT_EQ(device.ai_map_, (AiMap{{"one", {"a1", "信号"}},
                                       {"none", {"a2", "a2"}},
                                       {"two", {"a3", "x,y"}},
                                       {"lead", {"", "z"}}}))
          << c.file;
      EXPECT_EQ(device.alarm_map_,
                (TextMap{{"one", "b1"}, {"none", "b2"}, {"two", "b3"}, {"lead", ""}}))
          << c.file;
    } else {
      // Convention 3 leaves the AI entries out and stores alarm values whole: "b1,more" is not cut
      // to b1 as it is in convention 1.
      EXPECT_TRUE(device.ai_map_.empty()) << c.file;
      EXPECT_EQ(device.alarm_map_, (TextMap{{"one", "b1,more"}, {"two", "b3,upper,x"}})) << c.file;
    }
  }
}

// The pointer form of dynamic_cast yields null on a mismatch instead of throwing. It also accepts
// derived types, so Is<YAML::Exception> is true for a BadConversion as well.
template <typename E>
bool Is(const std::exception& e) {
  return dynamic_cast<const E*>(&e) != nullptr;
}

// Each case runs on a device whose tables already hold one entry. After the error exactly that
// entry must remain, and the steps that follow the tables must not have run.
TEST_F(Settings, ReaderErrorsLeaveAsTheLibrarysExceptionAndTheTablesAsTheyWere) {
  using boost::property_tree::ini_parser_error;
  using boost::property_tree::ptree_bad_path;
  struct Case {
    const char* file;
    const char* content;
    int mode;
    // An instance of Is for the expected exception type; a plain function pointer lets the table
    // name a type in each row.
    bool (*expected_type)(const std::exception&);
    // A part of the message. An empty string is found in any text, so those rows check the type
    // alone.
    const char* what;
  };
  const Case cases[] = {
      // Each of these fails after entries have been read: none of them may stay.
      {"ini/12.ini", "[AI]\nk = a1,name\n", 1, Is<ptree_bad_path>, "No such node (ALARM)"},
      {"ini/12.ini", "[AI]\nk = a1,name\n[ALARM]\n", 1, Is<ptree_bad_path>,
       "No such node (ALARM)"},  // the reader drops a section without entries
      {"ini/12.yaml", "AI:\n  k: \"1,x\"\n  b: [1]\n", 1, Is<YAML::BadConversion>, ""},
      {"ini/12.yaml", "AI:\n  k: a1,name\nALARM:\n  s: 9\n  t: {id: 1}\n", 1,
       Is<YAML::BadConversion>, ""},
      // A table written as a sequence is no table.
      {"ini/12.yaml", "AI:\n  - a\n", 1, Is<YAML::Exception>, ""},
      {"ini/12.yaml", "ALARM:\n  - a,upper\n", 3, Is<YAML::Exception>, ""},
      {"ini/12.ini", "[ALARM]\nk = a1\n", 1, Is<ptree_bad_path>, "No such node (AI)"},
      {"ini/12.ini", "[AI]\nk = a1,name\n", 3, Is<ptree_bad_path>, "No such node (ALARM)"},
      {"ini/12.ini", "[AI]\nk = 1\nk = 2\n[ALARM]\n", 1, Is<ini_parser_error>,
       "duplicate key name"},
      {"ini/12.ini", "[AI]\nk = 1\n[ALARM]\nk = 1\n[AI]\nk = 2\n", 1, Is<ini_parser_error>,
       "duplicate section name"},
      {"ini/12.ini", "[AI]\nno equals sign\n[ALARM]\n", 1, Is<ini_parser_error>,
       "'=' character not found in line"},
      {"ini/12.ini", "[AI\n", 1, Is<ini_parser_error>, "unmatched '['"},
      {"ini/12.ini", "[AI]\n = v\n", 1, Is<ini_parser_error>, "key expected"},
      {"ini/12.yaml", "AI: [a, b\n", 1, Is<YAML::ParserException>, ""},
      {"ini/12.yaml", "ALARM:\n  k: {id: 1}\n", 3, Is<YAML::BadConversion>, ""},
      {"ini/12.yaml", "just a scalar\n", 1, Is<YAML::Exception>, ""},
  };
  for (const Case& c : cases) {
    KALDRIX device;
    device.Init(nullptr, 12, Json::Value());
    // Seeds both tables, so that a cleared table shows up as clearly as one with new entries.
    device.ai_map_["kept"] = {"k1", "kept"};
    device.alarm_map_["kept"] = "k2";
    dir.remove("ini");
    dir.write(c.file, c.content);
    Json::Value config;
    config["appSetting"]["b_mode"] = c.mode;
    // Valid threshold settings, there so that an empty signal_name_map_ below means they were not
    // reached, not that there was nothing to read.
    config["thresholdSetting"]["0406001001"]["SignalName"] = "s";
    const Captured run = CaptureRun([&] { device.InitSetting(config); });
    const std::string label = std::string(c.file) + ": " + c.content;
    // Must be an ASSERT: rethrowing a null exception_ptr is undefined behaviour.
    ASSERT_TRUE(run.error) << label;
    try {
      std::rethrow_exception(run.error);
    } catch (const std::exception& e) {
      EXPECT_TRUE(c.expected_type(e)) << label << " threw " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << label << ": " << e.what();
    }
    EXPECT_EQ(device.ai_map_, (AiMap{{"kept", {"k1", "kept"}}})) << label;
    EXPECT_EQ(device.alarm_map_, (TextMap{{"kept", "k2"}})) << label;
    EXPECT_TRUE(device.signal_name_map_.empty()) << label << ": the threshold table is not read";
    // "here 1" is the line that opens the threshold part and the journal entry marks the host
    // call. Both come after the tables, so an error while reading must leave neither.
    EXPECT_EQ(std::find(run.lines.begin(), run.lines.end(), "here 1"), run.lines.end()) << label;
    for (const std::string& line : smdhost::journal_lines(device))
      EXPECT_NE(line, "SPModbus::InitSetting()") << label;
  }
}

// The log of a failed read is the log up to the error, as when the tables were filled in place.
TEST_F(Settings, AFailedReadLogsWhatItReadBeforeTheError) {
  // Entry s is read and logged with its id 9. Entry t is a map, which does not convert to text, so
  // the log ends before "after parse alarm".
  dir.write("ini/12.yaml", "ALARM:\n  s: 9,x\n  t: {id: 1}\n");
  const Captured run = init(R"({"appSetting": {"b_mode": 1}})");
  ASSERT_TRUE(run.error);
  EXPECT_EQ(LinesAfterFileName(run.lines),
            (std::vector<std::string>{"before load", "after load", "before parse alarm",
                                      "parse alarm:s >> 9"}));
}

// A good file, then a bad one in its place: the round checks the good file's signals only.
TEST_F(Settings, ARoundAfterAFailedReadChecksTheTablesOfTheLastGoodRead) {
  fill_distinct(link.image);
  // Each bad text holds a complete entry for 0418001001 before it fails, by a sequence as a value
  // in yaml and by the missing ALARM section in ini. The good yaml text can omit ALARM, while the
  // good ini text needs it.
  const struct {
    const char* file;
    const char* good;
    const char* bad;
  } cases[] = {
      {"ini/12.yaml", "AI:\n  A路进线-电压: 0413001001,A路进线电压\n",
       "AI:\n  环境温度: 0418001001,环境温度\n  环境湿度: [1]\n"},
      {"ini/12.ini", "[AI]\nA路进线-电压 = 0413001001,A路进线电压\n[ALARM]\nx = 1\n",
       "[AI]\n环境温度 = 0418001001,环境温度\n"},
  };
  for (const auto& c : cases) {
    KALDRIX device;
    device.Init(nullptr, 12, Json::Value());
    dir.remove("ini");
    dir.write(c.file, c.good);
    const Json::Value config = ParseJson(R"({"appSetting": {"b_mode": 1}})");
    ASSERT_FALSE(CaptureRun([&] { device.InitSetting(config); }).error) << c.file;
    // Overwrites the file at the same path, so the second InitSetting on the same device finds the
    // bad text where the good one was.
    dir.write(c.file, c.bad);
    ASSERT_TRUE(CaptureRun([&] { device.InitSetting(config); }).error) << c.file;
    TestClock::advance(1);
    // A failing ASSERT inside a lambda returns from the lambda, not from the test, so the outer
    // ASSERT looks for an exception while the inner one records an unfinished round.
    ASSERT_TRUE(CaptureRun([&] { ASSERT_TRUE(smdhost::run_round(device, link).completed); })
                    .error == nullptr);
    std::vector<std::string> checks;
    for (const std::string& line : smdhost::journal_lines(device))
      if (line.rfind("CheckThreshold(", 0) == 0 || line.rfind("CheckAOReport(", 0) == 0)
        checks.push_back(line);
    // Without a collected line the loop below would pass without checking anything.
    ASSERT_FALSE(checks.empty()) << c.file;
    for (const std::string& line : checks) {
      EXPECT_NE(line.find("A路进线电压"), std::string::npos) << c.file << ": " << line;
      // 041800 is the start of the id in the bad files, so finding it would mean an entry of the
      // failed read had reached the tables.
      EXPECT_EQ(line.find("041800"), std::string::npos) << c.file << ": " << line;
    }
  }
}

// Per-model files above 1 MiB are refused before they are read, with the reader's own error;
// a 3 GiB sparse file would otherwise take gigabytes of memory.
TEST_F(Settings, PerModelFilesAbove1MiBAreRefusedUnread) {
  // The limit itself, 1048576 bytes, is still accepted; one byte more is refused.
  constexpr long long kLimit = 1024 * 1024;
  struct Case {
    const char* file;
    long long size;
    bool refused;
  };
  // The LL suffix matters: 3 << 30 is 3221225472, which does not fit a 32-bit int.
  const Case cases[] = {
      {"ini/12.yaml", kLimit, false},         {"ini/12.ini", kLimit, false},
      {"ini/12.yaml", kLimit + 1, true},      {"ini/12.ini", kLimit + 1, true},
      {"ini/12.yaml", 3LL << 30, true},       {"ini/12.ini", 3LL << 30, true},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(c.file) + " of " + std::to_string(c.size) + " bytes";
    const bool yaml = std::string(c.file).back() == 'l';
    dir.remove("ini");
    // Sizes around the limit get real contents, so an accepted file can be checked by its table.
    // The 3 GiB cases skip this, as building such a text would need that much memory in the test
    // itself.
    if (c.size <= 2 * kLimit) {
      // A real table, padded with a comment line to the size.
      std::string text = yaml ? "AI:\n  a: 1,A\n" : "[AI]\na = 1,A\n[ALARM]\nx = 9\n";
      // One byte is set aside for the newline, and pad - 1 below leaves room for the comment sign.
      // For yaml the text has 13 bytes, so pad is 1048562, and 13 + 1 + 1048561 + 1 makes 1048576.
      const std::size_t pad = static_cast<std::size_t>(c.size) - text.size() - 1;
      text += (yaml ? "#" : ";") + std::string(pad - 1, 'x') + "\n";
      ASSERT_EQ(text.size(), static_cast<std::size_t>(c.size));
      dir.write(c.file, text);
    } else {
      // resize_file needs an existing file, hence the empty write first. Growing it adds zero
      // bytes, which file systems with sparse files do not store.
      dir.write(c.file, "");
      std::filesystem::resize_file(dir.path() / c.file, static_cast<std::uintmax_t>(c.size));
    }
    KALDRIX device;
    device.Init(nullptr, 12, Json::Value());
    const Captured run = CaptureRun([&] { device.InitSetting(ParseJson(R"({})")); });
    if (!c.refused) {
      EXPECT_FALSE(run.error) << label;
      EXPECT_EQ(device.ai_map_, (AiMap{{"a", {"1", "A"}}})) << label;
      continue;
    }
    ASSERT_TRUE(run.error) << label;
    try {
      std::rethrow_exception(run.error);
    } catch (const std::exception& e) {
      // The refusal has to use the exception type of the format's own reader, so that callers
      // handle it like any other reading error.
      const bool reader_error =
          yaml ? Is<YAML::ParserException>(e) : Is<boost::property_tree::ini_parser_error>(e);
      EXPECT_TRUE(reader_error) << label << " threw " << e.what();
      EXPECT_NE(std::string(e.what()).find("file larger than 1048576 bytes"), std::string::npos)
          << label << ": " << e.what();
    }
    EXPECT_TRUE(device.ai_map_.empty()) << label;
  }
}

// yaml-cpp iterates a scalar or a null as a table without entries.
TEST_F(Settings, YamlTablesThatAreScalarsOrNullReadAsEmpty) {
  // A sequence or an empty document at the root also reads as no tables, whereas a scalar root is
  // an error in the reader error cases above. Likewise "AI: []" passes, but a sequence with an
  // entry does not.
  for (const char* content : {"AI: just text\nALARM: 5\n", "AI:\nALARM: ~\n", "AI: []\nALARM: {}\n",
                              "", "[1, 2]\n", "# nothing but a comment\n"}) {
    dir.write("ini/12.yaml", content);
    const Captured run = init(R"({"appSetting": {"b_mode": 1}})");
    ASSERT_FALSE(run.error) << content;
    EXPECT_EQ(LinesAfterFileName(run.lines),
              (std::vector<std::string>{"before load", "after load", "before parse alarm",
                                        "after parse alarm", "AI 12"}))
        << content;
    EXPECT_TRUE(dev.ai_map_.empty()) << content;
    EXPECT_TRUE(dev.alarm_map_.empty()) << content;
  }
  // One host call for each of the six contents, which shows that none of them ended the call
  // early.
  EXPECT_EQ(host_settings_calls(), 6u);
}

// A second read merges into the tables instead of replacing them: a and x stay although the new
// file lacks them, b takes the new id and name, and c and y are added.
TEST_F(Settings, ASecondCallAddsAndOverwrites) {
  dir.write("ini/12.ini", "[AI]\na = 1,A\nb = 2,B\n[ALARM]\nx = 9\n");
  ASSERT_FALSE(init(R"({})").error);
  dir.write("ini/12.ini", "[AI]\nb = 3,B3\nc = 4,C\n[ALARM]\ny = 8\n");
  ASSERT_FALSE(init(R"({})").error);
  EXPECT_EQ(dev.ai_map_, (AiMap{{"a", {"1", "A"}}, {"b", {"3", "B3"}}, {"c", {"4", "C"}}}));
  EXPECT_EQ(dev.alarm_map_, (TextMap{{"x", "9"}, {"y", "8"}}));
}

// "abc" reads as 0, for which the search still falls back to the unicom directory and finds this
// file. Neither its entries nor the thresholds are taken over, although both are well formed, yet
// the host call is still made.
TEST_F(Settings, ConventionZeroConfiguresNothing) {
  dir.write("ini/unicom/kaldrix.ini", "[AI]\na = 1,A\n[ALARM]\nx = 9\n");
  const Captured run = init(
      R"({"appSetting": {"b_mode": "abc"}, "thresholdSetting": {"i": {"ID": "I", "SignalName": "S",
          "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1, "NMAlarmID": "N"}}})");
  ASSERT_FALSE(run.error);
  // Besides the missing entries, "here 1" is absent too, so the threshold part is not entered in
  // this convention.
  EXPECT_EQ(LinesAfterFileName(run.lines), (std::vector<std::string>{"AI 12"}));
  EXPECT_TRUE(dev.ai_map_.empty());
  EXPECT_TRUE(dev.alarm_map_.empty());
  EXPECT_TRUE(dev.up_threshold_map_.empty());
  EXPECT_TRUE(dev.alarm_desc_map_.empty());
  EXPECT_EQ(host_settings_calls(), 1u);
}

// The host part of the configuration must reach the host unchanged by the reading of the tables,
// here as slave 9, and the call returns 0.
TEST_F(Settings, ResultIsTheHostsAndTheDataIdIsStored) {
  Json::Value config;
  config["host"]["slave"] = 9;
  const Captured run = CaptureRun([&] { EXPECT_EQ(dev.InitSetting(config), 0); });
  ASSERT_FALSE(run.error);
  EXPECT_EQ(smdhost::settings(dev).slave, 9);
  // The braces make a std::uint32_t copy for the comparison and would reject a narrowing
  // conversion at compile time.
  EXPECT_EQ(std::uint32_t{dev.data_.data_id}, 12u);
}

}  // namespace
}  // namespace kaldrix_test
