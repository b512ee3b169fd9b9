// The host runtime's callbacks as an owner of a device (the agent, the probe) sees them: what a
// round hands the framework arrives once, in order, and a callback may call into the device and
// even replace the callbacks that are running.
#include "device_fixture.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kaldrix_test {
namespace {

// What one set of callbacks was told.
struct Told {
  std::vector<std::string> records, history, calls;
  std::map<std::string, bool> alarms;
  std::map<std::string, float> ao_reports;
};

smdhost::Callbacks telling(Told& t) {
  smdhost::Callbacks cb;
  cb.record = [&t](std::string_view r) { t.records.emplace_back(r); };
  cb.history = [&t](std::string_view r) { t.history.emplace_back(r); };
  cb.alarm = [&t](const std::string& id, bool active) { t.alarms[id] = active; };
  cb.ao_report = [&t](const std::string& id, float v) { t.ao_reports[id] = v; };
  cb.call = [&t](const char* service, const smdhost::Arguments& args) {
    t.calls.push_back(smdhost::Call{service, args()}.str());
  };
  return cb;
}

class HostCallbacks : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // A total alarm and an AI value reported every round ("unicom").
    dev.alarm_map_["系统总告警状态"] = "100000001";
    dev.ai_map_["环境温度"] = {"012345678", "环境温度"};
    SMDVDevice::BAOSetting always;
    always.period_enable = true;
    dev.bao_settings_["012345678"] = always;
  }

  // A round as the agent drives one: no observer in between.
  int poll_round() {
    dev.RefreshStatus();
    int exchanges = 0;
    while (smdhost::perform(dev, link) != smdhost::Step::Idle) ++exchanges;
    return exchanges;
  }

  std::size_t count(const std::vector<std::string>& calls, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }
};

TEST_F(HostCallbacks, OneRoundTellsRecordHistoryAlarmsAndEveryCallOnce) {
  Told t;
  smdhost::set_callbacks(dev, telling(t));
  const int exchanges = poll_round();

  ASSERT_EQ(t.records.size(), 1u);
  EXPECT_EQ(t.records[0], record_bytes());
  ASSERT_EQ(t.history.size(), 1u);
  EXPECT_EQ(t.history[0], record_bytes());
  EXPECT_EQ(t.alarms, (std::map<std::string, bool>{{"100000001", false}}));
  EXPECT_EQ(t.ao_reports.count("012345678"), 1u);

  // Every service once per use, with its arguments; reads as many as the exchanges.
  EXPECT_EQ(t.calls.front(), "RefreshStatus()");
  EXPECT_EQ(count(t.calls, "modbus_read_registers("), static_cast<std::size_t>(exchanges));
  EXPECT_EQ(count(t.calls, "SendSP("), 1u);
  EXPECT_EQ(count(t.calls, "SaveDeviceHistory(" + std::to_string(record_bytes().size()) + ")"), 1u);
  EXPECT_EQ(count(t.calls, "CheckThresholdBool(2, \"100000001\""), 1u);
  EXPECT_EQ(count(t.calls, "CheckAOReport(\"012345678\""), 1u);

  // The observer the tests use saw none of it: the owner's callbacks replaced it.
  smdhost::Callbacks none;
  smdhost::set_callbacks(dev, none);
  poll_round();
  EXPECT_EQ(t.records.size(), 1u);
}

TEST_F(HostCallbacks, CallbackMayCallIntoTheDeviceAndReplaceItself) {
  // A callback that asks the driver for its report and then hands the device to other
  // callbacks: the services it runs inside hold no lock of the framework's, and the callbacks
  // that are running stay valid until they return.
  Told first, second;
  int reports = 0;
  smdhost::Callbacks cb = telling(first);
  cb.record = [&](std::string_view r) {
    smdhost::set_callbacks(dev, telling(second));
    std::vector<char> out(1 << 20);
    int len = 0;
    if (dev.DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()), len) == 0)
      ++reports;
    first.records.emplace_back(r);
  };
  smdhost::set_callbacks(dev, std::move(cb));
  poll_round();
  poll_round();

  EXPECT_EQ(reports, 1);
  EXPECT_EQ(first.records.size(), 1u);
  // The SendSP that replaced them was told to the callbacks it started with.
  EXPECT_EQ(count(first.calls, "SendSP("), 1u);
  EXPECT_EQ(count(first.calls, "SaveDeviceHistory("), 0u);
  EXPECT_EQ(second.records.size(), 1u);
  EXPECT_EQ(count(second.calls, "SendSP("), 1u);
  EXPECT_EQ(second.history.size(), 2u);
}

}  // namespace
}  // namespace kaldrix_test
