// Many rounds in one process: the heap and the open file descriptors stay where the first round
// left them, in every convention. The host keeps nothing between rounds (a quiet journal, its
// stores emptied each round), so any growth is the driver's.
//
// KALDRIX_SOAK_ROUNDS sets the number of rounds; sanitizer and emulated builds run fewer by
// default so that the suite stays quick there.
#include "device_fixture.h"

#include <dirent.h>
#include <malloc.h>

#include <cstdlib>
#include <iostream>

#if defined(__SANITIZE_ADDRESS__)
#define KX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KX_ASAN 1
#endif
#endif

namespace kaldrix_test {
namespace {

long soak_rounds() {
  if (const char* env = std::getenv("KALDRIX_SOAK_ROUNDS")) return std::max(8L, std::atol(env));
#if defined(KX_ASAN)
  return 20000;
#elif defined(__arm__)
  return 8000;  // the armhf suite runs under qemu-arm
#else
  return 100000;
#endif
}

int open_fds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// mallinfo2 came with glibc 2.33; before it, mallinfo's int counts are as wide as the heap of a
// 32-bit box.
#if __GLIBC_PREREQ(2, 33)
std::size_t heap_in_use() { return mallinfo2().uordblks; }
#else
std::size_t heap_in_use() { return static_cast<std::size_t>(mallinfo().uordblks); }
#endif

struct Phase {
  int mode;
  const char* what;
};

class Soak : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    fill_distinct(link.image);
    link.keep_log = false;
    smdhost::set_quiet(dev, true);
    // Tables of every convention, as a typical configuration fills them.
    dev.ai_map_["A路进线-电压"] = {"012345678", "A路进线电压"};
    dev.ai_map_["环境温度"] = {"012345679", "环境温度"};
    dev.ai_map_["出线支路96电流"] = {"012345680", "出线支路96电流"};
    dev.alarm_map_["系统总告警状态"] = "099999999";
    dev.alarm_map_["环境温度_1"] = "T1,upper";
    dev.alarm_map_["A路进线开关告警状态_1"] = "S1,notequal";
    dev.threshold_level_["T1"] = 2;
    dev.threshold_value_["T1"] = 55;
    dev.threshold_level_["S1"] = 1;
    dev.up_threshold_map_["环境温度"] = kaldrix::SignalThreshold{"T001", 56.0f, 54.5f, false, 2};
    dev.low_threshold_map_["环境湿度"] = kaldrix::SignalThreshold{"H003", 10.0f, 12.0f, false, 3};
    SMDVDevice::BAOSetting ao;
    ao.abs_enable = ao.period_enable = true;
    ao.abs_band = 1;
    ao.period_min = 1;
    dev.bao_settings_["012645671"] = ao;
    saved_cout_ = std::cout.rdstate();
    std::cout.setstate(std::ios::failbit);  // one log line per round is not the point here
  }
  void TearDown() override {
    std::cout.clear(saved_cout_);
    DeviceTest::TearDown();
  }

  // One round one second after the last, with values that move alarms and thresholds both ways.
  void one_round(long n) {
    TestClock::advance(1);
    link.image[4096] = static_cast<std::uint16_t>(n % 2);        // system total alarm
    link.image[4097] = static_cast<std::uint16_t>(n % 3);        // line A switch state
    link.image[4197] = static_cast<std::uint16_t>(500 + n % 100);  // 50.0 to 59.9 degrees
    link.image[4198] = static_cast<std::uint16_t>(n % 200);       // humidity 0 to 19.9
    set_pair(link.image, 4, static_cast<std::uint32_t>(22000 + (n % 7) * 150));  // line A volts
    ASSERT_TRUE(round().completed) << "round " << n;
    std::lock_guard<std::mutex> lock(smdhost::record_mutex(dev));
    auto& rec = smdhost::record(dev);
    ++delivered_;
    std::vector<std::string>().swap(rec.delivered);
    std::vector<std::string>().swap(rec.history);
  }

  std::ios::iostate saved_cout_{};
  long delivered_ = 0;
};

TEST_F(Soak, HeapAndDescriptorsStayFlatInEveryConvention) {
  const Phase phases[] = {{1, "unicom with an AI table"}, {3, "mobile"}, {5, "signal thresholds"},
                          {2, "telecom"}};
  const long per_phase = soak_rounds() / 4;
  long n = 0;
  for (const Phase& p : phases) {
    dev.b_mode_ = p.mode;
    one_round(n++);  // the first round of a convention builds what it keeps
    const std::size_t heap0 = heap_in_use();
    const int fds0 = open_fds();
    std::size_t heap_max = heap0;
    for (long i = 1; i < per_phase; ++i) {
      one_round(n++);
      if (HasFatalFailure()) return;
      if (i % 1000 == 0) heap_max = std::max(heap_max, heap_in_use());
    }
    [[maybe_unused]] const std::size_t heap1 = heap_in_use();
    EXPECT_EQ(open_fds(), fds0) << p.what;
#if !defined(KX_ASAN)
    // A little slack for the allocator's own bookkeeping; a leak of one allocation per round
    // would show as many kilobytes.
    constexpr std::size_t kSlack = 16 * 1024;
    EXPECT_LE(heap_max, heap0 + kSlack) << p.what;
    EXPECT_LE(heap1, heap0 + kSlack) << p.what;
#endif
    std::cerr << "soak mode " << p.mode << " (" << p.what << "): " << per_phase << " rounds, ";
#if defined(KX_ASAN)
    std::cerr << "heap not measured under AddressSanitizer";
#else
    std::cerr << "heap " << heap0 << " -> " << heap1 << " bytes (peak " << heap_max << ")";
#endif
    std::cerr << ", fds " << fds0 << " -> " << open_fds() << "\n";
  }
  EXPECT_EQ(delivered_, n);
}

}  // namespace
}  // namespace kaldrix_test
