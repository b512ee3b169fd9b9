// The driver's own alarm evaluation: the system total alarm, in the "unicom" convention only.
#include "device_fixture.h"

namespace kaldrix_test {
namespace {

// Every test begins with one alarm map entry, id SYS01, and judges the driver by the journaled
// CheckThresholdBool calls and by alarm_seq_.
class Alarm : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    dev.alarm_map_["系统总告警状态"] = "SYS01";
  }
  // One round with the given total alarm word; the journal's alarm calls of that round.
  std::vector<std::string> round_with(std::uint16_t sys_alarm) {
    // Without this the calls of earlier rounds would be returned too.
    smdhost::clear_journal(dev);
    link.image[4096] = sys_alarm;
    TestClock::advance(1);
    EXPECT_TRUE(round().completed);
    return calls("CheckThresholdBool");
  }
};

std::string report_of(bool active) {
  return std::string("CheckThresholdBool(2, \"SYS01\", \"SYS01\", \"系统总告警状态\", "
                     "\"系统总告警状态\", ") +
         (active ? "true" : "false") + ", 1)";
}

TEST_F(Alarm, UnicomReportsTheTotalAlarmEveryRound) {
  // Only the word 1 counts as active: 2 and 65535 must report false. The repeated 1 shows that a
  // report does not wait for a change.
  const struct {
    std::uint16_t word;
    bool active;
  } rounds[] = {{0, false}, {1, true}, {1, true}, {2, false}, {65535, false}, {1, true}};
  for (const auto& c : rounds) {
    EXPECT_EQ(round_with(c.word), std::vector<std::string>{report_of(c.active)}) << c.word;
    // Still 2 after the sixth round, so numbering starts again at 1 in each round.
    EXPECT_EQ(dev.alarm_seq_, 2) << "sequence 1 taken, 2 left";
  }
}

TEST_F(Alarm, OtherConventionsReportNothing) {
  for (int mode : {2, 3, 5, 0}) {
    dev.b_mode_ = mode;
    EXPECT_TRUE(round_with(1).empty()) << mode;
    EXPECT_EQ(dev.alarm_seq_, 1) << mode;
  }
}

TEST_F(Alarm, NoAlarmIdNoReport) {
  dev.alarm_map_["系统总告警状态"] = "";
  EXPECT_TRUE(round_with(1).empty());
  EXPECT_EQ(dev.alarm_seq_, 1);

  dev.alarm_map_.clear();
  // The map is not empty here, but lacks the key; operator[] in the driver would add it and fail
  // the count below.
  dev.alarm_map_["A路进线开关告警状态"] = "A01";
  EXPECT_TRUE(round_with(1).empty());
  EXPECT_EQ(dev.alarm_map_.count("系统总告警状态"), 0u) << "looked up without inserting";
  EXPECT_EQ(dev.alarm_seq_, 1);
}

TEST_F(Alarm, SequenceIsTakenThenAdvancedAndWraps) {
  dev.data_.sys_alarm = 1;
  // Called directly, because a whole round would restart the sequence. The number is 16 bits wide:
  // 65535 is reported, then 0 follows.
  dev.alarm_seq_ = 65535;
  dev.RunCheckThreshold();
  EXPECT_EQ(dev.alarm_seq_, 0);
  dev.RunCheckThreshold();
  EXPECT_EQ(dev.alarm_seq_, 1);
  const auto c = calls("CheckThresholdBool");
  ASSERT_EQ(c.size(), 2u);
  EXPECT_NE(c[0].find("true, 65535)"), std::string::npos) << c[0];
  EXPECT_NE(c[1].find("true, 0)"), std::string::npos) << c[1];
}

}  // namespace
}  // namespace kaldrix_test
