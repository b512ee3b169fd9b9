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
    smdhost::set_ioctl_result(dev, 42);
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
  template <typename F>
  static auto must_end(F f) {
    auto done = std::async(std::launch::async, [&f] {
      testing::internal::CaptureStdout();
      auto result = f();
      testing::internal::GetCapturedStdout();
      return result;
    });
    if (done.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
      std::fprintf(stderr, "a call back into the driver never returned\n");
      std::_Exit(1);
    }
    return done.get();
  }
  void round_must_end() {
    EXPECT_TRUE(must_end([this] { return round().completed; }));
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
  // With the journal kept and without it (as the fuzz targets and the bench run the host): the
  // host's services call back all the same.
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet host" : "journal kept");
    smdhost::set_quiet(dev, quiet);
    smdhost::clear_journal(dev);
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
    EXPECT_EQ(journal().empty(), quiet);
  }
  // Nothing is left locked: requests from the host's own threads are answered afterwards.
  std::async(std::launch::async, [this] {
    const Answers a = ask();
    EXPECT_EQ(a.report_text, 0);
    EXPECT_EQ(a.report_address, 0);
    EXPECT_EQ(a.report_hw_code, link.image[0]);
  }).get();
}

// A host that performs each request as soon as the driver makes it, handing the reply over from
// inside the request call, and that writes a register from inside a threshold check.
TEST_F(HostCallsBack, AHostThatRepliesFromInsideTheRequestCall) {
  const std::string write = std::string("\x0a\x00\xf4\x01", 4);  // register 10, value 500
  int write_result = 99;
  smdhost::record(dev).call_back = [&](const std::string& service) {
    if (service.rfind("modbus_", 0) == 0) {
      smdhost::perform(dev, link);
    } else if (service == "CheckThreshold") {
      int len = 0;
      write_result = dev.DeviceIoControl(206, write.data(), 4, nullptr, 0, len);
    }
  };
  dev.b_mode_ = 1;
  EXPECT_TRUE(must_end([this] { return dev.RefreshStatus(); }));
  EXPECT_EQ(host().delivered.size(), 1u) << "the whole round inside RefreshStatus";
  EXPECT_EQ(write_result, 0);
  EXPECT_EQ(link.image[10], 500);
  std::int32_t status = 0;
  int len = 0;
  EXPECT_EQ(must_end([&] { return dev.DeviceIoControl(4242, nullptr, 0, &status, 4, len); }), 42);
  EXPECT_EQ(status, 1) << "acknowledged inside the write call";
}

// A host that, from inside a threshold check, starts the next round (replying at once) and
// restores a cached record: neither completes inside the completion under way, and its record
// is delivered and stored as it was.
TEST_F(HostCallsBack, NoRoundCompletesInsideTheCompletionOfAnother) {
  std::string cached(sizeof(KALDRIX_Data_t), '\x5a');
  cached.replace(0, 4, "\x07\0\0\0", 4);  // the device's data id
  int restored = 99;
  bool nested = false;
  smdhost::record(dev).call_back = [&](const std::string& service) {
    if (service.rfind("modbus_", 0) == 0) {
      smdhost::perform(dev, link);
    } else if (service == "CheckThreshold" && !nested) {
      nested = true;
      ++link.image[0];  // the next round reads other values
      dev.RefreshStatus();
      restored = dev.LoadFromCache(cached);
    }
  };
  dev.b_mode_ = 1;
  EXPECT_TRUE(must_end([this] { return dev.RefreshStatus(); }));
  EXPECT_EQ(restored, 0);
  ASSERT_EQ(host().delivered.size(), 1u);
  ASSERT_EQ(host().history.size(), 1u);
  EXPECT_EQ(host().history[0], host().delivered[0]);
  EXPECT_EQ(dev.data_.sys_info.hw_code, 77) << "the record of the round that completed";

  // Afterwards rounds and restores complete as ever.
  smdhost::record(dev).call_back = nullptr;
  EXPECT_TRUE(must_end([this] { return round().completed; }));
  EXPECT_EQ(dev.data_.sys_info.hw_code, 78);
  EXPECT_EQ(must_end([&] { return dev.LoadFromCache(cached); }), 1);
}

}  // namespace
}  // namespace kaldrix_test
