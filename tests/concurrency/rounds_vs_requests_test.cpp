// One thread polls rounds while others ask for the report, its address, the write status and
// values: every report must be one completed round, never a mixture of two. Then the harsh form:
// twelve threads also write registers and send signal requests while rounds complete.
#include "device_fixture.h"
#include "uniform_rounds.h"

#include <json/reader.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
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
        fill_uniform(link.image, static_cast<std::uint16_t>(round_no_));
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


// How long the harsh run lasts: KALDRIX_STRESS_SECONDS (several minutes for a soak), a few
// seconds by default.
double stress_seconds() {
  const char* v = std::getenv("KALDRIX_STRESS_SECONDS");
  const double s = v != nullptr ? std::atof(v) : 0.0;
  return s > 0 ? s : 4.0;
}

// Values written by the control requests: never a round number, and to registers no round
// reads, so that a write acknowledgement stored as register data shows.
constexpr std::uint16_t kWrittenValue = 60000;
constexpr std::uint16_t kWrittenRegister = 2000;

TEST_F(RoundsVsRequests, RequestsFromEveryThreadWhileRoundsComplete) {
  // The clock stands still: rounds fall within one second of each other. Round numbers count
  // from 1 to kNumbers and then start again, as a register holds them.
  constexpr int kNumbers = 50000;
  link.before = [this](const smdhost::Request& request, std::uint64_t) {
    if (request.kind == smdhost::Request::Read && request.address == 0) {
      ++round_no_;
      for (const auto& b : kaldrix::kPollBlocks)
        for (int i = 0; i < b.registers; ++i)
          link.image[static_cast<std::size_t>(b.first_register + i)] =
              static_cast<std::uint16_t>(1 + (round_no_ - 1) % kNumbers);
    }
  };
  // Whether round number r comes before `last`, across a new start of the numbers.
  auto before = [](int r, int last) {
    const int back = (last - r + kNumbers) % kNumbers;
    return back != 0 && back < kNumbers / 2;
  };
  smdhost::set_ioctl_result(dev, 42);

  std::atomic<int> failures{0};
  std::string first_failure;
  std::mutex failure_mutex;
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(failure_mutex);
    if (failures++ == 0) first_failure = what;
  };
  std::atomic<long> completed{0}, records{0}, requests{0};

  // A delivered record holds one round: every register word the same round number.
  auto check_delivered = [&] {
    std::vector<std::string> delivered;
    {
      std::lock_guard<std::mutex> lock(smdhost::record_mutex(dev));
      delivered.swap(smdhost::record(dev).delivered);
      smdhost::record(dev).history.clear();
    }
    for (const std::string& r : delivered) {
      ++records;
      std::uint16_t first;
      std::memcpy(&first, r.data() + kaldrix::kRegistersBegin, 2);
      for (std::size_t at = kaldrix::kRegistersBegin; at < kaldrix::kRegistersEnd; at += 2) {
        std::uint16_t w;
        std::memcpy(&w, r.data() + at, 2);
        if (w != first) {
          fail("record of round " + std::to_string(first) + " holds " + std::to_string(w) +
               " at offset " + std::to_string(at));
          break;
        }
      }
    }
  };

  const std::string single = std::string(reinterpret_cast<const char*>(&kWrittenRegister), 2) +
                             std::string(reinterpret_cast<const char*>(&kWrittenValue), 2);
  std::string multi = single;
  for (int i = 0; i < 2; ++i) multi += std::string(reinterpret_cast<const char*>(&kWrittenValue), 2);
  const std::string signal = "{\"signal_id\":\"a\"}";
  const std::set<std::string> messages = {"数据未就绪", "数据已超时", "不支持变量"};

  // The requests: each thread sends one kind. Those that end a round wait for a round to
  // complete between two of theirs, so that rounds still complete however slow the machine.
  struct Role {
    const char* name;
    bool ends_rounds;
    std::function<void(int& last_round)> send;
  };
  auto ioctl = [&](int code, const std::string& in, void* out, int out_size, int& out_len) {
    ++requests;
    return dev.DeviceIoControl(code, in.data(), static_cast<int>(in.size()), out, out_size, out_len);
  };
  auto write_single = [&](int&) {
    int len = 0;
    if (ioctl(206, single, nullptr, 0, len) != 0) fail("206 refused");
  };
  auto write_multi = [&](int&) {
    int len = 0;
    if (ioctl(210, multi, nullptr, 0, len) != 0) fail("210 refused");
  };
  auto signal_request = [&](int code) {
    return [&, code](int&) {
      int len = 0;
      if (ioctl(code, signal, nullptr, 0, len) != 42) fail(std::to_string(code) + " not passed on");
    };
  };
  auto report_text = [&](int& last) {
    std::vector<char> out(1 << 20);
    int len = 0;
    if (ioctl(801, "", out.data(), static_cast<int>(out.size()), len) != 0) return fail("801 refused");
    Json::Value report;
    if (!Json::Reader().parse(out.data(), out.data() + len, report)) return fail("801 unparsable");
    if (report.isNull()) return;
    const int r = round_of(report);
    if (r < 0) return fail("801 mixes rounds: " + report["更新时间"].asString());
    if (last != 0 && before(r, last))
      fail("801 went back from round " + std::to_string(last) + " to " + std::to_string(r));
    last = r;
  };
  auto report_reference = [&](int&) {
    void* p = nullptr;
    int len = 0;
    if (ioctl(803, "", &p, sizeof p, len) != 0 || p != static_cast<void*>(&dev.json_data_))
      fail("803 answer");
  };
  auto pass_on = [&](int&) {
    std::int32_t status = 0;
    int len = 0;
    if (ioctl(4242, "", &status, sizeof status, len) != 42 || len != 4) fail("pass-on answer");
    if (status != -1 && status != 1 && status != 3) fail("write status " + std::to_string(status));
  };
  auto value_query = [&](int&) {
    try {
      dev.Get_Value(0, "x");
      fail("Get_Value returned");
    } catch (const std::out_of_range& e) {
      if (!messages.count(e.what())) fail(std::string("Get_Value: ") + e.what());
    }
  };
  const std::vector<Role> roles = {
      {"206", true, write_single},         {"206", true, write_single},
      {"210", true, write_multi},          {"210", true, write_multi},
      {"310", true, signal_request(310)},  {"320", true, signal_request(320)},
      {"801", false, report_text},         {"801", false, report_text},
      {"803", false, report_reference},    {"other", false, pass_on},
      {"other", false, pass_on},           {"Get_Value", false, value_query},
  };

  const auto phase = std::chrono::duration<double>(stress_seconds() / 4);
  testing::internal::CaptureStdout();
  for (int mode : {1, 2, 3, 5}) {
    dev.b_mode_ = mode;  // a setting: changed only while no thread runs
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < roles.size(); ++i) {
      threads.emplace_back([&, i] {
        std::minstd_rand pace(static_cast<unsigned>(i + 1));
        int last_round = 0;
        long seen = completed.load();
        while (!done) {
          if (roles[i].ends_rounds) {
            while (!done && completed.load() == seen) std::this_thread::yield();
            seen = completed.load();
            std::this_thread::sleep_for(std::chrono::microseconds(pace() % 400));
            if (done) break;
          }
          roles[i].send(last_round);
        }
      });
    }
    const auto until = std::chrono::steady_clock::now() + phase;
    while (std::chrono::steady_clock::now() < until) {
      if (smdhost::run_round(dev, link).completed) ++completed;
      check_delivered();
    }
    done = true;
    for (auto& t : threads) t.join();
    check_delivered();
  }
  testing::internal::GetCapturedStdout();

  EXPECT_EQ(failures.load(), 0) << first_failure;
  EXPECT_GT(records.load(), 0);
  std::cerr << "rounds started " << round_no_ << ", completed " << completed << ", records checked "
            << records << ", requests " << requests << "\n";
}

}  // namespace
}  // namespace kaldrix_test
