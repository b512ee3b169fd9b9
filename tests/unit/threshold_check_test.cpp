// The AO report-on-change check and the signal thresholds with hysteresis.
#include "device_fixture.h"

namespace kaldrix_test {
namespace {

using Calls = std::vector<std::string>;
using BAO = SMDVDevice::BAOSetting;

class AOReport : public DeviceTest {
 protected:
  static BAO abs_band(float last, float band) {
    BAO s;
    s.abs_enable = true;
    s.abs_band = band;
    s.last_value = last;
    return s;
  }
  static BAO pct_band(float last, float band) {
    BAO s;
    s.pct_enable = true;
    s.pct_band = band;
    s.last_value = last;
    return s;
  }
  static BAO period(std::uint32_t last_time, float minutes) {
    BAO s;
    s.period_enable = true;
    s.period_min = minutes;
    s.last_time = last_time;
    s.last_value = 1;
    return s;
  }
};

TEST_F(AOReport, BandsReportOnlyStrictlyOutside) {
  const struct {
    BAO setting;
    float value;
    bool reports;
  } cases[] = {
      {abs_band(220, 1), 221, false},    {abs_band(220, 1), 221.5f, true},
      {abs_band(220, 1), 218.9f, true},  {abs_band(220, 1), 219, false},
      {pct_band(200, 10), 220, false},   {pct_band(200, 10), 220.1f, true},
      {pct_band(200, 10), 180, false},   {pct_band(200, 10), 179.9f, true},
      // Around a negative value the band is mirrored, not crossed.
      {pct_band(-200, 10), -200, false}, {pct_band(-200, 10), -180, false},
      {pct_band(-200, 10), -220, false}, {pct_band(-200, 10), -179.9f, true},
      {pct_band(-200, 10), -220.1f, true},
      {BAO{}, 1e9f, false},  // nothing enabled never reports
  };
  for (const auto& c : cases) {
    KALDRIX d;
    d.Init(nullptr, 7, Json::Value());
    smdhost::clear_journal(d);
    d.bao_settings_["0406001"] = c.setting;
    EXPECT_EQ(d.CheckAOReport("0406601", "0406001", c.value), c.reports ? 1 : 0) << c.value;
    const BAO& s = d.bao_settings_.at("0406001");
    if (c.reports) {
      EXPECT_EQ(s.last_value, c.value);
      EXPECT_EQ(s.last_time, static_cast<std::uint32_t>(kSomeRoundTime));
      EXPECT_EQ(smdhost::journal_lines(d).size(), 1u);
      EXPECT_EQ(smdhost::record(d).ao_reports.at("0406001"), c.value);
    } else {
      EXPECT_EQ(s.last_value, c.setting.last_value) << c.value;
      EXPECT_EQ(s.last_time, 0u) << c.value;
      EXPECT_TRUE(smdhost::journal_lines(d).empty()) << c.value;
    }
  }
}

TEST_F(AOReport, PeriodCountsWholeSeconds) {
  // A last report at an odd second of today's epoch: in single precision this time and the one
  // two seconds later round to different multiples of 128, and a one-minute period would fire.
  const std::uint32_t last = 1772694207;
  const struct {
    float minutes;
    std::time_t later;
    bool reports;
  } cases[] = {
      {1, 2, false}, {1, 60, false}, {1, 61, true}, {5, 300, false}, {5, 301, true},
      {0.5f, 31, true},
  };
  for (const auto& c : cases) {
    dev.bao_settings_.clear();
    dev.bao_settings_["0406001"] = period(last, c.minutes);
    TestClock::set(last + c.later);
    EXPECT_EQ(dev.CheckAOReport("x", "0406001", 1), c.reports ? 1 : 0)
        << c.minutes << " min, +" << c.later << " s";
    const BAO& s = dev.bao_settings_.at("0406001");
    EXPECT_EQ(s.last_time, c.reports ? static_cast<std::uint32_t>(last + c.later) : last);
  }
}

// A clock set back leaves the last report in the future: the period counts again from the first
// check after the step, neither firing at the step nor waiting for the clock to catch up.
TEST_F(AOReport, PeriodRestartsWhenTheClockIsSetBack) {
  const std::uint32_t last = 1772694207;
  const struct {
    std::time_t back;  // how far the clock steps back after the last report
    std::uint32_t restarted_at;
  } cases[] = {
      {1, last - 1},
      {3600, last - 3600},
      {365LL * 24 * 3600, last - 365U * 24 * 3600},
      {0, last},  // no step: the period runs from the last report
  };
  for (const auto& c : cases) {
    dev.bao_settings_.clear();
    dev.bao_settings_["0406001"] = period(last, 5);
    TestClock::set(last);
    TestClock::step(-c.back);
    smdhost::clear_journal(dev);
    EXPECT_EQ(dev.CheckAOReport("x", "0406001", 1), 0) << "back " << c.back;
    EXPECT_EQ(dev.bao_settings_.at("0406001").last_time, c.restarted_at) << "back " << c.back;
    TestClock::advance(300);
    EXPECT_EQ(dev.CheckAOReport("x", "0406001", 1), 0) << "back " << c.back;
    TestClock::advance(1);
    EXPECT_EQ(dev.CheckAOReport("x", "0406001", 1), 1) << "back " << c.back;
    EXPECT_EQ(journal(), Calls{"CheckAOReport(\"0406001\", 1)"}) << "back " << c.back;
    EXPECT_EQ(dev.bao_settings_.at("0406001").last_time, c.restarted_at + 301)
        << "back " << c.back;
  }
}

TEST_F(AOReport, FirstUseCopiesTheRewrittenIdsSetting) {
  dev.bao_settings_["0406601"] = pct_band(200, 10);
  smdhost::clear_journal(dev);
  EXPECT_EQ(dev.CheckAOReport("0406601", "0406001", 250), 1);
  EXPECT_EQ(journal(), Calls{"CheckAOReport(\"0406001\", 250)"});
  // Only the copy follows the report; from now on it is used on its own.
  EXPECT_EQ(dev.bao_settings_.at("0406001").last_value, 250);
  EXPECT_EQ(dev.bao_settings_.at("0406601").last_value, 200);
  dev.bao_settings_["0406601"].pct_enable = false;
  EXPECT_EQ(dev.CheckAOReport("0406601", "0406001", 300), 1);
  EXPECT_EQ(dev.bao_settings_.at("0406001").last_value, 300);

  // No setting under either id: nothing happens and nothing is added.
  EXPECT_EQ(dev.CheckAOReport("0999601", "0999001", 1e9f), 0);
  EXPECT_EQ(dev.bao_settings_.size(), 2u);
}

class SignalThresholds : public DeviceTest {
 protected:
  // Runs one round's check of `map` with the report value `v` for "电压" and returns the one
  // host call it made.
  std::string check(kaldrix::SignalThresholdMap& map, bool upper, const Json::Value& v) {
    smdhost::clear_journal(dev);
    dev.json_data_["电压"] = v;
    dev.CheckSignalThresholdMap(map, upper);
    auto j = journal();
    return j.size() == 1 ? j[0] : "<" + std::to_string(j.size()) + " calls>";
  }
};

TEST_F(SignalThresholds, UpperAlarmHasHysteresis) {
  kaldrix::SignalThresholdMap map{{"电压", {"0406001001", 56, 54.5f, false, 2}}};
  const struct {
    double value;
    const char* call;
  } rounds[] = {
      {55, "CheckThresholdBool(2, \"电压\", \"0406001001\", \"55\", \"\", false, 1)"},
      {56, "CheckThresholdBool(2, \"电压\", \"0406001001\", \"56\", \"当前值56高于阈值:56\", true, 1)"},
      {55, "CheckThresholdBool(2, \"电压\", \"0406001001\", \"55\", \"当前值55高于阈值:56\", true, 1)"},
      {54.5, "CheckThresholdBool(2, \"电压\", \"0406001001\", \"54.5\", \"\", false, 1)"},
      {57, "CheckThresholdBool(2, \"电压\", \"0406001001\", \"57\", \"当前值57高于阈值:56\", true, 1)"},
  };
  for (const auto& r : rounds) EXPECT_EQ(check(map, true, r.value), r.call) << r.value;
  EXPECT_TRUE(std::get<kaldrix::kActive>(map.at("电压")));
}

TEST_F(SignalThresholds, LowerAlarmHasHysteresis) {
  kaldrix::SignalThresholdMap map{{"电压", {"0406001003", 10, 12, false, 3}}};
  const struct {
    double value;
    const char* call;
  } rounds[] = {
      {11, "CheckThresholdBool(3, \"电压\", \"0406001003\", \"11\", \"\", false, 1)"},
      {10, "CheckThresholdBool(3, \"电压\", \"0406001003\", \"10\", \"当前值10低于阈值:10\", true, 1)"},
      {11.5, "CheckThresholdBool(3, \"电压\", \"0406001003\", \"11.5\", \"当前值11.5低于阈值:10\", "
             "true, 1)"},
      {12, "CheckThresholdBool(3, \"电压\", \"0406001003\", \"12\", \"\", false, 1)"},
  };
  for (const auto& r : rounds) EXPECT_EQ(check(map, false, r.value), r.call) << r.value;
}

TEST_F(SignalThresholds, FloatTextHasNineSignificantDigits) {
  kaldrix::SignalThresholdMap map{{"电压", {"1", 0.1f, 0, false, 1}}};
  EXPECT_EQ(check(map, true, 0.1),
            "CheckThresholdBool(1, \"电压\", \"1\", \"0.100000001\", "
            "\"当前值0.100000001高于阈值:0.100000001\", true, 1)");
  EXPECT_EQ(check(map, true, Json::UInt64(12345678901u)),
            "CheckThresholdBool(1, \"电压\", \"1\", \"1.23456788e+10\", "
            "\"当前值1.23456788e+10高于阈值:0.100000001\", true, 1)");
  EXPECT_EQ(check(map, true, -3), "CheckThresholdBool(1, \"电压\", \"1\", \"-3\", \"\", false, 1)");
}

TEST_F(SignalThresholds, NonNumericOrMissingValuesAreSkipped) {
  kaldrix::SignalThresholdMap map{{"电压", {"1", 5, 1, true, 1}}, {"缺失", {"2", 5, 1, true, 1}}};
  for (const Json::Value& v : {Json::Value("告警"), Json::Value(true), Json::Value(),
                               Json::Value(Json::objectValue)}) {
    EXPECT_EQ(check(map, true, v), "<0 calls>") << v;
    EXPECT_TRUE(std::get<kaldrix::kActive>(map.at("电压")));
  }
  // The check reads the report without adding to it.
  EXPECT_FALSE(dev.json_data_.isMember("缺失"));

  // A report that is not an object has no members to check.
  for (const Json::Value& report : {Json::Value(Json::arrayValue), Json::Value(7)}) {
    dev.json_data_ = report;
    EXPECT_NO_THROW(dev.CheckSignalThresholdMap(map, true));
    EXPECT_TRUE(journal().empty());
    EXPECT_EQ(dev.json_data_, report);
  }
}

}  // namespace
}  // namespace kaldrix_test
