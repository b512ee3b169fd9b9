// One thread polls rounds while another reconfigures the device, switching conventions and
// emptying or refilling their tables, and a third restores a cached record between exchanges and
// asks for the report: no table is freed under a walk, and every record delivered or stored and
// every report is one whole round (or the whole restored record) of the device's own data id.
#include "settings_support.h"
#include "uniform_rounds.h"

#include <json/reader.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace kaldrix_test {
namespace {

constexpr int kRounds = 2000;
constexpr std::uint16_t kRestoredWord = 0x7777;  // never a round's number here

Json::Value config_for(int step) {
  Json::Value config;
  const int modes[] = {1, 3, 5, 2, 5};
  const int mode = modes[step % 5];
  config["appSetting"]["b_mode"] = mode;
  config["host"]["thresholdLevel"]["0406001"] = 1;
  if (mode == 3) config["thresholdSetting"]["0406001"]["SignalName"] = "A路电压";
  if (mode == 5 && step % 2 == 0) {  // every other one empties the tables
    for (const char* name : {"A路进线-电压", "环境温度", "环境湿度"}) {
      Json::Value& e = config["thresholdSetting"][name];
      e["ID"] = "3001";
      e["SignalName"] = name;
      e["UpValue"] = "100";
      e["UpReconverValue"] = "50";
      e["UpAlarmLevel"] = "1";
    }
  }
  return config;
}

TEST(ReconfigureVsRounds, NoWalkLosesItsTablesAndNoRecordMixesTwoRounds) {
  TestClock::set(kSomeRoundTime);
  ScratchDir scratch;
  scratch.write("ini/kaldrix.yaml",
                "AI:\n  A路进线-电压: 123456789,A路电压\n"
                "ALARM:\n  A路进线-电压_1: 0406001,upper\n  系统总告警状态: 100000001\n");
  KALDRIX dev;
  dev.Init(nullptr, 7, Json::Value());
  dev.InitSetting(config_for(0));  // as a host does before it polls
  smdhost::set_quiet(dev, true);
  smdhost::ScriptedLink link;
  link.keep_log = false;
  int round_no = 0;
  link.before = [&](const smdhost::Request& request, std::uint64_t) {
    if (request.kind == smdhost::Request::Read && request.address == 0)
      fill_uniform(link.image, static_cast<std::uint16_t>(++round_no));
  };
  std::string cached(sizeof(KALDRIX_Data_t), '\0');
  {
    std::vector<std::uint16_t> image(65536);
    fill_uniform(image, kRestoredWord);
    const std::uint32_t own_id = 7;
    std::memcpy(&cached[0], &own_id, 4);
    cached.replace(kaldrix::kRegistersBegin, kaldrix::kRegisterBytes,
                   expected_register_bytes(image));
  }

  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, completed{0}, reconfigured{0}, restored{0}, reports{0};
  std::mutex failure_mutex;
  std::string first_failure;
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(failure_mutex);
    if (failures++ == 0) first_failure = what;
  };
  // Takes what the host has stored so far and checks each record on its own: a completion on
  // another thread may be between delivering and storing its record.
  auto check_records = [&] {
    std::lock_guard<std::mutex> lock(smdhost::record_mutex(dev));
    auto& host = smdhost::record(dev);
    for (auto* list : {&host.delivered, &host.history}) {
      for (const std::string& record : *list) {
        std::uint32_t id;
        std::memcpy(&id, record.data(), 4);
        if (id != 7) fail("a record of data id " + std::to_string(id));
        if (round_of(record) < 0) fail("a record mixes two rounds");
      }
      list->clear();
    }
  };

  std::thread poller([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (smdhost::run_round(dev, link).completed) ++completed;
      if (i % 16 == 0) check_records();
    }
    done = true;
  });
  std::thread configurer([&] {
    for (int step = 0; !done; ++step) {
      try {
        dev.InitSetting(config_for(step));
      } catch (const std::exception& e) {
        fail(std::string("InitSetting threw: ") + e.what());
      }
      ++reconfigured;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  std::thread restorer([&] {
    std::vector<char> out(1 << 20);
    while (!done) {
      if (dev.LoadFromCache(cached) == 1) ++restored;
      int len = 0;
      if (dev.DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()), len) == 0) {
        Json::Value report;
        if (!Json::Reader().parse(out.data(), out.data() + len, report))
          fail("801 text does not parse");
        else if (round_of(report) < 0)
          fail("a torn report");
        ++reports;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(700));
    }
  });
  poller.join();
  configurer.join();
  restorer.join();
  check_records();
  TestClock::release();

  EXPECT_EQ(failures.load(), 0) << first_failure;
  EXPECT_GT(completed.load(), 0);
  EXPECT_GT(reconfigured.load(), 0);
  EXPECT_GT(restored.load(), 0);
  EXPECT_GT(reports.load(), 0);
}

}  // namespace
}  // namespace kaldrix_test
