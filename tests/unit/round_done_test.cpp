// Round completion steps common to every convention, and the cache restore.
#include "device_fixture.h"

#include <boost/date_time/posix_time/posix_time_io.hpp>
#include <boost/date_time/posix_time/time_formatters.hpp>

namespace kaldrix_test {
namespace {

class RoundDone : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    fill_distinct(link.image);
    dev.b_mode_ = 2;  // no convention walk
  }
};

TEST_F(RoundDone, StampsDeliversAndStoresInOrder) {
  // The three entries appear in the printed size and in the batch check's argument, and are gone
  // after the round.
  dev.rule_values_.resize(3);
  // Starts true so that false afterwards proves the round resets it instead of keeping an older
  // result.
  dev.threshold_changed_ = true;
  smdhost::set_batch_result(dev, false);
  testing::internal::CaptureStdout();
  auto r = round();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.completed);
  EXPECT_EQ(out, "rvSize is 3\n");
  EXPECT_TRUE(dev.data_ready_);
  EXPECT_EQ(boost::posix_time::to_simple_string(dev.update_time_), "2026-Mar-05 07:04:09");
  EXPECT_EQ(dev.data_.time_stamp.year, 2026);
  EXPECT_EQ(dev.data_.time_stamp.month, 3);
  EXPECT_EQ(dev.data_.time_stamp.day, 5);
  EXPECT_EQ(dev.data_.time_stamp.hour, 7);
  EXPECT_EQ(dev.data_.time_stamp.minute, 4);
  EXPECT_EQ(dev.data_.time_stamp.second, 9);
  EXPECT_EQ(dev.alarm_seq_, 1);
  EXPECT_FALSE(dev.threshold_changed_);
  EXPECT_TRUE(dev.rule_values_.empty());

  std::vector<std::string> tail;
  auto j = journal();
  // The journal also holds the calls made while polling, so the comparison starts at the delivery.
  // 2585 is the length of the record in bytes.
  auto it = std::find(j.begin(), j.end(), "SendSP(5156, 2585, false)");
  ASSERT_NE(it, j.end());
  tail.assign(it, j.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"SendSP(5156, 2585, false)", "Reset()",
                                            "DoBatchCheckThreshold(3)", "SaveDeviceHistory(2585)"}));
  EXPECT_TRUE(dev.json_data_.isNull()) << "mode 2 builds no report";
}

// In "unicom" both the driver's alarm evaluation and the threshold walk call the host: the
// total alarm goes first, then every AI entry, then the batch check.
TEST_F(RoundDone, UnicomEvaluatesTheTotalAlarmBeforeTheThresholdWalk) {
  dev.b_mode_ = 1;
  link.image[4096] = 1;
  link.image[4197] = 253;
  link.image[4198] = 650;
  dev.alarm_map_["系统总告警状态"] = "100000001";
  dev.ai_map_["环境温度"] = {"012345678", "环境温度"};
  dev.ai_map_["环境湿度"] = {"112345678", "环境湿度"};
  SMDVDevice::BAOSetting always;
  always.period_enable = true;
  dev.bao_settings_["012345678"] = always;
  dev.bao_settings_["112345678"] = always;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(round().completed);
  testing::internal::GetCapturedStdout();
  std::vector<std::string> host_calls;
  // Calls up to and including Reset belong to polling and delivery and are left out.
  bool after_reset = false;
  for (const auto& c : smdhost::journal(dev)) {
    if (c.name == "Reset") after_reset = true;
    else if (after_reset) host_calls.push_back(c.name + (c.args.size() > 1 ? " " + c.args[1] : ""));
  }
  // Each entry is the call's name and its second argument, if it has one. 25.2999992 is 253 / 10
  // in float, shown with nine digits.
  EXPECT_EQ(host_calls, (std::vector<std::string>{
                            "CheckThresholdBool \"100000001\"",
                            "CheckThreshold \"环境温度\"", "CheckAOReport 25.2999992",
                            "CheckThreshold \"环境湿度\"", "CheckAOReport 65",
                            "DoBatchCheckThreshold", "SaveDeviceHistory"}));
}

// Mode 2 walks no thresholds, so the batch result alone decides the flag.
TEST_F(RoundDone, BatchResultIsOredIntoThresholdChanged) {
  for (bool batch : {false, true}) {
    smdhost::set_batch_result(dev, batch);
    ASSERT_TRUE(round().completed);
    EXPECT_EQ(dev.threshold_changed_, batch);
  }
}

TEST_F(RoundDone, LoadFromCacheAcceptsOnlyTheRecordLength) {
  std::string cached(2585, '\0');
  // The step of 31 is odd, so the pattern repeats only after 256 bytes and a copy shifted by a few
  // bytes would not match.
  for (std::size_t i = 0; i < cached.size(); ++i) cached[i] = static_cast<char>(i * 31 + 5);
  const std::uint32_t own_id = 7;  // the device's data id
  // The id is written over the pattern so that the record belongs to this device.
  std::memcpy(&cached[0], &own_id, sizeof own_id);
  // One byte short, one byte long and empty. The short and long ones are otherwise a good record,
  // so the length is what gets them refused.
  for (std::size_t length : {2584u, 2586u, 0u}) {
    std::string bytes = cached;
    bytes.resize(length, 'x');
    EXPECT_EQ(dev.LoadFromCache(bytes), 0) << length;
    // A refused record leaves no partial copy behind, and nothing is sent or marked ready.
    EXPECT_EQ(record_bytes(), std::string(2585, '\0')) << length;
    EXPECT_FALSE(dev.data_ready_);
    EXPECT_TRUE(calls("SendSP").empty());
  }
  // A null pointer is refused even when the length is right.
  EXPECT_EQ(dev.LoadFromCache(nullptr, 2585), 0);

  EXPECT_EQ(dev.LoadFromCache(cached), 1);
  EXPECT_TRUE(dev.data_ready_);
  // Restored whole, then stamped anew with the current time.
  EXPECT_EQ(record_bytes().substr(0, kaldrix::kRegistersEnd),
            cached.substr(0, kaldrix::kRegistersEnd));
  // The pattern had another value at this place, so 9 comes from the test clock.
  EXPECT_EQ(dev.data_.time_stamp.second, 9);
  EXPECT_EQ(calls("SendSP").size(), 1u);
  ASSERT_EQ(host().history.size(), 1u);
  // History and delivery both hold the record as it stands after stamping, so the stamp must be
  // set before either is made.
  EXPECT_EQ(host().history[0], record_bytes());
  EXPECT_EQ(host().delivered[0], record_bytes());
}

}  // namespace
}  // namespace kaldrix_test
