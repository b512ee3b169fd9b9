// Shared pieces of the fuzz targets: a quiet, clock-fixed process, a reader over the input, and a
// driver object on the stand-in host with every convention's tables filled.
#pragma once

#include "kaldrix.h"
#include "standin.h"

#include <json/reader.h>
#include <json/writer.h>

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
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

// Records the stand-in host was handed (SendSP) over the process's life: a round delivered one
// when the count went up.
inline std::size_t& delivered_records() {
  static std::size_t n = 0;
  return n;
}

// The host's callbacks of each input's device: the count of delivered records, nothing else.
// The test observer, which attaches itself to every device the host makes, is for tests that
// read a journal: per device it builds its own callbacks, and per service call it takes its
// lock twice and looks the service's name up among those that call back: a fifth to a third of
// the poll and control targets' time, for a journal the targets never read.
inline smdhost::Callbacks counting_callbacks() {
  smdhost::Callbacks cb;
  cb.record = [](std::string_view) { ++delivered_records(); };
  return cb;
}

inline void init_process() {
  silence_stdout();
  fix_clock();
  smdhost::on_every_device(nullptr);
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
// The unit's side of the link, one for the process: its 65536 registers are cleared for every
// input rather than allocated (and the pages faulted in) anew.
inline smdhost::ScriptedLink& fresh_link() {
  static smdhost::ScriptedLink* link = new smdhost::ScriptedLink;
  std::memset(link->image.data(), 0, link->image.size() * sizeof link->image[0]);
  link->fail_at.clear();
  link->before = nullptr;
  link->short_by = 0;
  link->exchanges = 0;
  link->log.clear();
  link->keep_log = false;
  return *link;
}

// The report as a device's first build leaves it, made once for the process. A device's first
// build creates its 699 members one by one, and a device's end frees them, which under the
// sanitizers costs more than all the rest of an input. So the inputs' devices take over one
// report object that is handed on from input to input, set back to this skeleton each time, and
// their builds only change values, as every build after a device's first does. (The first build
// itself is the unit tests' to check.)
inline const Json::Value& report_skeleton() {
  static const Json::Value* skeleton = [] {
    clock_value().store(kStartTime);
    KALDRIX d;
    d.Init(nullptr, 7, Json::Value());
    d.b_mode_ = 1;
    KALDRIX_Data_t zero{};
    zero.data_id = 7;
    d.LoadFromCache(reinterpret_cast<const char*>(&zero), static_cast<int>(sizeof zero));
    return new Json::Value(d.json_data_);
  }();
  return *skeleton;
}

// Sets a report handed on from the last input back to the skeleton. Builds never remove a member,
// so it holds the skeleton's members and perhaps more (the walks add the names the report lacks):
// the values are set back member by member and the extra members removed; anything else is
// replaced by a whole copy.
inline void reset_report(Json::Value& report) {
  const Json::Value& skeleton = report_skeleton();
  if (!report.isObject() || report.size() < skeleton.size()) {
    report = skeleton;
    return;
  }
  const Json::Value::const_iterator s_end = skeleton.end();
  const Json::Value::iterator r_end = report.end();
  if (report.size() == skeleton.size()) {
    // No member added, and none is ever removed: the same names in the same order, so only the
    // values are compared (the names' comparisons would cost most of the reset).
    Json::Value::const_iterator s = skeleton.begin();
    for (Json::Value::iterator r = report.begin(); r != r_end; ++r, ++s)
      if (!(*r == *s)) *r = *s;
    return;
  }
  // The extra members' names, pointing into the report: removing one frees only its own name.
  static std::vector<std::pair<const char*, const char*>> extra;
  extra.clear();
  Json::Value::const_iterator s = skeleton.begin();
  for (Json::Value::iterator r = report.begin(); r != r_end; ++r) {
    const char* r_name_end = nullptr;
    const char* r_name = r.memberName(&r_name_end);
    const char* s_name_end = nullptr;
    const char* s_name = s != s_end ? s.memberName(&s_name_end) : nullptr;
    if (s_name == nullptr || r_name_end - r_name != s_name_end - s_name ||
        std::memcmp(r_name, s_name, static_cast<std::size_t>(r_name_end - r_name)) != 0) {
      extra.emplace_back(r_name, r_name_end);
      continue;
    }
    if (!(*r == *s)) *r = *s;
    ++s;
  }
  if (s != s_end) {
    report = skeleton;
    return;
  }
  for (const auto& name : extra) report.removeMember(name.first, name.second, nullptr);
}

inline Json::Value& report_in_waiting() {
  static Json::Value* report = new Json::Value(report_skeleton());
  return *report;
}

struct Device {
  explicit Device(int mode, bool tables = true) : link(fresh_link()) {
    dev.json_data_.swap(report_in_waiting());
    clock_value().store(kStartTime);  // each input replays the same way
    dev.Init(nullptr, 7, Json::Value());
    smdhost::set_ioctl_result(dev, kHostIoctlResult);
    smdhost::set_callbacks(dev, counting_callbacks());
    if (tables) fill_tables(dev);
    dev.b_mode_ = mode;
  }
  ~Device() {
    Json::Value& next = report_in_waiting();
    next.swap(dev.json_data_);
    reset_report(next);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  KALDRIX dev;
  smdhost::ScriptedLink& link;
};

// The host's part of one exchange, as smdhost::perform does it with a scripted link, without the
// copies a general link needs: reads are answered straight from the unit's registers; writes go
// through the link.
inline smdhost::Step perform(KALDRIX& dev, smdhost::ScriptedLink& link) {
  smdhost::Request request = smdhost::take_request(dev);
  if (request.kind == smdhost::Request::None) return smdhost::Step::Idle;
  if (request.kind != smdhost::Request::Read) {
    std::vector<std::uint16_t> regs;
    std::string reason;
    if (!link.exchange(1, request, regs, reason)) {
      dev.on_error();
      return smdhost::Step::Failed;
    }
    const std::size_t n = std::min<std::size_t>(regs.size(), SPModbus::kMaxReplyRegs);
    std::copy(regs.begin(), regs.begin() + static_cast<std::ptrdiff_t>(n), dev.reply_regs_);
    dev.reply_count_ = static_cast<unsigned>(n);
  } else {
    ++link.exchanges;
    const int n = std::min(std::max(0, request.count), SPModbus::kMaxReplyRegs);
    for (int i = 0; i < n; ++i) dev.reply_regs_[i] = link.image[(request.address + i) & 0xFFFF];
    dev.reply_count_ = static_cast<unsigned>(n);
  }
  dev.reply_type_ = SPModbus::TAB_HOLDING_REGISTERS;
  dev.process();
  return smdhost::Step::Replied;
}

// A whole round as smdhost::run_round drives it; true when it delivered a record.
inline bool run_round(KALDRIX& dev, smdhost::ScriptedLink& link) {
  const std::size_t delivered = delivered_records();
  dev.RefreshStatus();
  for (;;) {
    const smdhost::Step step = perform(dev, link);
    if (step != smdhost::Step::Replied) break;
  }
  return delivered_records() > delivered;
}

// Host threads on the box have small stacks; each input runs on one of that size, so that
// input-driven recursion shows up here as the stack overflow it would be there.
constexpr std::size_t kHostStack = 256 * 1024;

// Each input runs on one stack of that size, set up once, that the fuzzer's thread switches to
// and back (a thread per input, or even a hand-over to one thread, costs more than most inputs).
// The address sanitizer is told of every switch. A guard page below the stack turns an overflow
// into the crash it would be on the box.
class HostStack {
 public:
  static HostStack& get() {
    static HostStack* s = new HostStack;  // never freed: it serves until the process ends
    return *s;
  }
  void run(void (*fn)(void*), void* arg) {
    fn_ = fn;
    arg_ = arg;
    if (getcontext(&fiber_) != 0) std::abort();
    fiber_.uc_stack.ss_sp = stack_;
    fiber_.uc_stack.ss_size = kHostStack;
    fiber_.uc_link = &caller_;
    makecontext(&fiber_, &HostStack::entry, 0);
    void* fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&fake_stack, stack_, kHostStack);
    if (swapcontext(&caller_, &fiber_) != 0) std::abort();
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
  }

 private:
  HostStack() {
    const long page = sysconf(_SC_PAGESIZE);
    void* m = mmap(nullptr, kHostStack + static_cast<std::size_t>(page), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED || mprotect(m, static_cast<std::size_t>(page), PROT_NONE) != 0) std::abort();
    stack_ = static_cast<char*>(m) + page;
  }
  static void entry() {
    HostStack& s = get();
    __sanitizer_finish_switch_fiber(nullptr, &s.caller_bottom_, &s.caller_size_);
    s.fn_(s.arg_);
    // Leaving for good: back to the caller's stack through uc_link.
    __sanitizer_start_switch_fiber(nullptr, s.caller_bottom_, s.caller_size_);
  }
  char* stack_ = nullptr;
  ucontext_t fiber_{};
  ucontext_t caller_{};
  const void* caller_bottom_ = nullptr;
  std::size_t caller_size_ = 0;
  void (*fn_)(void*) = nullptr;
  void* arg_ = nullptr;
};

template <typename Fn>
void on_host_stack(Fn fn) {
  HostStack::get().run([](void* p) { (*static_cast<Fn*>(p))(); }, &fn);
}

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "kaldrix fuzz: %s\n", what);
  std::abort();
}

// Every this many checks of the report, its text is checked in full: asked for with request
// 801, parsed back, and compared with the JSON library's own text of the report. The checks in
// between are cheap: the report's shape and a few of its members against the round's record.
constexpr unsigned kFullCheckEvery = 1000;

// Asks for the report text with a buffer that always fits; the text and its length.
inline std::pair<const char*, std::size_t> ask_report_text(KALDRIX& dev) {
  static std::vector<char> out(1u << 20);
  int out_len = -5;
  if (dev.DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()), out_len) != 0)
    fail("801 refused a buffer that fits");
  if (out_len <= 0 || static_cast<std::size_t>(out_len) > out.size()) fail("801 length out of range");
  const std::size_t n = static_cast<std::size_t>(out_len);
  if (out[n - 1] != '\n') fail("801 text does not end in a line feed");
  return {out.data(), n};
}

// The report text checked in full: one JSON text, the library's very bytes for the report.
inline void check_report_text(KALDRIX& dev) {
  const std::pair<const char*, std::size_t> text = ask_report_text(dev);
  const char* const begin = text.first;
  const std::size_t n = text.second;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  std::string errors;
  if (!reader->parse(begin, begin + n, &parsed, &errors)) fail("801 text is not JSON");
  if (std::string(begin, n) != Json::FastWriter().write(dev.json_data_))
    fail("801 text is not the JSON library's text of the report");
}

inline const Json::Value* report_member(const Json::Value& report, const char* name) {
  return report.find(name, name + std::strlen(name));
}

// The report after a round: an object whose members show the unit's registers. Checked where
// the round built it (the conventions that walk it); elsewhere a build would cost more than the
// rest of the input, and the full check builds it now and then.
inline void check_report(KALDRIX& dev) {
  static unsigned checks = 0;
  if (checks++ % kFullCheckEvery == 0) {
    check_report_text(dev);
    return;
  }
  if (dev.b_mode_ != 1 && dev.b_mode_ != 3 && dev.b_mode_ != 5) return;
  dev.GenJsonData();
  std::lock_guard<std::mutex> lock(dev.data_mutex_);
  if (!dev.report_ready_) return;
  const Json::Value& report = dev.json_data_;
  if (!report.isObject() || report.size() < 699) fail("the report lacks members");
  // Two rounds within one clock second share one build, so the members show a register value,
  // not necessarily the last round's.
  const Json::Value* hw = report_member(report, "系统硬件编码");
  const Json::Value* t = report_member(report, "环境温度");
  const Json::Value* when = report_member(report, "更新时间");
  if (hw == nullptr || !hw->isDouble() || hw->asDouble() < 0 || hw->asDouble() > 65535 ||
      hw->asDouble() != std::floor(hw->asDouble()))
    fail("the hardware code is no register value");
  const double tenths = t != nullptr && t->isDouble() ? std::round(t->asDouble() * 10) : -1;
  if (tenths < 0 || tenths > 65535 ||
      t->asDouble() != static_cast<double>(static_cast<float>(tenths) / 10.0f))
    fail("the temperature is no register value in tenths");
  if (when == nullptr || !when->isString()) fail("the report has no update time");
}

}  // namespace kaldrix_fuzz
