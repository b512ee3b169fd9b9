// The JSON data report: its members, values, alarm flags and update time, one build per completed
// round, and always the last completed round.
#include "device_fixture.h"

#include <json/reader.h>

#include <cstdio>
#include <iterator>
#include <set>

namespace kaldrix_test {
namespace {

// Walks the string one sequence at a time and returns false at the first stray continuation byte,
// cut-off sequence, overlong form, surrogate or code point above 0x10FFFF. An empty string passes.
bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t more = 0;
    std::uint32_t cp = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1, cp = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
      more = 2, cp = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3, cp = lead & 0x07u;
    } else {
      return false;
    }
    // i + more is the index of the sequence's last byte, so this must come before the loop that
    // reads it: two bytes E7 94 at the end of a string give 0 + 2 >= 2 and are refused.
    if (i + more >= s.size()) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits. For E7 94 B5 the lead leaves 0x7, then 0x14 makes
      // 0x1D4 and 0x35 makes 0x7535.
      cp = (cp << 6) | (c & 0x3Fu);
    }
    // Overlong three- and four-byte forms and surrogates show up only in the decoded value.
    // Two-byte overlong forms need no test here, because leads C0 and C1 were already refused.
    if ((more == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += more + 1;
  }
  return true;
}

// The reading a register pair of the image must show.
double pair_reading(const std::vector<std::uint16_t>& image, int reg, bool is_signed,
                    double divisor) {
  // The first register is the high word: registers holding 0 and 250 give 250, and 1 and 0 give
  // 65536.
  const std::uint32_t u = (std::uint32_t{image[reg]} << 16) | image[reg + 1];
  // The sign is applied to the joined 32 bits, before widening to double. 0xFFFFFFFF is -1 when
  // signed and 4294967295 when not.
  return (is_signed ? static_cast<double>(static_cast<std::int32_t>(u)) : static_cast<double>(u)) /
         divisor;
}

class Report : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    dev.b_mode_ = 2;  // rounds build nothing themselves; the report is asked for as 801/803 would
    fill_distinct(link.image);
  }
  // Completes one more round, a second after the last, and asks for the report.
  const Json::Value& report_after_round() {
    // The clock moves before the round, because the report shows the time at which the round
    // completed.
    TestClock::advance(1);
    EXPECT_TRUE(round().completed);
    dev.GenJsonData();
    // This is a reference to the device's own report, not a copy, so a result held by a test
    // changes with the next build.
    return dev.json_data_;
  }
  // Writing here changes what the unit will answer. The report shows it only after another round
  // has completed and a build has followed.
  std::vector<std::uint16_t>& image = link.image;
};

// The loops below name 96 * 7 = 672 branch members and 2 * 7 = 14 line members; the other 13 of
// the 699 include the alarm object, the state words and the update time.
TEST_F(Report, Has699UniqueValidlyEncodedMembers) {
  const Json::Value& r = report_after_round();
  ASSERT_TRUE(r.isObject());
  EXPECT_EQ(r.size(), 699u);
  const auto names = r.getMemberNames();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 699u);
  for (const auto& name : names) EXPECT_TRUE(valid_utf8(name)) << name;
  EXPECT_TRUE(r["AlertArray"].isObject());

  for (int n = 1; n <= 96; ++n) {
    // The name takes 12 bytes of UTF-8, two digits and the terminator, so 32 is ample. The digits
    // are zero-padded: branch 1 is 01.
    char branch[32];
    std::snprintf(branch, sizeof branch, "出线支路%02d", n);
    // Reading an absent name from a const report yields null, so the type check fails for a
    // missing member as well as for one of the wrong type. Whole numbers must be stored as reals
    // too.
    for (const char* quantity : {"电压", "电流", "绝缘电阻", "有功功率", "有功电能", "电流负载比"})
      EXPECT_EQ(r[std::string(branch) + quantity].type(), Json::realValue) << branch << quantity;
    EXPECT_TRUE(r[std::string(branch) + "开关告警状态"].isString()) << branch;
  }
  for (const char* line : {"A", "B"})
    for (const char* quantity : {"电压", "电流", "有功功率", "有功电能", "正极绝缘电阻",
                                 "负极绝缘电阻", "电流负载比"})
      EXPECT_EQ(r[std::string(line) + "路进线-" + quantity].type(), Json::realValue)
          << line << quantity;
  EXPECT_EQ(r.size(), 699u) << "no name above was missing";
}

TEST_F(Report, ReadingsComeFromTheirRegisters) {
  set_pair(image, 4, 250);                 // line A voltage 0 / 250
  // The same bits go into a signed and an unsigned quantity to tell the two apart: here -1 / 1000
  // = -0.001, in the positive pole below 4294967295 / 100 = 42949672.95.
  set_pair(image, 8, 0xFFFFFFFFu);         // line A active power, signed
  // This pins the word order and the divisor of energy: 65536 / 10 = 6553.6, where swapped words
  // would give 0.1.
  set_pair(image, 10, 0x00010000u);        // line A active energy 1 / 0
  set_pair(image, 12, 0xFFFFFFFFu);        // line A positive pole, unsigned
  // Elements are 36 registers apart and positions two. Branch 96 is element 31, position 2, so its
  // voltage is at 32 + 31 * 36 + 2 * 2 = 1152 and its insulation, the third quantity, 12 further
  // on.
  set_pair(image, 1164, 0xFFFFFFFFu);      // branch 96 insulation, signed
  image[0] = 65535;
  // Temperature is one register divided by ten in float and then widened, hence 25.299999237060547
  // in the table and not 25.3.
  image[4197] = 253;
  image[4198] = 650;
  const Json::Value& r = report_after_round();

  // The two values written as n * 7 + 1 were not set above: they are what the fill in SetUp left
  // in registers 1 and 3, that is 8 and 22.
  const struct {
    const char* name;
    double value;
  } exact[] = {
      {"A路进线-电压", 2.5},
      {"A路进线-有功功率", -0.001},
      {"A路进线-有功电能", 6553.6},
      {"A路进线-正极绝缘电阻", 42949672.95},
      {"出线支路96绝缘电阻", -0.01},
      {"系统硬件编码", 65535.0},
      {"系统软件版本号", 1 * 7 + 1},
      {"系统序列号2", 3 * 7 + 1},
      {"环境温度", 25.299999237060547},
      {"环境湿度", 65.0},
  };
  // No tolerance is needed: integer and divisor are exact as doubles, so one division rounds to
  // the same double as the literal. Scaling by a factor such as 0.01 could miss it by a bit.
  for (const auto& c : exact) {
    EXPECT_EQ(r[c.name].type(), Json::realValue) << c.name;
    EXPECT_EQ(r[c.name].asDouble(), c.value) << c.name;
  }

  // Branch n: element (n-1)/3, position (n-1)%3, quantities six registers apart.
  const struct {
    const char* name;
    // First register of the pair, the high word; pair_reading also takes the one after it.
    int reg;
    bool is_signed;
    double divisor;
  } placed[] = {
      {"A路进线-电流", 6, false, 100},        {"A路进线-电流负载比", 16, false, 100},
      {"B路进线-电压", 18, false, 100},       {"B路进线-有功功率", 22, true, 1000},
      {"B路进线-负极绝缘电阻", 28, false, 100}, {"出线支路01电压", 32, false, 100},
      {"出线支路01绝缘电阻", 44, true, 100},  {"出线支路03电流负载比", 66, false, 100},
      {"出线支路05电压", 70, false, 100},     {"出线支路05电流", 76, false, 100},
      {"出线支路05有功功率", 88, true, 1000}, {"出线支路05有功电能", 94, false, 10},
      {"出线支路96电压", 1152, false, 100},   {"出线支路96电流负载比", 1182, false, 100},
  };
  // None of these pairs was overwritten above, so they hold the values from SetUp.
  for (const auto& c : placed)
    EXPECT_EQ(r[c.name].asDouble(), pair_reading(image, c.reg, c.is_signed, c.divisor)) << c.name;
}

// The words map as 0, 1 and 2 to normal, alarm and not enabled, and other values to invalid, tried
// with 3, 7 and 65535. Branch n has its word at 4100 + n.
TEST_F(Report, StateWordsAndAlarmFlags) {
  image[4097] = 0;      // line A switch
  image[4098] = 1;      // line A surge protector
  image[4099] = 2;      // line B switch
  image[4100] = 7;      // line B surge protector
  image[4101] = 3;      // branch 1
  image[4107] = 1;      // branch 7
  image[4124] = 0;      // branch 24, end of the first pass
  image[4125] = 2;      // branch 25, start of the second
  image[4196] = 65535;  // branch 96
  const Json::Value& r = report_after_round();
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"A路进线开关告警状态", "正常"},       {"A路进线防雷器告警状态", "告警"},
      {"B路进线开关告警状态", "未启用"},     {"B路进线防雷器告警状态", "无效值"},
      {"出线支路01开关告警状态", "无效值"},  {"出线支路07开关告警状态", "告警"},
      {"出线支路24开关告警状态", "正常"},    {"出线支路25开关告警状态", "未启用"},
      {"出线支路96开关告警状态", "无效值"},
  };
  for (const auto& c : cases) EXPECT_EQ(r[c.name], c.text) << c.name;
  // The total alarm's flag is listed whether raised or not. Branch 7 is in alarm too but adds no
  // name. Member names come back sorted by bytes, so the one starting with A is first.
  EXPECT_EQ(r["AlertArray"].getMemberNames(),
            (std::vector<std::string>{"A路进线防雷器告警状态", "系统总告警状态"}))
      << "only line words of 1 are flagged, never branch switches";
}

// The total alarm word differs from the line words: a 2 there reads as normal, whereas a line
// switch of 2 reads as not enabled.
TEST_F(Report, LineAlarmFlagsStickWhileTheTotalAlarmFollowsEachRound) {
  const struct {
    std::uint16_t sys_alarm, line_a_switch;
    const char* total_text;
    bool total_flag;
    const char* switch_text;
  } rounds[] = {
      {0, 0, "正常", false, "正常"},
      {1, 1, "告警", true, "告警"},
      {2, 0, "正常", false, "正常"},
      {0, 2, "正常", false, "未启用"},
  };
  for (std::size_t i = 0; i < std::size(rounds); ++i) {
    const auto& c = rounds[i];
    image[4096] = c.sys_alarm;
    image[4097] = c.line_a_switch;
    const Json::Value& r = report_after_round();
    const Json::Value& alerts = r["AlertArray"];
    EXPECT_EQ(r["系统总告警状态"], c.total_text) << i;
    EXPECT_EQ(r["A路进线开关告警状态"], c.switch_text) << i;
    // The type is checked first because asBool turns null into false, so a missing flag would pass
    // as a cleared one.
    ASSERT_TRUE(alerts["系统总告警状态"].isBool()) << i;
    EXPECT_EQ(alerts["系统总告警状态"].asBool(), c.total_flag) << i;
    // The line flag does not exist until its word is first 1, in round 1. It then stays 1 while
    // the switch text goes on to 0 and 2.
    if (i == 0) {
      EXPECT_FALSE(alerts.isMember("A路进线开关告警状态"));
    } else {
      // Unlike the total alarm's bool, a line flag is the integer 1.
      EXPECT_TRUE(alerts["A路进线开关告警状态"].isInt()) << i;
      EXPECT_EQ(alerts["A路进线开关告警状态"], 1) << i;
    }
    EXPECT_EQ(r.size(), 699u);
  }
}

TEST_F(Report, UpdateTimeHasNoLeadingZeros) {
  const struct {
    std::time_t when;
    const char* text;
  } cases[] = {
      {kSomeRoundTime, "2026-3-5 7:4:9"},
      {1767225545, "2025-12-31 23:59:5"},
  };
  for (const auto& c : cases) {
    TestClock::set(c.when);
    ASSERT_TRUE(round().completed);
    dev.GenJsonData();
    EXPECT_EQ(dev.json_data_["更新时间"], c.text);
  }
}

TEST_F(Report, BuildsOncePerCompletedRound) {
  dev.GenJsonData();
  EXPECT_TRUE(dev.json_data_.isNull()) << "nothing before the first round";
  // Exchanges are counted over the link's life, so this stops the first round at its 20th exchange
  // and later rounds run past it.
  link.fail_at[20] = "timeout";
  EXPECT_FALSE(round().completed);
  dev.GenJsonData();
  EXPECT_TRUE(dev.json_data_.isNull()) << "nor after a round that stopped part-way";

  report_after_round();
  // The marker shows whether a build ran: asking again without a new round must leave it, although
  // the unit's register has changed. The next completed round replaces it with 300 / 10 = 30.
  dev.json_data_["环境温度"] = "kept";
  image[4197] = 300;
  dev.GenJsonData();
  EXPECT_EQ(dev.json_data_["环境温度"], "kept") << "asked again in the same round";

  report_after_round();
  EXPECT_EQ(dev.json_data_["环境温度"].asDouble(), 30.0);
}

// Rounds and restores as a host makes them: a restore right before a round, rounds within one
// second of each other. Each shows in the report, and in the walk, as soon as it completes.
TEST_F(Report, ShowsEveryCompletedRoundWhateverTheClockSays) {
  KALDRIX_Data_t cached{};
  cached.data_id = 7;
  cached.sys_info.hw_code = 1;
  const std::string restored(reinterpret_cast<const char*>(&cached), sizeof cached);
  // Modes 1, 3 and 5 build during round completion, mode 2 when the request comes; both paths must
  // notice the new record.
  for (int mode : {1, 2, 3, 5}) {
    SCOPED_TRACE(mode);
    KALDRIX d;  // the clock stays where it is for the whole case
    d.Init(nullptr, 7, Json::Value());
    d.b_mode_ = mode;
    smdhost::ScriptedLink unit;
    std::vector<char> out(1 << 20);
    // Failure gives -1, which cannot be mistaken for the codes 1, 2 and 3 used here.
    auto reported_hw_code = [&] {
      int len = 0;
      testing::internal::CaptureStdout();
      const int result = d.DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()), len);
      testing::internal::GetCapturedStdout();
      Json::Value report;
      if (result != 0 || !Json::Reader().parse(out.data(), out.data() + len, report)) return -1;
      return report["系统硬件编码"].asInt();
    };
    testing::internal::CaptureStdout();
    ASSERT_EQ(d.LoadFromCache(restored), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(reported_hw_code(), 1) << "the restored record";
    for (std::uint16_t hw : {2, 3}) {
      unit.image[0] = hw;
      testing::internal::CaptureStdout();
      ASSERT_TRUE(smdhost::run_round(d, unit).completed);
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(reported_hw_code(), hw) << "a round in the second of the one before";
    }
  }
}

TEST_F(Report, SignalThresholdsAreCheckedOnTheRoundJustCompleted) {
  dev.b_mode_ = 5;
  // The readings are 20.0 and 40.0, below both limits or above both, so the result does not depend
  // on what happens between 25 and 30.
  dev.up_threshold_map_["环境温度"] = kaldrix::SignalThreshold{"3001", 30.0f, 25.0f, false, 1};
  for (const auto& reading : {std::pair<std::uint16_t, bool>{200, false}, {400, true}, {200, false}}) {
    image[4197] = reading.first;  // the clock does not move between the rounds
    testing::internal::CaptureStdout();
    ASSERT_TRUE(round().completed);
    testing::internal::GetCapturedStdout();
    // at() throws for an absent name, so the host must have been told of the first, false result
    // as well.
    EXPECT_EQ(host().alarms.at("环境温度"), reading.second) << reading.first;
  }
}

TEST_F(Report, AskedForMidRoundShowsTheLastCompletedRound) {
  image[4096] = 1;
  image[4097] = 1;
  TestClock::advance(1);
  ASSERT_TRUE(round().completed);

  // The same round on a second device, reported at once.
  KALDRIX reference;
  reference.Init(nullptr, 7, Json::Value());
  reference.b_mode_ = 2;
  smdhost::ScriptedLink reference_link;
  // The image is copied, so refilling the first device's image later leaves the reference alone.
  // Its round also runs before the clock moves on, which gives both reports the same time.
  reference_link.image = image;
  ASSERT_TRUE(smdhost::run_round(reference, reference_link).completed);
  reference.GenJsonData();

  // The next round stores its first 19 blocks, then stops.
  fill_distinct(image, 1000);
  TestClock::advance(5);
  link.fail_at[link.exchanges + 20] = "timeout";
  ASSERT_FALSE(round().completed);
  // Since the live record already holds new values, a report equal to the reference must come from
  // what was kept at the last completion.
  ASSERT_EQ(dev.data_.sys_info.hw_code, image[0]) << "the record is half the next round";

  dev.GenJsonData();
  EXPECT_EQ(dev.json_data_, reference.json_data_);
  EXPECT_EQ(dev.json_data_["更新时间"], "2026-3-5 7:4:10");
}

TEST_F(Report, RestoredRecordIsReported) {
  KALDRIX_Data_t cached{};
  cached.data_id = 7;
  // Element 1, position 1, low word of the pair: 22050 / 100 = 220.5, with the high word left
  // zero.
  cached.feeder[1].voltage[1][1] = 22050;  // branch 5
  cached.inline_b_spd = 1;
  cached.humidity = 651;
  std::string bytes(reinterpret_cast<const char*>(&cached), sizeof cached);
  ASSERT_EQ(dev.LoadFromCache(bytes), 1);

  link.fail_at[3] = "timeout";  // the poll cycle starts over the restored record
  ASSERT_FALSE(round().completed);
  dev.GenJsonData();
  const Json::Value& r = dev.json_data_;
  EXPECT_EQ(r["出线支路05电压"].asDouble(), 220.5);
  EXPECT_EQ(r["出线支路04电压"].asDouble(), 0.0);
  EXPECT_EQ(r["系统硬件编码"].asDouble(), 0.0);
  EXPECT_EQ(r["B路进线防雷器告警状态"], "告警");
  EXPECT_EQ(r["AlertArray"]["B路进线防雷器告警状态"], 1);
  EXPECT_EQ(r["环境湿度"].asDouble(), static_cast<double>(651.0f / 10.0f));
  // The record's own time stamp is all zero; restoring it stamps it with the current time.
  EXPECT_EQ(r["更新时间"], "2026-3-5 7:4:9");
}

// A host changes the report through the address request 803 hands out, after rounds whose builds
// wrote straight into the members the first one found.
TEST_F(Report, WritesOverWhateverTheHostLeftInTheReport) {
  report_after_round();
  report_after_round();
  void* address = nullptr;
  int len = 0;
  testing::internal::CaptureStdout();
  ASSERT_EQ(dev.DeviceIoControl(803, nullptr, 0, &address, static_cast<int>(sizeof address), len),
            0);
  testing::internal::GetCapturedStdout();
  // The address stays good across builds, and what is assigned through it changes the device's own
  // report.
  Json::Value& report = *static_cast<Json::Value*>(address);
  // Replacing or removing a member destroys the value an earlier build wrote into, so the next
  // build must find its members again instead of writing through old pointers.
  report["AlertArray"] = Json::Value(Json::arrayValue);
  report["出线支路01电压"] = Json::Value(Json::objectValue);
  report["host note"] = "x";
  report.removeMember("出线支路50电流");
  report.removeMember("更新时间");
  report_after_round();
  EXPECT_TRUE(report["出线支路50电流"].isDouble());
  EXPECT_TRUE(report["更新时间"].isString());
  EXPECT_TRUE(report["AlertArray"].isObject());
  EXPECT_EQ(report["出线支路01电压"].type(), Json::realValue);
  EXPECT_EQ(report["host note"], "x");
  // The 699 members of the build plus the host's note, which a build leaves in place.
  EXPECT_EQ(report.size(), 700u);

  // Replacing the whole report drops the note with it, so the count returns to 699.
  report = Json::Value(Json::arrayValue);
  report_after_round();
  EXPECT_EQ(report.size(), 699u);
}

}  // namespace
}  // namespace kaldrix_test
