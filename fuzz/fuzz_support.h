// Shared pieces of the fuzz targets: a quiet, clock-fixed process, a reader over the input, and a
// driver object on the stand-in host with every convention's tables filled.
#pragma once

#include "kaldrix.h"
#include "standin.h"

#include <json/reader.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace kaldrix_fuzz {

// The driver logs every step to stdout; the fuzzer's own output goes to stderr.
inline void silence_stdout() {
  std::cout.setstate(std::ios::failbit);
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, 1);
    close(null);
  }
}

constexpr std::time_t kStartTime = 1772694249;  // 2026-03-05 07:04:09 UTC

inline std::atomic<std::time_t>& clock_value() {
  static std::atomic<std::time_t> v{kStartTime};
  return v;
}
inline std::time_t read_clock() { return clock_value().load(); }

// Same local time on every machine, and rounds whose time the input decides.
inline void fix_clock() {
  setenv("TZ", "UTC", 1);
  tzset();
  kaldrix::clock::source().store(&read_clock);
}

inline void init_process() {
  silence_stdout();
  fix_clock();
}

// Reads fixed-size fields from the front of the input; an exhausted input reads as zeros, so
// every byte string is a valid input and hand-written seeds stay readable.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}
  bool empty() const { return n_ == 0; }
  std::size_t left() const { return n_; }
  std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
  std::int32_t i32() { return static_cast<std::int32_t>(static_cast<std::uint32_t>(take(4))); }
  std::string bytes(std::size_t count) {
    if (count > n_) count = n_;
    std::string s(reinterpret_cast<const char*>(p_), count);
    p_ += count;
    n_ -= count;
    return s;
  }
  std::string rest() { return bytes(n_); }

 private:
  std::uint64_t take(int width) {  // little-endian
    std::uint64_t v = 0;
    for (int i = 0; i < width && n_ > 0; ++i, ++p_, --n_) v |= std::uint64_t{*p_} << (8 * i);
    return v;
  }
  const std::uint8_t* p_;
  std::size_t n_;
};

// Operator conventions worth visiting, picked by one input byte.
inline int pick_mode(std::uint8_t b) {
  static const int kModes[] = {1, 2, 3, 5, 0, 4, -1};
  return kModes[b % (sizeof kModes / sizeof kModes[0])];
}

// What the host answers for requests it handles itself.
constexpr int kHostIoctlResult = 7;

// Fills the tables of every convention as InitSetting would from a typical configuration, so that
// each mode's round walk has work to do whatever mode the input selects.
inline void fill_tables(KALDRIX& dev) {
  dev.ai_map_["A路进线-电压"] = {"012345678", "A路进线电压"};
  dev.ai_map_["出线支路05电流"] = {"012345679", "出线支路05电流"};
  dev.ai_map_["环境温度"] = {"0123", "short id"};             // shorter than the id rewrite needs
  dev.ai_map_["A路进线开关告警状态"] = {"012345680", "状态"};  // a status word, not a number
  dev.ai_map_["不存在的信号"] = {"012345681", "missing"};
  dev.alarm_map_["系统总告警状态"] = "099999999";
  dev.alarm_map_["环境温度_1"] = "T1,upper";
  dev.alarm_map_["环境湿度_1"] = "H1,lower";
  dev.alarm_map_["A路进线开关告警状态_1"] = "S1,notequal";
  dev.alarm_map_["B路进线-电流"] = "C1,equal";
  dev.alarm_map_["出线支路96电压_x"] = "V96,bogus";
  for (const char* id : {"T1", "H1", "S1", "C1", "V96"}) {
    dev.threshold_level_[id] = 2;
    dev.threshold_value_[id] = 25.5f;
    dev.alarm_desc_map_[id] = std::string(id) + ";id;1;";
    dev.signal_name_map_[id] = id;
  }
  dev.up_threshold_map_["环境温度"] = kaldrix::SignalThreshold{"T001", 56.0f, 54.5f, false, 2};
  dev.up2_threshold_map_["A路进线-电压"] = kaldrix::SignalThreshold{"V002", 60.0f, 58.0f, false, 1};
  dev.low_threshold_map_["环境湿度"] = kaldrix::SignalThreshold{"H003", 10.0f, 12.0f, false, 3};
  dev.low2_threshold_map_["A路进线开关告警状态"] =
      kaldrix::SignalThreshold{"S004", 1.0f, 2.0f, false, 3};
  SMDVDevice::BAOSetting ao;
  ao.abs_enable = ao.pct_enable = ao.period_enable = true;
  ao.abs_band = 1;
  ao.pct_band = 10;
  ao.period_min = 5;
  dev.bao_settings_["012645671"] = ao;
}

// A driver object as the host sets one up, with the input's convention.
struct Device {
  explicit Device(int mode, bool tables = true) {
    clock_value().store(kStartTime);  // each input replays the same way
    dev.Init(nullptr, 7, Json::Value());
    smdhost::record(dev).ioctl_result = kHostIoctlResult;
    link.keep_log = false;
    if (tables) fill_tables(dev);
    dev.b_mode_ = mode;
  }
  KALDRIX dev;
  smdhost::ScriptedLink link;
};

// Host threads on the box have small stacks; each input runs on one of that size, so that
// input-driven recursion shows up here as the stack overflow it would be there.
constexpr std::size_t kHostStack = 256 * 1024;

template <typename Fn>
void on_host_stack(Fn fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kHostStack);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    (*static_cast<Fn*>(p))();
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &fn) != 0) std::abort();
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "kaldrix fuzz: %s\n", what);
  std::abort();
}

// Asks for the report text with a buffer that always fits and checks that it is one JSON text.
inline void check_report_text(KALDRIX& dev) {
  static std::vector<char> out(1u << 20);
  int out_len = -5;
  if (dev.DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()), out_len) != 0)
    fail("801 refused a buffer that fits");
  if (out_len <= 0 || static_cast<std::size_t>(out_len) > out.size()) fail("801 length out of range");
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  std::string errors;
  if (!reader->parse(out.data(), out.data() + out_len, &parsed, &errors))
    fail("801 text is not JSON");
  if (out[static_cast<std::size_t>(out_len) - 1] != '\n') fail("801 text does not end in a line feed");
}

}  // namespace kaldrix_fuzz
