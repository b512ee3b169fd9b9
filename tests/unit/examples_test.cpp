// The shipped examples, one working directory per convention (its config.json and its ini/), load
// through InitSetting and yield the tables they are meant to, with keys that are real report
// member names.
#include "settings_support.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kaldrix_test {
namespace {

using kaldrix::SignalThreshold;
namespace fs = std::filesystem;

// Anchored at the source tree, since the driver names its files relative to the working directory
// (./ini/...).
const fs::path kExamples = fs::path(KALDRIX_SOURCE_DIR) / "examples";

// Every member name of the JSON report apart from "AlertArray".
std::set<std::string> ReportNames() {
  std::set<std::string> names = {"系统硬件编码",
                                 "系统软件版本号",
                                 "系统序列号1",
                                 "系统序列号2",
                                 "系统总告警状态",
                                 "A路进线开关告警状态",
                                 "A路进线防雷器告警状态",
                                 "B路进线开关告警状态",
                                 "B路进线防雷器告警状态",
                                 "环境温度",
                                 "环境湿度",
                                 "更新时间"};
  for (const char* line : {"A", "B"})
    for (const char* q :
         {"电压", "电流", "有功功率", "有功电能", "正极绝缘电阻", "负极绝缘电阻", "电流负载比"})
      names.insert(std::string(line) + "路进线-" + q);
  for (int branch = 1; branch <= 96; ++branch) {
    char name[32];
    // Branch numbers are padded to two digits, so branch 1 gives 出线支路01 and a key written with a
    // bare 1 would not be found.
    std::snprintf(name, sizeof name, "出线支路%02d", branch);
    for (const char* q : {"电压", "电流", "绝缘电阻", "有功功率", "有功电能", "电流负载比"})
      names.insert(std::string(name) + q);
    names.insert(std::string(name) + "开关告警状态");
  }
  return names;
}

bool IsAlarmId(const std::string& id) {
  // Ten decimal digits, as in 0413001001; the length test also rejects an empty id.
  return id.size() == 10 && id.find_first_not_of("0123456789") == std::string::npos;
}

// Loads a shipped example into `dev` and keeps what the driver printed, so that tests can check
// both the tables and which file they came from. Use load() for an example's own ini/, or fill
// ini/ by hand and call init_with().
class Examples : public SettingsTest {
 protected:
  // The example's ini/ as the scratch directory's, then its config.json through InitSetting.
  Captured load(const std::string& convention) {
    // The old directory has to go first: fs::copy without an overwrite option fails on a file that
    // already exists, and a leftover file could be loaded instead of the example's.
    dir.remove("ini");
    fs::copy(kExamples / convention / "ini", dir.path() / "ini", fs::copy_options::recursive);
    return init_with(convention);
  }
  Captured init_with(const std::string& convention) {
    std::ifstream in(kExamples / convention / "config.json");
    std::ostringstream text;
    text << in.rdbuf();
    // Reading through rdbuf() does not touch the state of `in`, so good() still tells after the
    // read whether the file was opened.
    EXPECT_TRUE(in.good()) << convention;
    return init(ParseJson(text.str()));
  }
  // Compares the whole line, so the path must be spelled exactly as the driver prints it, with the
  // leading "./".
  static bool TakesFile(const Captured& run, const std::string& path) {
    for (const std::string& line : run.lines)
      if (line == "parse ini/yaml filename:" + path) return true;
    return false;
  }

  const std::set<std::string> names_ = ReportNames();
};

// 12 fixed names, 2 lines with 7 quantities (14) and 96 branches with 7 members (672) make 698. A
// set drops duplicates, so a name entered twice in place of another lowers the count.
TEST_F(Examples, ReportNamesAreComplete) { EXPECT_EQ(names_.size(), 698u); }

TEST_F(Examples, UnicomYaml) {
  const Captured run = load("unicom");
  ASSERT_FALSE(run.error);
  EXPECT_TRUE(TakesFile(run, "./ini/kaldrix.yaml"));
  EXPECT_EQ(dev.b_mode_, 1);
  EXPECT_EQ(dev.ai_map_.size(), 12u);
  for (const auto& [key, entry] : dev.ai_map_) {
    EXPECT_EQ(names_.count(key), 1u) << key;
    EXPECT_TRUE(IsAlarmId(entry.first)) << key;
    EXPECT_FALSE(entry.second.empty()) << key;
  }
  for (const char* line : {"A", "B"})
    for (const char* q : {"电压", "电流"})
      EXPECT_EQ(dev.ai_map_.count(std::string(line) + "路进线-" + q), 1u) << line << q;
  EXPECT_EQ(dev.ai_map_.at("A路进线-电压"),
            (std::pair<std::string, std::string>{"0413001001", "A路进线电压"}));
  EXPECT_EQ(dev.alarm_map_, (std::map<std::string, std::string>{{"系统总告警状态", "0417001001"}}));
  // These settings are keyed by alarm id, not by report member name.
  EXPECT_EQ(dev.bao_settings_.count("0413001001"), 1u);
  EXPECT_EQ(host_settings_calls(), 1u);
}

// unicom/kaldrix.ini is the same per-model file in INI, to put in ini/ in place of the YAML.
TEST_F(Examples, UnicomIniCarriesTheSameTablesAsTheYaml) {
  // A second device holds the YAML's tables, so that `dev` can load the INI and the two be
  // compared.
  KALDRIX yaml_device;
  yaml_device.Init(nullptr, 12, Json::Value());
  const Json::Value config = ParseJson(R"({"appSetting": {"b_mode": 1}})");
  fs::create_directories(dir.path() / "ini");
  fs::copy_file(kExamples / "unicom" / "ini" / "kaldrix.yaml", dir.path() / "ini" / "kaldrix.yaml");
  ASSERT_FALSE(CaptureRun([&] { yaml_device.InitSetting(config); }).error);

  // Both loads use the same ini/, so the YAML must be gone before the second; were it read again,
  // the tables would match without the INI being tested.
  dir.remove("ini/kaldrix.yaml");
  fs::copy_file(kExamples / "unicom" / "kaldrix.ini", dir.path() / "ini" / "kaldrix.ini");
  const Captured run = init_with("unicom");
  ASSERT_FALSE(run.error);
  EXPECT_TRUE(TakesFile(run, "./ini/kaldrix.ini"));
  EXPECT_EQ(dev.ai_map_, yaml_device.ai_map_);
  EXPECT_EQ(dev.alarm_map_, yaml_device.alarm_map_);
}

TEST_F(Examples, Mobile) {
  const Captured run = load("mobile");
  ASSERT_FALSE(run.error);
  EXPECT_TRUE(TakesFile(run, "./ini/kaldrix.ini"));
  EXPECT_EQ(dev.b_mode_, 3);
  EXPECT_EQ(dev.alarm_map_.size(), 5u);
  std::set<std::string> comparisons;
  for (const auto& [key, value] : dev.alarm_map_) {
    // A key may carry a suffix after '_', and only the part before it must be a report name.
    // Without '_', find() gives npos and the whole key is checked.
    EXPECT_EQ(names_.count(key.substr(0, key.find('_'))), 1u) << key;
    const std::string id = value.substr(0, value.find(','));
    // A value reads "id,comparison". With no comma, npos + 1 is 0 and the whole value lands in the
    // set, which then fails the comparison below.
    comparisons.insert(value.substr(value.find(',') + 1));
    EXPECT_TRUE(IsAlarmId(id)) << key;
    // For an id 0416001001 the text is "0416001001;0416001;001;". operator[] yields an empty
    // string for an unknown id, so a missing entry fails here instead of throwing.
    EXPECT_EQ(dev.alarm_desc_map_[id], id + ";" + id.substr(0, 7) + ";001;") << key;
    EXPECT_FALSE(dev.signal_name_map_[id].empty()) << key;
    EXPECT_GT(dev.threshold_level_[id], 0) << key << ": the host has a level for it";
  }
  // Five entries cover exactly these four comparisons, so dropping the last example of one fails
  // the test.
  EXPECT_EQ(comparisons, (std::set<std::string>{"upper", "lower", "equal", "notequal"}));
  EXPECT_EQ(std::count_if(run.lines.begin(), run.lines.end(),
                          [](const std::string& l) { return l.find("is missing") != l.npos; }),
            0);
}

TEST_F(Examples, Mode5) {
  const Captured run = load("mode5");
  ASSERT_FALSE(run.error);
  EXPECT_TRUE(TakesFile(run, "./ini/kaldrix.yaml"));
  EXPECT_EQ(dev.b_mode_, 5);
  // This convention fills the four threshold maps instead of these two.
  EXPECT_TRUE(dev.ai_map_.empty());
  EXPECT_TRUE(dev.alarm_map_.empty());
  EXPECT_EQ(dev.up_threshold_map_.at("A路进线-电压"),
            (SignalThreshold{"0416001001", 56.0f, 54.5f, false, 2}));
  // In the upper entry the second number lies below the first (56.0, 54.5), in this lower one
  // above it (43.2, 44.0).
  EXPECT_EQ(dev.low2_threshold_map_.at("B路进线-电压"),
            (SignalThreshold{"0416002004", 43.2f, 44.0f, false, 1}));
  EXPECT_EQ(dev.up_threshold_map_.at("环境温度"),
            (SignalThreshold{"0418001001", 40, 38, false, 3}));
  // The sizes catch an entry that is lost or put into the wrong one of the four maps.
  EXPECT_EQ(dev.up_threshold_map_.size(), 3u);
  EXPECT_EQ(dev.up2_threshold_map_.size(), 3u);
  EXPECT_EQ(dev.low_threshold_map_.size(), 3u);
  EXPECT_EQ(dev.low2_threshold_map_.size(), 2u);
  // Keys have no suffix to strip here, unlike the mobile ones, so each must be a report name as it
  // stands.
  for (const auto* map : {&dev.up_threshold_map_, &dev.up2_threshold_map_, &dev.low_threshold_map_,
                          &dev.low2_threshold_map_})
    for (const auto& entry : *map) EXPECT_EQ(names_.count(entry.first), 1u) << entry.first;
}

}  // namespace
}  // namespace kaldrix_test
