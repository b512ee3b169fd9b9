// A host that calls back into the driver from inside the host calls of the round completion, on
// the same thread: every call returns, and says what it can.
#include "device_fixture.h"

#include <json/reader.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

namespace kaldrix_test {
namespace {

// What the requests answered from inside one host service.
struct Answers {
  std::string value_query;  // Get_Value's message
  int report_text = 99;     // 801
  int report_hw_code = -1;  // 801's report: the round it shows
  int report_address = 99;  // 803
  int pass_on = 99;         // an unknown code
  int write_status = 99;    // as the unknown code answered it
};

class HostCallsBack : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    smdhost::record(dev).ioctl_result = 42;
    smdhost::record(dev).call_back = [this](const std::string& service) {
      if (service.rfind("modbus_", 0) == 0) return;
      answers[service] = ask();
    };
    // One entry for every check: the total alarm and an AI value ("unicom"), a comparison
    // ("mobile"), a signal threshold (mode 5).
    dev.alarm_map_["系统总告警状态"] = "100000001";
    dev.ai_map_["环境温度"] = {"012345678", "环境温度"};
    SMDVDevice::BAOSetting always;
    always.period_enable = true;
    dev.bao_settings_["012345678"] = always;
    dev.alarm_map_["环境湿度_1"] = "200000001,upper";
    dev.threshold_level_["200000001"] = 1;
    dev.up_threshold_map_["环境温度"] = kaldrix::SignalThreshold{"3001", 50.0f, 40.0f, false, 1};
    link.image[0] = 77;
  }

  Answers ask() {
    Answers a;
    try {
      dev.Get_Value(0, "x");
      a.value_query = "returned";
    } catch (const std::out_of_range& e) {
      a.value_query = e.what();
    }
    std::vector<char> out(1 << 20);
    int len = 0;
    a.report_text = dev.DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()), len);
    Json::Value report;
    if (a.report_text == 0 && Json::Reader().parse(out.data(), out.data() + len, report))
      a.report_hw_code = report["系统硬件编码"].asInt();
    void* p = nullptr;
    a.report_address = dev.DeviceIoControl(803, nullptr, 0, &p, sizeof p, len);
    std::int32_t status = 0;
    a.pass_on = dev.DeviceIoControl(4242, nullptr, 0, &status, sizeof status, len);
    a.write_status = status;
    return a;
  }

  // Runs one round on another thread; a round that does not end in good time is a deadlock, and
  // a deadlocked thread cannot be joined, so the program ends there.
  void round_must_end() {
    auto done = std::async(std::launch::async, [this] {
      testing::internal::CaptureStdout();
      const bool completed = round().completed;
      testing::internal::GetCapturedStdout();
      return completed;
    });
    if (done.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
      std::fprintf(stderr, "a call back into the driver never returned\n");
      std::_Exit(1);
    }
    EXPECT_TRUE(done.get());
  }

  std::map<std::string, Answers> answers;
};

TEST_F(HostCallsBack, EveryCallFromInsideTheRoundCompletionReturns) {
  // Inside a walk the report is being read under its lock: 801 and 803 are refused at once.
  // Elsewhere (the alarm evaluation, the batch check) they answer with the round just completed.
  const struct {
    int mode;
    const char* service;
    bool in_walk;
  } cases[] = {
      {1, "CheckThresholdBool", false},   {1, "CheckThreshold", true},
      {1, "CheckAOReport", true},         {1, "DoBatchCheckThreshold", false},
      {3, "CheckThresholdBool", true},    {3, "DoBatchCheckThreshold", false},
      {5, "CheckThresholdBool", true},    {5, "DoBatchCheckThreshold", false},
      {2, "DoBatchCheckThreshold", false},
  };
  int previous_mode = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.service);
    if (c.mode != previous_mode) {
      dev.b_mode_ = previous_mode = c.mode;
      answers.clear();
      ++link.image[0];
      TestClock::advance(1);
      round_must_end();
    }
    ASSERT_EQ(answers.count(c.service), 1u);
    const Answers& a = answers[c.service];
    EXPECT_EQ(a.value_query, "不支持变量");
    EXPECT_EQ(a.report_text, c.in_walk ? -1 : 0);
    EXPECT_EQ(a.report_address, c.in_walk ? -1 : 0);
    if (!c.in_walk) {
      EXPECT_EQ(a.report_hw_code, link.image[0]) << "the round just completed";
    }
    EXPECT_EQ(a.pass_on, 42);
    EXPECT_EQ(a.write_status, -1);
  }
  // Nothing is left locked: requests from the host's own threads are answered afterwards.
  std::async(std::launch::async, [this] {
    const Answers a = ask();
    EXPECT_EQ(a.report_text, 0);
    EXPECT_EQ(a.report_address, 0);
    EXPECT_EQ(a.report_hw_code, link.image[0]);
  }).get();
}

}  // namespace
}  // namespace kaldrix_test
