// The threshold walk of the round completion in each operator convention, run against a report
// that the test supplies.
#include "device_fixture.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <thread>

namespace kaldrix_test {
namespace {

// The driver with its report build replaced by the test's report, and no alarm evaluation, so
// that the walk sees exactly `report` and its host calls are the only ones after Reset().
class ReportStub : public KALDRIX {
 public:
  void GenJsonData() override {
    ++builds;
    // The real build takes data_mutex_ itself: it must be entered without the lock held.
    std::thread([this] {
      if (data_mutex_.try_lock())
        data_mutex_.unlock();
      else
        built_while_locked = true;
    }).join();
    if (built_while_locked) {  // the caller holds it; fail the test rather than deadlock
      json_data_ = report;
      return;
    }
    std::lock_guard<std::mutex> lock(data_mutex_);
    json_data_ = report;
  }
  void RunCheckThreshold() override {}

  Json::Value report;
  int builds = 0;
  bool built_while_locked = false;
};

class Walks : public ::testing::Test {
 protected:
  void SetUp() override {
    TestClock::set(kSomeRoundTime);
    dev.Init(nullptr, 7, Json::Value());
  }
  void TearDown() override { TestClock::release(); }

  // Completes a round and returns what it wrote to standard output.
  std::string complete_round() {
    smdhost::clear_journal(dev);
    testing::internal::CaptureStdout();
    try {
      dev.RoundDone();
    } catch (...) {
      testing::internal::GetCapturedStdout();
      throw;
    }
    return testing::internal::GetCapturedStdout();
  }
  // The host calls of the walk: those between Reset() and the batch check.
  std::vector<std::string> walk_calls() const {
    auto j = smdhost::journal_lines(dev);
    auto from = std::find(j.begin(), j.end(), "Reset()");
    auto to = std::find_if(from, j.end(), [](const std::string& s) {
      return s.rfind("DoBatchCheckThreshold(", 0) == 0;
    });
    if (from == j.end() || to == j.end()) return {"<round incomplete>"};
    return std::vector<std::string>(from + 1, to);
  }
  // A device of its own for one case of a table, its journal empty.
  static std::unique_ptr<ReportStub> fresh_device(int mode) {
    auto d = std::make_unique<ReportStub>();
    d->Init(nullptr, 7, Json::Value());
    d->b_mode_ = mode;
    smdhost::clear_journal(*d);
    return d;
  }
  static bool mutex_free(ReportStub& d) {
    if (!d.data_mutex_.try_lock()) return false;
    d.data_mutex_.unlock();
    return true;
  }
  // A mobile configuration naming one threshold id's signal and network alarm id.
  static Json::Value mobile_config(const char* id, const char* signal, const char* nm_alarm) {
    Json::Value config;
    config["appSetting"]["b_mode"] = 3;
    config["thresholdSetting"][id]["SignalName"] = signal;
    config["thresholdSetting"][id]["NMAlarmID"] = nm_alarm;
    return config;
  }
  // InitSetting, its lines swallowed.
  void configure(const Json::Value& config) {
    testing::internal::CaptureStdout();
    dev.InitSetting(config);
    testing::internal::GetCapturedStdout();
  }
  // An AO setting that reports every value (its period is long over).
  static SMDVDevice::BAOSetting always_reports() {
    SMDVDevice::BAOSetting s;
    s.period_enable = true;
    return s;
  }

  ReportStub dev;
  smdhost::ScriptedLink link;
};

using Calls = std::vector<std::string>;

TEST_F(Walks, ConventionsThatWalkBuildTheReportFirstAndReleaseTheLock) {
  for (int mode : {1, 3, 5}) {
    auto dp = fresh_device(mode);
    ReportStub& d = *dp;
    testing::internal::CaptureStdout();
    d.RoundDone();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "rvSize is 0\n") << mode;
    EXPECT_EQ(d.builds, 1) << mode;
    EXPECT_FALSE(d.built_while_locked) << mode;
    EXPECT_TRUE(mutex_free(d)) << mode;
  }
}

TEST_F(Walks, TelecomAndUnknownConventionsNeitherBuildNorWalk) {
  dev.ai_map_["电压"] = {"123456789", "电压"};
  dev.alarm_map_["电压_1"] = "0406001,upper";
  dev.threshold_level_["0406001"] = 2;
  dev.up_threshold_map_["电压"] = kaldrix::SignalThreshold{"9001", 1, 0, false, 1};
  dev.bao_settings_["123656781"] = always_reports();
  dev.report["电压"] = 220.5;
  for (int mode : {2, 0, 4, 6, -1}) {
    dev.b_mode_ = mode;
    dev.rule_values_.resize(2);
    EXPECT_EQ(complete_round(), "rvSize is 2\n") << mode;
    EXPECT_EQ(dev.builds, 0) << mode;
    EXPECT_TRUE(dev.json_data_.isNull()) << mode;
    EXPECT_EQ(smdhost::journal_lines(dev),
              (Calls{"SendSP(5156, 2585, false)", "Reset()", "DoBatchCheckThreshold(2)",
                     "SaveDeviceHistory(2585)"}))
        << mode;
    EXPECT_TRUE(dev.rule_values_.empty()) << mode;
  }
}

// --- "unicom" (mode 1) -------------------------------------------------------------------------

TEST_F(Walks, UnicomHandsTheRewrittenIdToBothChecks) {
  // Ids shorter than nine characters keep the positions they have.
  const struct {
    const char* id;
    const char* id6;
  } cases[] = {
      {"123456789", "123656781"}, {"1234567890", "1236567810"}, {"12345678", "12365678"},
      {"1234", "1236"},           {"123", "123"},               {"", ""},
  };
  dev.b_mode_ = 1;
  Calls expected;
  int n = 0;
  for (const auto& c : cases) {
    const std::string key = "信号" + std::to_string(n);
    const std::string signal = "名称" + std::to_string(n);
    dev.ai_map_[key] = {c.id, signal};
    dev.report[key] = 200.5 + n;
    dev.bao_settings_[c.id6] = always_reports();
    const std::string v = std::to_string(200 + n) + ".5";
    expected.push_back("CheckThreshold(\"" + std::string(c.id6) + "\", \"" + signal + "\", " + v +
                       ", 1)");
    expected.push_back("CheckAOReport(\"" + std::string(c.id) + "\", " + v + ")");
    ++n;
  }
  complete_round();
  EXPECT_EQ(walk_calls(), expected);
  // The configured id now carries its own AO setting, updated by the report.
  EXPECT_EQ(dev.bao_settings_.at("123456789").last_value, 200.5f);
  EXPECT_EQ(dev.bao_settings_.at("123656781").last_value, 0.0f);
}

TEST_F(Walks, UnicomSkipsMissingAndNonNumericValues) {
  dev.b_mode_ = 1;
  dev.ai_map_ = {{"缺失", {"111111111", "缺失"}},   {"状态", {"222222222", "状态"}},
                 {"开关", {"333333333", "开关"}},   {"列表", {"444444444", "列表"}},
                 {"整数", {"555555555", "整数"}},   {"无符号", {"666666666", "无符号"}}};
  dev.report["状态"] = "正常";
  dev.report["开关"] = true;
  dev.report["列表"] = Json::Value(Json::arrayValue);
  dev.report["列表"].append(1);
  dev.report["整数"] = -5;
  dev.report["无符号"] = Json::UInt(7);
  EXPECT_NO_THROW(complete_round());
  EXPECT_EQ(walk_calls(), (Calls{"CheckThreshold(\"555655551\", \"整数\", -5, 1)",
                                 "CheckThreshold(\"666666661\", \"无符号\", 7, 1)"}));
  // The look-up leaves the missing name in the report, as null.
  ASSERT_TRUE(dev.json_data_.isMember("缺失"));
  EXPECT_TRUE(dev.json_data_["缺失"].isNull());
}

// --- "mobile" (mode 3) -------------------------------------------------------------------------

TEST_F(Walks, MobileComparesTheReportValueWithTheLibrarysOrdering) {
  const std::string desc = "N1;0406001;1;";
  // The value text is the library's stream form: strings quoted and \u-escaped, null as null.
  const std::string alarm = "\"\\u544a\\u8b66\"";  // "告警"
  const struct {
    const char* what;
    std::string key;
    std::string value;  // ALARM value: alarm id, comma, comparison
    Json::Value reported;
    int level;
    float limit;
    std::string line;    // after "dataName:"
    std::string call;    // CheckThresholdBool arguments after the level; empty: no call
  } cases[] = {
      {"upper above", "电压_1", "0406001,upper", 60.25, 2, 56.5f,
       "电压 alarmId:0406001 alarmComp:upper level:2 realvalue:60.25 vs 56.5",
       "\"" + desc + "60.25\", true"},
      {"upper below", "电压_1", "0406001,upper", 50.5, 2, 56.5f,
       "电压 alarmId:0406001 alarmComp:upper level:2 realvalue:50.5 vs 56.5",
       "\"" + desc + "50.5\", false"},
      {"lower below", "电压_1", "0406001,lower", 50.5, 3, 56.5f,
       "电压 alarmId:0406001 alarmComp:lower level:3 realvalue:50.5 vs 56.5",
       "\"" + desc + "50.5\", true"},
      // Exactly at the limit is neither above nor below it.
      {"upper at the limit", "电压_1", "0406001,upper", 56.5, 2, 56.5f,
       "电压 alarmId:0406001 alarmComp:upper level:2 realvalue:56.5 vs 56.5",
       "\"" + desc + "56.5\", false"},
      {"lower at the limit", "电压_1", "0406001,lower", 56.5, 3, 56.5f,
       "电压 alarmId:0406001 alarmComp:lower level:3 realvalue:56.5 vs 56.5",
       "\"" + desc + "56.5\", false"},
      {"equal", "电压_1", "0406001,equal", 56.5, 1, 56.5f,
       "电压 alarmId:0406001 alarmComp:equal level:1 realvalue:56.5 vs 56.5",
       "\"" + desc + "56.5\", true"},
      {"upper on a status word", "电压_1", "0406001,upper", "告警", 2, 56.5f,
       "电压 alarmId:0406001 alarmComp:upper level:2 realvalue:" + alarm + " vs 56.5",
       "\"" + desc + alarm + "\", true"},
      {"lower on a status word", "电压_1", "0406001,lower", "告警", 2, 56.5f,
       "电压 alarmId:0406001 alarmComp:lower level:2 realvalue:" + alarm + " vs 56.5",
       "\"" + desc + alarm + "\", false"},
      {"equal on a status word", "电压_1", "0406001,equal", "告警", 2, 56.5f,
       "电压 alarmId:0406001 alarmComp:equal level:2 realvalue:" + alarm + " vs 56.5",
       "\"" + desc + alarm + "\", false"},
      {"notequal on a status word", "电压_1", "0406001,notequal", "告警", 2, 56.5f,
       "电压 alarmId:0406001 alarmComp:notequal level:2 realvalue:" + alarm + " vs 56.5",
       "\"" + desc + alarm + "\", true"},
      // An integer sorts below every real, whatever the numbers.
      {"upper on an integer", "电压_1", "0406001,upper", 60, 2, 56.5f,
       "电压 alarmId:0406001 alarmComp:upper level:2 realvalue:60 vs 56.5",
       "\"" + desc + "60\", false"},
      {"lower on a missing value", "电压_1", "0406001,lower", Json::Value(), 2, 56.5f,
       "电压 alarmId:0406001 alarmComp:lower level:2 realvalue:null vs 56.5",
       "\"" + desc + "null\", true"},
      {"key without underscore", "电压", "0406001,upper", 60.25, 2, 1234567.f,
       "电压 alarmId:0406001 alarmComp:upper level:2 realvalue:60.25 vs 1.23457e+06",
       "\"" + desc + "60.25\", false"},
      {"level 0", "电压_1", "0406001,upper", 60.25, 0, 56.5f,
       "电压 alarmId:0406001 alarmComp:upper level:0 realvalue:60.25 vs 56.5", ""},
      {"unknown comparison", "电压_1", "0406001,above", 60.25, 2, 56.5f,
       "电压 alarmId:0406001 alarmComp:above level:2 realvalue:60.25 vs 56.5", ""},
      {"value without comma", "电压_1", "0406001", 60.25, 2, 56.5f,
       "电压 alarmId:0406001 alarmComp:0406001 level:2 realvalue:60.25 vs 56.5", ""},
  };
  for (const auto& c : cases) {
    auto dp = fresh_device(3);
    ReportStub& d = *dp;
    d.alarm_map_[c.key] = c.value;
    d.alarm_desc_map_["0406001"] = desc;
    d.signal_name_map_["0406001"] = "A路电压";
    d.threshold_level_["0406001"] = c.level;
    d.threshold_value_["0406001"] = c.limit;
    if (!c.reported.isNull()) d.report["电压"] = c.reported;
    testing::internal::CaptureStdout();
    d.RoundDone();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "dataName:" + c.line + "\nrvSize is 0\n")
        << c.what;
    Calls expected;
    if (!c.call.empty())
      expected.push_back("CheckThresholdBool(" + std::to_string(c.level) +
                         ", \"0406001\", \"0406001\", \"A路电压\", " + c.call + ", 1)");
    EXPECT_EQ(smdhost::journal_lines(d).size(), 4 + expected.size()) << c.what;
    Calls got;
    for (const auto& line : smdhost::journal_lines(d))
      if (line.rfind("CheckThresholdBool(", 0) == 0) got.push_back(line);
    EXPECT_EQ(got, expected) << c.what;
  }
}

TEST_F(Walks, MobileLookupsAddEntriesForWhatTheyLack) {
  dev.b_mode_ = 3;
  dev.alarm_map_["温度_高"] = "0418001,upper";
  complete_round();
  EXPECT_EQ(dev.threshold_level_.count("0418001"), 1u);
  EXPECT_EQ(dev.threshold_value_.count("0418001"), 1u);
  ASSERT_TRUE(dev.json_data_.isMember("温度"));
  EXPECT_TRUE(dev.json_data_["温度"].isNull());
  // Level 0: the entry stops before the description and name look-ups.
  EXPECT_TRUE(dev.alarm_desc_map_.empty());
  EXPECT_TRUE(dev.signal_name_map_.empty());

  dev.threshold_level_["0418001"] = 1;
  complete_round();
  EXPECT_EQ(dev.alarm_desc_map_.count("0418001"), 1u);
  EXPECT_EQ(dev.signal_name_map_.count("0418001"), 1u);
  EXPECT_EQ(walk_calls(), Calls{"CheckThresholdBool(1, \"0418001\", \"0418001\", \"\", \"null\", "
                                "false, 1)"});
}

// The host's tables are read beside the entries' ids in order where they are small, and by id
// where they are large; either way each entry sees its own id's level and limit, and an id the
// host lacks is added with zero, as the tables' subscript adds it.
TEST_F(Walks, MobileReadsTheHostsTablesForEveryEntry) {
  for (const int extra : {0, 200}) {
    auto dp = fresh_device(3);
    ReportStub& d = *dp;
    // Keys in another order than their ids; one id twice; one id the host lacks.
    d.alarm_map_ = {{"a_1", "id3,upper"}, {"b_1", "id1,upper"}, {"c_1", "id2,lower"},
                    {"d_1", "id1,lower"}, {"e_1", "id0,upper"}};
    d.threshold_level_ = {{"id05", 9}, {"id1", 1}, {"id15", 9}, {"id2", 2}, {"id3", 3}, {"id4", 9}};
    d.threshold_value_ = {{"id05", 9}, {"id1", 10}, {"id15", 9}, {"id2", 20}, {"id3", 30}};
    for (int i = 0; i < extra; ++i) {
      d.threshold_level_["x" + std::to_string(i)] = 9;
      d.threshold_value_["x" + std::to_string(i)] = 9;
    }
    for (const char* name : {"a", "b", "c", "d", "e"}) d.report[name] = 15.5;
    testing::internal::CaptureStdout();
    d.RoundDone();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "dataName:a alarmId:id3 alarmComp:upper level:3 realvalue:15.5 vs 30\n"
              "dataName:b alarmId:id1 alarmComp:upper level:1 realvalue:15.5 vs 10\n"
              "dataName:c alarmId:id2 alarmComp:lower level:2 realvalue:15.5 vs 20\n"
              "dataName:d alarmId:id1 alarmComp:lower level:1 realvalue:15.5 vs 10\n"
              "dataName:e alarmId:id0 alarmComp:upper level:0 realvalue:15.5 vs 0\n"
              "rvSize is 0\n")
        << extra;
    EXPECT_EQ(d.threshold_level_.size(), 7u + extra) << extra;
    EXPECT_EQ(d.threshold_level_.at("id0"), 0) << extra;
    EXPECT_EQ(d.threshold_value_.size(), 6u + extra) << extra;
    EXPECT_EQ(d.threshold_value_.at("id0"), 0.0f) << extra;
  }
}

// What the walk takes from its tables is taken again when they change: the host's levels and
// limits every round, the driver's tables after every InitSetting, even where it changes no size.
TEST_F(Walks, MobileFollowsChangesBetweenRounds) {
  dev.b_mode_ = 3;
  dev.alarm_map_["电压_1"] = "0406001,upper";
  dev.threshold_level_["0406001"] = 2;
  dev.threshold_value_["0406001"] = 56.5f;
  dev.report["电压"] = 60.25;
  configure(mobile_config("0406001", "A路电压", "N1"));
  const auto line = [](const char* level, const char* limit) {
    return "dataName:电压 alarmId:0406001 alarmComp:upper level:" + std::string(level) +
           " realvalue:60.25 vs " + limit + "\nrvSize is 0\n";
  };
  EXPECT_EQ(complete_round(), line("2", "56.5"));
  EXPECT_EQ(walk_calls(), Calls{"CheckThresholdBool(2, \"0406001\", \"0406001\", \"A路电压\", "
                                "\"N1;;;60.25\", true, 1)"});

  const struct {
    int level;
    float limit;
    std::string out;
  } host_changes[] = {{2, 70.0f, line("2", "70")}, {2, -0.0f, line("2", "-0")},
                      {-1, 0.0f, line("-1", "0")}, {0, 1234567.0f, line("0", "1.23457e+06")}};
  for (const auto& c : host_changes) {
    dev.threshold_level_["0406001"] = c.level;
    dev.threshold_value_["0406001"] = c.limit;
    EXPECT_EQ(complete_round(), c.out) << c.limit;
  }

  dev.threshold_level_["0406001"] = 1;
  dev.threshold_value_["0406001"] = 100.0f;
  dev.alarm_map_["电压_1"] = "0406001,lower";  // the same sizes everywhere
  configure(mobile_config("0406001", "B路电压", "N2"));
  EXPECT_EQ(complete_round(), "dataName:电压 alarmId:0406001 alarmComp:lower level:1 "
                              "realvalue:60.25 vs 100\nrvSize is 0\n");
  EXPECT_EQ(walk_calls(), Calls{"CheckThresholdBool(1, \"0406001\", \"0406001\", \"B路电压\", "
                                "\"N2;;;60.25\", true, 1)"});
}

// A host that, from inside the walk's own threshold calls, configures the device anew and empties
// its threshold tables: the walk finishes the round with what it read before its first host call
// (and touches nothing freed: the sanitizer builds run this too), and the next round uses the new
// configuration and the emptied tables.
TEST_F(Walks, MobileSurvivesAHostChangingEveryTableMidWalk) {
  dev.b_mode_ = 3;
  for (const char* key : {"a_1", "b_1", "c_1"}) dev.alarm_map_[key] = "S1,upper";
  dev.threshold_level_["S1"] = 2;
  dev.threshold_value_["S1"] = 10.0f;
  for (const char* name : {"a", "b", "c"}) dev.report[name] = 15.5;
  configure(mobile_config("S1", "旧", "old"));

  int calls = 0;
  smdhost::record(dev).call_back = [&](const std::string& service) {
    if (service != "CheckThresholdBool" || ++calls != 1) return;
    dev.alarm_map_["d_1"] = "S2,lower";  // an entry the reconfiguration keeps
    dev.InitSetting(mobile_config("S1", "新", "new"));
    dev.threshold_level_.clear();
    dev.threshold_value_.clear();
  };
  // Its own lines and host calls only: the InitSetting inside logs and calls the host too.
  const auto walk_lines = [](const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("dataName:", 0) == 0) lines.push_back(line);
    return lines;
  };
  const auto threshold_calls = [this] {
    Calls got;
    for (const auto& call : walk_calls())
      if (call.rfind("CheckThresholdBool(", 0) == 0) got.push_back(call);
    return got;
  };
  std::string out = complete_round();
  const std::string old_call =
      "CheckThresholdBool(2, \"S1\", \"S1\", \"旧\", \"old;;;15.5\", true, 1)";
  EXPECT_EQ(threshold_calls(), (Calls{old_call, old_call, old_call}));
  EXPECT_EQ(walk_lines(out),
            (std::vector<std::string>{
                "dataName:a alarmId:S1 alarmComp:upper level:2 realvalue:15.5 vs 10",
                "dataName:b alarmId:S1 alarmComp:upper level:2 realvalue:15.5 vs 10",
                "dataName:c alarmId:S1 alarmComp:upper level:2 realvalue:15.5 vs 10"}));

  smdhost::record(dev).call_back = nullptr;
  dev.threshold_level_["S1"] = 1;
  dev.threshold_level_["S2"] = 1;
  out = complete_round();
  const std::string new_call =
      "CheckThresholdBool(1, \"S1\", \"S1\", \"新\", \"new;;;15.5\", true, 1)";
  EXPECT_EQ(threshold_calls(),
            (Calls{new_call, new_call, new_call,
                   "CheckThresholdBool(1, \"S2\", \"S2\", \"\", \"null\", true, 1)"}));
  EXPECT_EQ(walk_lines(out).back(),
            "dataName:d alarmId:S2 alarmComp:lower level:1 realvalue:null vs 0");
  EXPECT_EQ(dev.threshold_value_.count("S1"), 1u) << "added again, as the subscript adds it";
}

// --- mode 5 ------------------------------------------------------------------------------------

TEST_F(Walks, SignalThresholdsRunUpperMapsThenLowerMaps) {
  dev.b_mode_ = 5;
  // Names sort against the order of the maps, so the order seen is the maps' order.
  dev.up_threshold_map_["d"] = kaldrix::SignalThreshold{"1001", 50, 40, false, 1};
  dev.up2_threshold_map_["c"] = kaldrix::SignalThreshold{"1002", 60, 50, false, 2};
  dev.low_threshold_map_["b"] = kaldrix::SignalThreshold{"1003", 10, 20, false, 3};
  dev.low2_threshold_map_["a"] = kaldrix::SignalThreshold{"1004", 5, 10, false, 4};
  for (const char* name : {"a", "b", "c", "d"}) dev.report[name] = 30;
  complete_round();
  EXPECT_EQ(walk_calls(),
            (Calls{"CheckThresholdBool(1, \"d\", \"1001\", \"30\", \"\", false, 1)",
                   "CheckThresholdBool(2, \"c\", \"1002\", \"30\", \"\", false, 1)",
                   "CheckThresholdBool(3, \"b\", \"1003\", \"30\", \"\", false, 1)",
                   "CheckThresholdBool(4, \"a\", \"1004\", \"30\", \"\", false, 1)"}));
}

TEST_F(Walks, SignalThresholdsWithNoMapsCallNothing) {
  dev.b_mode_ = 5;
  dev.report["电压"] = 220.5;
  EXPECT_EQ(complete_round(), "rvSize is 0\n");
  EXPECT_EQ(walk_calls(), Calls{});
  EXPECT_EQ(dev.builds, 1);
  EXPECT_TRUE(mutex_free(dev));
}

// --- every walking convention ------------------------------------------------------------------

TEST_F(Walks, AReportThatIsNotAnObjectIsNotWalked) {
  // The host holds the report's address and may have replaced it; the walks' look-ups would
  // throw into the host's reply handling.
  Json::Value list(Json::arrayValue);
  list.append(220.5);
  for (const Json::Value& report : {list, Json::Value("电压"), Json::Value(3)}) {
    for (int mode : {1, 3, 5}) {
      auto dp = fresh_device(mode);
      ReportStub& d = *dp;
      d.ai_map_["电压"] = {"123456789", "电压"};
      d.alarm_map_["电压_1"] = "0406001,upper";
      d.threshold_level_["0406001"] = 2;
      d.up_threshold_map_["电压"] = kaldrix::SignalThreshold{"9001", 1, 0, false, 1};
      d.report = report;
      testing::internal::CaptureStdout();
      EXPECT_NO_THROW(d.RoundDone()) << mode;
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "rvSize is 0\n") << mode;
      EXPECT_EQ(d.json_data_, report) << mode;
      EXPECT_EQ(smdhost::journal_lines(d),
                (Calls{"SendSP(5156, 2585, false)", "Reset()", "DoBatchCheckThreshold(0)",
                       "SaveDeviceHistory(2585)"}))
          << mode;
    }
  }
}

TEST_F(Walks, CachedAndPolledRoundsBothWalk) {
  dev.b_mode_ = 1;
  dev.ai_map_["电压"] = {"123456789", "A路电压"};
  dev.report["电压"] = 220.5;
  const Calls walk{"CheckThreshold(\"123656781\", \"A路电压\", 220.5, 1)"};

  testing::internal::CaptureStdout();
  std::string cached(2585, '\x11');
  cached.replace(0, 4, "\x07\0\0\0", 4);  // the device's data id
  EXPECT_EQ(dev.LoadFromCache(cached), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "rvSize is 0\n");
  EXPECT_EQ(walk_calls(), walk);
  EXPECT_EQ(dev.builds, 1);

  smdhost::clear_journal(dev);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(smdhost::run_round(dev, link).completed);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(walk_calls(), walk);
  EXPECT_EQ(dev.builds, 2);
  EXPECT_FALSE(dev.built_while_locked);
}

}  // namespace
}  // namespace kaldrix_test
