// One thread polls rounds while others ask for the report, its address, the write status and
// values: every report must be one completed round, never a mixture of two.
#include "device_fixture.h"

#include <json/reader.h>

#include <atomic>
#include <cmath>
#include <set>
#include <stdexcept>
#include <thread>

namespace kaldrix_test {
namespace {

constexpr int kRounds = 3000;

// Every register of round r carries r, and round r completes at kSomeRoundTime + r.
class RoundsVsRequests : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    smdhost::set_quiet(dev, true);
    link.keep_log = false;
    link.before = [this](const smdhost::Request& request, std::uint64_t) {
      if (request.kind == smdhost::Request::Read && request.address == 0) {
        ++round_no_;
        for (const auto& b : kaldrix::kPollBlocks)
          for (int i = 0; i < b.registers; ++i)
            link.image[static_cast<std::size_t>(b.first_register + i)] =
                static_cast<std::uint16_t>(round_no_);
        TestClock::set(kSomeRoundTime + round_no_);
      }
    };
    // Give every convention's walk something to do.
    dev.ai_map_["A路进线-电压"] = {"012345678", "A路进线-电压"};
    dev.ai_map_["环境温度"] = {"012345679", "环境温度"};
    dev.alarm_map_["系统总告警状态"] = "100000001";
    dev.alarm_map_["环境湿度_1"] = "200000001,upper";
    dev.threshold_level_["200000001"] = 1;
    dev.up_threshold_map_["出线支路01电流"] = kaldrix::SignalThreshold{"3001", 50.0f, 40.0f, false, 1};
  }

  // The round that a report shows, checked against members from the first, a middle and the
  // last block of the record; -1 if they disagree.
  static int round_of(const Json::Value& report) {
    const int r = report["系统硬件编码"].asInt();
    const double pair = (static_cast<double>(r) * 65536 + r);
    if (report["A路进线-电压"].asDouble() != pair / 100) return -1;
    if (report["出线支路48有功电能"].asDouble() != pair / 10) return -1;
    if (report["环境湿度"].asDouble() != static_cast<double>(static_cast<float>(r) / 10.0f)) return -1;
    return r;
  }

  std::atomic<int> round_no_{0};
};

TEST_F(RoundsVsRequests, ReportsAreNeverTorn) {
  std::atomic<bool> done{false};
  std::atomic<int> reports{0}, addresses{0}, statuses{0}, queries{0};
  std::atomic<int> failures{0};
  std::string first_failure;
  std::mutex failure_mutex;
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(failure_mutex);
    if (failures++ == 0) first_failure = what;
  };

  std::thread poller([&] {
    const int modes[] = {1, 2, 3, 5};
    for (int i = 0; i < kRounds; ++i) {
      dev.b_mode_ = modes[i % 4];
      if (!smdhost::run_round(dev, link).completed) fail("round failed");
      if (i % 64 == 0) {
        std::lock_guard<std::mutex> lock(smdhost::record_mutex(dev));
        smdhost::record(dev).delivered.clear();
        smdhost::record(dev).history.clear();
      }
    }
    done = true;
  });

  std::thread reporter([&] {
    std::vector<char> out(1 << 20);
    int last = 0;
    while (!done) {
      int len = 0;
      if (dev.DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()), len) != 0) {
        fail("801 refused");
        continue;
      }
      Json::Value report;
      Json::Reader reader;
      if (!reader.parse(out.data(), out.data() + len, report)) {
        fail("801 text does not parse");
        continue;
      }
      if (report.isNull()) continue;  // no round yet
      const int r = round_of(report);
      if (r < 0) fail("torn report: " + report["更新时间"].asString());
      if (r < last) fail("report went back in time");
      last = r;
      ++reports;
    }
  });

  std::thread addresser([&] {
    while (!done) {
      void* p = nullptr;
      int len = 0;
      if (dev.DeviceIoControl(803, nullptr, 0, &p, sizeof p, len) != 0 ||
          p != static_cast<void*>(&dev.json_data_) || len != static_cast<int>(sizeof p))
        fail("803 answer");
      ++addresses;
    }
  });

  std::thread asker([&] {
    const std::set<std::string> messages = {"数据未就绪", "数据已超时", "不支持变量"};
    while (!done) {
      int status = 0, len = 0;
      dev.DeviceIoControl(4242, nullptr, 0, &status, sizeof status, len);
      if (len != 4 || status != -1) fail("write status");
      ++statuses;
      try {
        dev.Get_Value(0, "x");
        fail("Get_Value returned");
      } catch (const std::out_of_range& e) {
        if (!messages.count(e.what())) fail(std::string("Get_Value: ") + e.what());
      }
      ++queries;
    }
  });

  testing::internal::CaptureStdout();
  poller.join();
  reporter.join();
  addresser.join();
  asker.join();
  testing::internal::GetCapturedStdout();

  EXPECT_EQ(failures.load(), 0) << first_failure;
  EXPECT_EQ(round_no_.load(), kRounds);
  EXPECT_GT(reports.load(), 0);
  // The last report shows the last round.
  int len = 0;
  std::vector<char> out(1 << 20);
  ASSERT_EQ(dev.DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()), len), 0);
  Json::Value report;
  ASSERT_TRUE(Json::Reader().parse(out.data(), out.data() + len, report));
  EXPECT_EQ(round_of(report), kRounds);
  std::cerr << "rounds " << kRounds << ", 801 " << reports << ", 803 " << addresses
            << ", other codes " << statuses << ", Get_Value " << queries << "\n";
}

}  // namespace
}  // namespace kaldrix_test
