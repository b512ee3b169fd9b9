/*
 * Defines the measured operations as fixtures on a shared device base and lists them in a table
 * built once. A fixture does its setup in the constructor or in prepare with an idle meter, and
 * opens the caller's meter only around the driver call under test. Heap use is measured
 * separately, as differences of the live byte count around the life of a device. The rounds run on
 * the clock and the pending request of the bench host, which are shared by the whole process, so
 * fixtures are not meant to run in parallel.
 */
#include "figures.h"

#include "bench_host.h"
#include "poll_blocks.h"
#include "scenario.h"

#include <algorithm>
#include <cstdio>

namespace kxbench {
namespace {

// Host service calls made during the measured operations, per operation.
std::string calls_note(const HostCalls& before, const HostCalls& after, int ops) {
  if (ops <= 0) return {};
  std::string s;
  auto add = [&](const char* name, std::uint64_t a, std::uint64_t b) {
    // Services that were not called are left out, so a configuration that walks no table gives an
    // empty note.
    if (b == a) return;
    if (!s.empty()) s += ", ";
    // Whole division: 25 calls over 10 operations read as 2.
    s += std::to_string((b - a) / static_cast<std::uint64_t>(ops)) + " " + name;
  };
  add("CheckThreshold", before.check_threshold, after.check_threshold);
  add("CheckThresholdBool", before.check_threshold_bool, after.check_threshold_bool);
  add("CheckAOReport", before.check_ao_report, after.check_ao_report);
  return s;
}

// Holds the device and the register image its replies come from. The image belongs to the fixture,
// so a derived class can alter its readings without touching other figures.
class Device : public Fixture {
 protected:
  Device(Convention c, std::size_t entries) : dev_(make_device(c, entries)), image_(unit_image()) {}
  void new_round() {
    Meter idle(false);
    // The clock has to move first: a round with the same time would not count as a new report.
    advance_clock();
    run_round(*dev_, image_, idle);
  }
  std::unique_ptr<KALDRIX> dev_;
  std::vector<std::uint16_t> image_;
};

// One reply in each of the states 11 to 50 in turn (51 completes the round: measured below).
class PollReply : public Device {
 public:
  // One full unmeasured round brings the device past its first-time work before single replies are
  // fed to it.
  PollReply() : Device(Convention::Telecom, 0) { new_round(); }
  void run(Meter& meter) override {
    const kaldrix::PollBlock& b = kaldrix::kPollBlocks[next_];
    // The state is set by hand so that the reply is taken as the one for this block, whatever
    // state the call before left behind. The registers and their count must match the same block.
    dev_->poll_state_ = kaldrix::kFirstBlockState + static_cast<int>(next_);
    std::copy_n(image_.begin() + b.first_register, b.registers, dev_->reply_regs_);
    dev_->reply_count_ = b.registers;
    meter.on();
    dev_->process_payload(SPModbus::TAB_HOLDING_REGISTERS, b.registers);
    meter.off();
    // Wraps before the last block, whose reply would complete the round and add that cost to the
    // mean.
    next_ = (next_ + 1) % (kaldrix::kBlockCount - 1);
  }

 private:
  std::size_t next_ = 0;
};

// Measures a whole round, all its replies included. Moving the clock is part of run but outside
// the meter, so this figure works without a prepare step.
class Round : public Device {
 public:
  Round(Convention c, std::size_t entries) : Device(c, entries) {}
  void run(Meter& meter) override {
    advance_clock();
    // The counters run for the whole process, so the note is made from the difference over this
    // one round.
    const HostCalls before = host_calls();
    run_round(*dev_, image_, meter);
    const HostCalls after = host_calls();
    last_note_ = calls_note(before, after, 1);
  }
  std::string note() const override { return last_note_; }

 private:
  std::string last_note_;
};

// Measures building the report alone. It relies on prepare having run a new round; the telecom
// convention is used because there the round itself does not build the report.
class Rebuild : public Device {
 public:
  Rebuild() : Device(Convention::Telecom, 0) {}
  void prepare() override { new_round(); }
  void run(Meter& meter) override {
    meter.on();
    dev_->GenJsonData();
    meter.off();
  }
  std::string note() const override {
    return std::to_string(dev_->json_data_.size()) + " members, " +
           std::to_string(report_string_values()) + " string values";
  }
};

// The same with every reading of the unit changed since the round before: no member keeps its
// value, so every one is written anew.
class RebuildChanged : public Rebuild {
 public:
  // Flipping the lowest bit of each register changes both words of a pair. A second call restores
  // the earlier values, which still differ from the round just before, so the readings alternate
  // and never drift. The flip must precede new_round, or the round would carry the old values.
  void prepare() override {
    // Registers 4 to 1183 hold the lines' and feeders' register pairs.
    for (std::size_t r = 4; r < 1184 && r < image_.size(); ++r) image_[r] ^= 1;
    new_round();
  }
};

// The same once request 803 has handed out the report's address: the host may since have changed
// or removed any member, so each build finds its members anew.
class RebuildShared : public Rebuild {
 public:
  // Asking once in the constructor is enough to put the device into the shared state before the
  // first prepare; the address itself is not used.
  RebuildShared() {
    void* address = nullptr;
    int length = 0;
    dev_->DeviceIoControl(803, nullptr, 0, &address, static_cast<int>(sizeof address), length);
  }
};

// Measures the request for the report text, either as the first one after a round or as a repeat.
// In the repeated case prepare makes the first request outside the meter, so run sees only the
// second.
class Request801 : public Device {
 public:
  Request801(Convention c, bool repeated) : Device(c, 0), repeated_(repeated), out_(1 << 20) {}
  void prepare() override {
    new_round();
    if (repeated_) request();
  }
  void run(Meter& meter) override {
    meter.on();
    request();
    meter.off();
  }
  std::string note() const override {
    // A failed request shows up in the note, as its timing would otherwise pass for a very fast
    // result.
    return result_ == 0 ? std::to_string(length_) + " bytes of text"
                        : "request failed: " + std::to_string(result_);
  }

 private:
  void request() {
    result_ = dev_->DeviceIoControl(801, nullptr, 0, out_.data(), static_cast<int>(out_.size()), length_);
  }
  bool repeated_;
  std::vector<char> out_;
  int length_ = 0;
  int result_ = 0;
};

std::string entries_label(std::size_t entries) {
  return entries == kAllEntries ? "all (" + std::to_string(numeric_report_names().size()) + ")"
                                : std::to_string(entries);
}

// The third field is the number of operations, the fourth tells whether the wall-time loop must
// call prepare, and the fifth is the table size of the walk figures. The device is built only when
// the make function is called.
std::vector<Figure> make_figures() {
  std::vector<Figure> f;
  // 400 operations pass through the 40 states ten times, so each state has equal weight in the
  // mean, wherever the cycle starts.
  f.push_back({"poll_reply", "poll reply, states 11-50 (mean)", 400, false, 0,
               [] { return std::make_unique<PollReply>(); }});
  f.push_back({"round_telecom", "round, telecom (41 replies + completion)", 5, false, 0,
               [] { return std::make_unique<Round>(Convention::Telecom, 0); }});
  f.push_back({"report_rebuild", "report rebuild after a new round", 5, true, 0,
               [] { return std::make_unique<Rebuild>(); }});
  f.push_back({"report_rebuild_changed", "report rebuild, every reading changed", 5, true, 0,
               [] { return std::make_unique<RebuildChanged>(); }});
  f.push_back({"report_rebuild_shared", "report rebuild, the report's address handed out", 5,
               true, 0, [] { return std::make_unique<RebuildShared>(); }});
  f.push_back({"req801_first", "801 first after a round (telecom: builds + writes)", 5, true, 0,
               [] { return std::make_unique<Request801>(Convention::Telecom, false); }});
  f.push_back({"req801_first_built", "801 first after a round (unicom: round built it)", 5, true, 0,
               [] { return std::make_unique<Request801>(Convention::Unicom, false); }});
  f.push_back({"req801_repeat", "801 repeated in the same round", 5, true, 0,
               [] { return std::make_unique<Request801>(Convention::Unicom, true); }});
  struct Walk { Convention c; const char* id; const char* what; };
  const Walk walks[] = {{Convention::Unicom, "unicom", "AI"},
                        {Convention::Mobile, "mobile", "ALARM"},
                        {Convention::Mode5, "mode5", "4 thresholds"}};
  for (const Walk& w : walks)
    for (std::size_t n : {std::size_t{10}, std::size_t{100}, kAllEntries}) {
      const std::string tag = n == kAllEntries ? "all" : std::to_string(n);
      // Copied so that the lambda captures a value; w refers to the local array, which is gone by
      // the time the figure is made.
      const Convention c = w.c;
      f.push_back({std::string("round_") + w.id + "_" + tag,
                   std::string("round, ") + convention_word(c) + ", " + w.what + " x " +
                       entries_label(n),
                   3, false, n, [c, n] { return std::make_unique<Round>(c, n); }});
    }
  return f;
}

}  // namespace

const std::vector<Figure>& figures() {
  // Built on first use and then kept unchanged, so pointers into it, such as those from
  // find_figure, stay valid until the process ends.
  static const std::vector<Figure> f = make_figures();
  return f;
}

const Figure* find_figure(const std::string& id) {
  for (const auto& f : figures())
    if (f.id == id) return &f;
  return nullptr;
}

// Separates what the process keeps from what a device holds. The image and the output buffer are
// allocated before the first reading so that they cancel out of the differences.
HeapFigures measure_heap(int rounds) {
  HeapFigures h;
  const std::vector<std::uint16_t> image = unit_image();
  std::vector<char> out(1 << 20);
  Meter idle(false);
  auto round_and_report = [&](KALDRIX& dev) {
    advance_clock();
    run_round(dev, image, idle);
    int length = 0;
    dev.DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()), length);
  };
  const long long at_start = alloc_counts().live;
  {
    auto first = make_device(Convention::Unicom);
    round_and_report(*first);
  }
  // The first device is destroyed by now, so what remains above at_start is held once per process.
  // Taking the new base here keeps it out of the per-device figures.
  const long long base = alloc_counts().live;
  h.process_once = base - at_start;
  auto dev = make_device(Convention::Unicom);
  round_and_report(*dev);
  h.first_round = alloc_counts().live - base;
  for (int r = 1; r < rounds; ++r) {
    advance_clock();
    run_round(*dev, image, idle);
    // The report is asked for every 100 rounds and after the last one, so the final reading is
    // taken in the same state as first_round. With 10000 rounds that is at 100 to 9900 and at
    // 9999.
    if (r % 100 == 0 || r == rounds - 1) {
      int length = 0;
      dev->DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()), length);
    }
  }
  h.after_rounds = alloc_counts().live - base;
  h.rounds = rounds;
  return h;
}

std::vector<TableHeap> measure_table_heap() {
  const std::vector<std::uint16_t> image = unit_image();
  std::vector<char> out(1 << 20);
  Meter idle(false);
  std::vector<TableHeap> result;
  const struct {
    Convention c;
    const char* what;
  } tables[] = {{Convention::Unicom, "AI"}, {Convention::Mobile, "ALARM"},
                {Convention::Mode5, "4 thresholds"}};
  for (const auto& t : tables) {
    // Taken before the device exists so that its tables are included. The device is freed at the
    // end of each pass, so the next base does not contain it.
    const long long base = alloc_counts().live;
    auto dev = make_device(t.c, kAllEntries);
    advance_clock();
    run_round(*dev, image, idle);
    int length = 0;
    dev->DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()), length);
    result.push_back({std::string("heap per device, ") + convention_word(t.c) + ", " + t.what +
                          " x " + entries_label(kAllEntries) + " (info)",
                      alloc_counts().live - base});
  }
  return result;
}

double round_wire_seconds(int baud) {
  double chars = 0;
  // Each block costs 20 + 2n characters, gaps included. For 100 registers at 9600 baud that is 220
  // * 11 / 9600, about 0.25 s.
  for (const auto& b : kaldrix::kPollBlocks) chars += 8 + 3.5 + 5 + 2.0 * b.registers + 3.5;
  return chars * 11 / baud;
}

}  // namespace kxbench
