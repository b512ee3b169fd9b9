// The JSON data report of the last completed round.
#include "kaldrix.h"
#include "signals.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>

using kaldrix::kBranchCount;
using kaldrix::kBranchReadingCount;
using kaldrix::kLineCount;
using kaldrix::kLineReadingCount;

namespace {

// Every top-level member of the report has a slot, numbered in build order.
constexpr int kSystemSlot = 0;
constexpr int kLineSlot = kSystemSlot + 4;
constexpr int kBranchSlot = kLineSlot + kLineCount * static_cast<int>(kLineReadingCount);
constexpr int kSysAlarmSlot = kBranchSlot + kBranchCount * static_cast<int>(kBranchReadingCount);
constexpr int kAlertArraySlot = kSysAlarmSlot + 1;
constexpr int kLineStateSlot = kAlertArraySlot + 1;
constexpr int kSwitchSlot = kLineStateSlot + 4;
constexpr int kTemperatureSlot = kSwitchSlot + kBranchCount;
constexpr int kHumiditySlot = kTemperatureSlot + 1;
constexpr int kUpdateTimeSlot = kHumiditySlot + 1;
constexpr int kSlotCount = kUpdateTimeSlot + 1;
static_assert(kSlotCount == kaldrix::kReportMemberCount, "the report has 699 members");
constexpr int kReadingCount = kSysAlarmSlot - kLineSlot;  // the lines' and branches' readings

int line_slot(int line, std::size_t reading) {
  return kLineSlot + line * static_cast<int>(kLineReadingCount) + static_cast<int>(reading);
}
int branch_slot(int number, std::size_t reading) {
  return kBranchSlot + (number - 1) * static_cast<int>(kBranchReadingCount) +
         static_cast<int>(reading);
}

// The names of every slot, and the slots in the byte order of their names, which is the order in
// which the report object keeps its members.
struct ReportLayout {
  std::string system[4] = {"系统硬件编码", "系统软件版本号", "系统序列号1", "系统序列号2"};
  std::string sys_alarm = "系统总告警状态";
  std::string alert_array = "AlertArray";
  // inline_a_switch, inline_a_spd, inline_b_switch, inline_b_spd in record order.
  std::string line_state[4] = {"A路进线开关告警状态", "A路进线防雷器告警状态",
                               "B路进线开关告警状态", "B路进线防雷器告警状态"};
  std::string temperature = "环境温度";
  std::string humidity = "环境湿度";
  std::string update_time = "更新时间";

  std::array<const std::string*, kSlotCount> name{};

  // Where a reading's pair lies in the record, so that a build decodes it as it meets its member
  // rather than block by block through the name-taking writers.
  struct Reading {
    std::uint16_t offset;  // bytes into KALDRIX_Data_t
    bool is_signed;
    double divisor;
  };
  // The slots in the byte order of their names, with what the walk needs of each at hand.
  struct NamedSlot {
    const char* name;
    std::uint32_t length;
    std::uint16_t slot;
    bool is_reading;
    Reading reading;
  };
  std::array<NamedSlot, kSlotCount> in_name_order{};
  // The readings in slot order, from kLineSlot on.
  std::array<Reading, kReadingCount> reading_at{};

  ReportLayout() {
    const kaldrix::SignalNames& ready = kaldrix::empty_prefix_names();
    for (int i = 0; i < 4; ++i) name[kSystemSlot + i] = &system[i];
    for (int l = 0; l < kLineCount; ++l)
      for (std::size_t r = 0; r < kLineReadingCount; ++r) name[line_slot(l, r)] = &ready.line[l][r];
    for (int n = 1; n <= kBranchCount; ++n)
      for (std::size_t r = 0; r < kBranchReadingCount; ++r)
        name[branch_slot(n, r)] = &ready.branch_reading[n - 1][r];
    name[kSysAlarmSlot] = &sys_alarm;
    name[kAlertArraySlot] = &alert_array;
    for (int i = 0; i < 4; ++i) name[kLineStateSlot + i] = &line_state[i];
    for (int n = 1; n <= kBranchCount; ++n) name[kSwitchSlot + n - 1] = &ready.switch_state[n - 1];
    name[kTemperatureSlot] = &temperature;
    name[kHumiditySlot] = &humidity;
    name[kUpdateTimeSlot] = &update_time;
    std::array<Reading, kSlotCount> reading_of{};
    std::array<bool, kSlotCount> is_reading{};
    const auto add = [&](int slot, std::size_t offset, const kaldrix::ReadingSignal& sig) {
      reading_of[slot] = Reading{static_cast<std::uint16_t>(offset), sig.is_signed, sig.divisor};
      is_reading[slot] = true;
      reading_at[slot - kLineSlot] = reading_of[slot];
    };
    const std::size_t line_at[kLineCount] = {offsetof(KALDRIX_Data_t, inline_a),
                                             offsetof(KALDRIX_Data_t, inline_b)};
    for (int l = 0; l < kLineCount; ++l)
      for (std::size_t r = 0; r < kLineReadingCount; ++r)
        add(line_slot(l, r), line_at[l] + kaldrix::kLineSignals[r].offset,
            kaldrix::kLineSignals[r]);
    for (int n = 1; n <= kBranchCount; ++n) {
      const int k = (n - 1) / kaldrix::kBranchesPerFeeder;
      const int j = (n - 1) % kaldrix::kBranchesPerFeeder;
      const std::size_t feeder_at = offsetof(KALDRIX_Data_t, feeder) +
                                    static_cast<std::size_t>(k) * sizeof(KALDRIX_Feeder_t);
      for (std::size_t r = 0; r < kBranchReadingCount; ++r)
        add(branch_slot(n, r),
            feeder_at + kaldrix::kBranchSignals[r].offset +
                static_cast<std::size_t>(kaldrix::kBranchPairStride * j),
            kaldrix::kBranchSignals[r]);
    }
    std::array<std::uint16_t, kSlotCount> order{};
    for (int s = 0; s < kSlotCount; ++s) order[s] = static_cast<std::uint16_t>(s);
    std::sort(order.begin(), order.end(),
              [this](std::uint16_t a, std::uint16_t b) { return *name[a] < *name[b]; });
    for (int i = 0; i < kSlotCount; ++i) {
      const std::uint16_t slot = order[i];
      const std::string& n = *name[slot];
      in_name_order[i] = NamedSlot{n.data(), static_cast<std::uint32_t>(n.size()), slot,
                                   is_reading[slot], reading_of[slot]};
    }
  }
};
const ReportLayout& layout() {
  static const ReportLayout l;
  return l;
}

// Byte order of member names, as the JSON library orders object members. Most names met are the
// one asked for: equal lengths and bytes are settled before the ordering is worked out.
int compare_name(const char* begin, const char* end, const char* name, std::size_t name_length) {
  const std::size_t length = static_cast<std::size_t>(end - begin);
  if (length == name_length && std::memcmp(begin, name, length) == 0) return 0;
  const int c = std::memcmp(begin, name, std::min(length, name_length));
  if (c != 0) return c;
  return length < name_length ? -1 : 1;
}

void set_number(Json::Value& member, double value);

// decode_reading's value, decoded here where the compiler sees it: this runs for every reading.
double reading_of(const std::uint8_t* record, const ReportLayout::Reading& r) {
  std::uint16_t pair[2];
  std::memcpy(pair, record + r.offset, sizeof pair);
  const double raw = r.is_signed ? static_cast<double>(kaldrix_pair_s32(pair[0], pair[1]))
                                 : static_cast<double>(kaldrix_pair_u32(pair[0], pair[1]));
  return raw / r.divisor;
}
void set_reading(Json::Value& member, const std::uint8_t* record, const ReportLayout::Reading& r) {
  set_number(member, reading_of(record, r));
}

// Whether `size` bytes at `offset` differ between `record` and the record `was` that the report's
// members show; with no such record (null), every member is written.
bool differs(const std::uint8_t* record, const std::uint8_t* was, std::size_t offset,
             std::size_t size) {
  return was == nullptr || std::memcmp(record + offset, was + offset, size) != 0;
}

// The readings whose register pairs changed since `was`, written without a look at what their
// members hold; the others hold the very value they would be given. Readings mostly stay as they
// were, so one comparison of the whole area goes first.
void write_changed_readings(Json::Value* const* members, const std::uint8_t* record,
                            const std::uint8_t* was) {
  constexpr std::size_t begin = offsetof(KALDRIX_Data_t, inline_a);
  constexpr std::size_t end = offsetof(KALDRIX_Data_t, sys_alarm);
  static_assert((end - begin) / 4 == kReadingCount, "the area holds the readings' pairs alone");
  if (!differs(record, was, begin, end - begin)) return;
  const ReportLayout& l = layout();
  for (int i = 0; i < kReadingCount; ++i) {
    const ReportLayout::Reading& r = l.reading_at[i];
    if (!differs(record, was, r.offset, 4)) continue;
    Json::Value number(reading_of(record, r));
    members[kLineSlot + i]->swapPayload(number);
  }
}

// Finds the member of every slot in one walk through the report beside the slots in name order,
// instead of a tree search per member, and writes each reading of `record` as its member is met;
// members the host may have added are passed over, and missing ones (all of them at the first
// build) are created. The walk counts the members left rather than comparing iterators, which
// are calls into the JSON library.
void find_members(Json::Value& report, Json::Value** members, const std::uint8_t* record) {
  const ReportLayout& l = layout();
  std::uint16_t missing[kSlotCount];
  int missing_count = 0;
  Json::Value::iterator it = report.begin();
  Json::ArrayIndex left = report.size();
  for (int i = 0; i < kSlotCount; ++i) {
    const ReportLayout::NamedSlot& want = l.in_name_order[i];
    Json::Value* found = nullptr;
    for (; left != 0; ++it, --left) {
      const char* name_end = nullptr;
      const char* name = it.memberName(&name_end);
      const int c = compare_name(name, name_end, want.name, want.length);
      if (c > 0) break;
      if (c == 0) {
        found = &*it;
        ++it;
        --left;
        break;
      }
    }
    if (found == nullptr) {
      missing[missing_count++] = static_cast<std::uint16_t>(i);
      continue;
    }
    members[want.slot] = found;
    if (want.is_reading) set_reading(*found, record, want.reading);
  }
  for (int m = 0; m < missing_count; ++m) {
    const ReportLayout::NamedSlot& want = l.in_name_order[missing[m]];
    Json::Value& created = report[*l.name[want.slot]];
    members[want.slot] = &created;
    if (want.is_reading) set_reading(created, record, want.reading);
  }
}

// A slot's member: from the build's index while a build runs, else looked up by name.
Json::Value& member(Json::Value** members, Json::Value& report, int slot) {
  return members != nullptr ? *members[slot] : report[*layout().name[slot]];
}

// Temperature and humidity keep the report's established single-precision form: 253 shows as
// 25.299999237060547, not 25.3.
double single_tenths(std::uint16_t word) {
  return static_cast<double>(static_cast<float>(word) / 10.0f);
}

// Most readings are the same as the round before: a member that holds the very same real (bit
// for bit, so that -0 and 0 stay apart) is left as it is, which spares making a value.
void set_number(Json::Value& member, double value) {
  if (member.type() == Json::realValue) {
    const double held = member.asDouble();
    if (std::memcmp(&held, &value, sizeof held) == 0) return;
  }
  Json::Value number(value);
  member.swapPayload(number);
}

// Most texts are the same from one round to the next; keeping an equal string spares its copy.
void set_text(Json::Value& member, const char* text, std::size_t length) {
  const char* begin = nullptr;
  const char* end = nullptr;
  if (member.type() == Json::stringValue && member.getString(&begin, &end) &&
      static_cast<std::size_t>(end - begin) == length && std::memcmp(begin, text, length) == 0)
    return;
  Json::Value copy(text, text + length);
  member.swapPayload(copy);
}
void set_text(Json::Value& member, const char* text) { set_text(member, text, std::strlen(text)); }

// An object, replacing whatever else the host may have put there, so that the build never meets a
// type it cannot write into.
Json::Value& object_at(Json::Value& value) {
  if (!value.isObject()) value = Json::Value(Json::objectValue);
  return value;
}

// The update time, "%u-%u-%u %u:%u:%u" of the record's local time.
void set_update_time(Json::Value& member, const KALDRIX_Data_t& round);

// Holds the build's member index for the length of the build only.
class BuildMembers {
 public:
  BuildMembers(Json::Value**& slot, Json::Value** members) : slot_(slot) { slot_ = members; }
  ~BuildMembers() { slot_ = nullptr; }
  BuildMembers(const BuildMembers&) = delete;
  BuildMembers& operator=(const BuildMembers&) = delete;

 private:
  Json::Value**& slot_;
};

}  // namespace

void KALDRIX::GenJsonData() {
  std::lock_guard<std::mutex> lock(data_mutex_);
  // Built from the copy of the last completed round, never from data_: the poll cycle may be
  // halfway through the next round. Once per completed round: two rounds may fall in one second.
  if (json_round_ == report_round_) return;
  // Marked unbuilt until the last member is written, so that a build the JSON library aborts
  // (memory exhausted) is done again by the next request or round.
  json_round_ = kUnbuilt;
  ++json_version_;
  const KALDRIX_Data_t& round = report_record_;
  const std::uint8_t* const record = reinterpret_cast<const std::uint8_t*>(&round);
  const ReportLayout& names = layout();

  // The members the last build found are written straight into while the driver alone can reach
  // the report, and only where the record differs from the one they show. Once its address is
  // out, the host may remove or replace any of them unseen, and every build finds them anew and
  // writes each one.
  kaldrix::ReportKept& kept = report_kept_;
  const bool reuse = kept.valid && !report_shared_;
  kept.valid = false;
  Json::Value** const members = kept.members.data();
  const std::uint8_t* const was =
      reuse ? reinterpret_cast<const std::uint8_t*>(&kept.shown) : nullptr;
  if (reuse) {
    write_changed_readings(members, record, was);
  } else {
    // Every reading with the same values _kaldrix_Inline and _kaldrix_Feeder write for the empty
    // prefix, as the walk meets it.
    find_members(object_at(json_data_), members, record);
  }
  const BuildMembers in_build(build_members_, members);

  constexpr std::size_t kSysInfoAt = offsetof(KALDRIX_Data_t, sys_info);
  if (differs(record, was, kSysInfoAt, sizeof(KALDRIX_SysInfo_t))) {
    KALDRIX_SysInfo_t sys;
    std::memcpy(&sys, &round.sys_info, sizeof sys);
    const std::uint16_t system_words[4] = {sys.hw_code, sys.sw_version, sys.serial1, sys.serial2};
    for (int i = 0; i < 4; ++i)
      set_number(*members[kSystemSlot + i],
                 static_cast<double>(static_cast<float>(system_words[i])));
  }

  std::uint16_t alarm_words[5];  // sys_alarm, then the four line states
  constexpr std::size_t kAlarmAt = offsetof(KALDRIX_Data_t, sys_alarm);
  if (differs(record, was, kAlarmAt, sizeof alarm_words)) {
    std::memcpy(alarm_words, &round.sys_alarm, sizeof alarm_words);
    const bool sys_alarm = alarm_words[0] == 1;
    set_text(*members[kSysAlarmSlot], sys_alarm ? "告警" : "正常");
    Json::Value& alerts = object_at(*members[kAlertArraySlot]);
    alerts[names.sys_alarm] = sys_alarm;
    for (int i = 0; i < 4; ++i) {
      const std::uint16_t word = alarm_words[1 + i];
      set_text(*members[kLineStateSlot + i], kaldrix::state_word_text(word));
      // An alarm once seen stays flagged for the life of the driver.
      if (word == 1) alerts[names.line_state[i]] = 1;
    }
  }

  // What _kaldrix_SwitchStatus writes for the empty prefix, straight into the members.
  std::uint16_t switch_words[kBranchCount];
  static_assert(sizeof switch_words == sizeof round.switch_status, "a state word per branch");
  constexpr std::size_t kSwitchesAt = offsetof(KALDRIX_Data_t, switch_status);
  if (differs(record, was, kSwitchesAt, sizeof switch_words)) {
    std::memcpy(switch_words, &round.switch_status, sizeof switch_words);
    for (int i = 0; i < kBranchCount; ++i)
      if (differs(record, was, kSwitchesAt + sizeof switch_words[0] * i, sizeof switch_words[0]))
        set_text(*members[kSwitchSlot + i], kaldrix::state_word_text(switch_words[i]));
  }

  const std::uint16_t temperature = round.temperature;
  const std::uint16_t humidity = round.humidity;
  if (differs(record, was, offsetof(KALDRIX_Data_t, temperature), sizeof temperature))
    set_number(*members[kTemperatureSlot], single_tenths(temperature));
  if (differs(record, was, offsetof(KALDRIX_Data_t, humidity), sizeof humidity))
    set_number(*members[kHumiditySlot], single_tenths(humidity));

  if (differs(record, was, offsetof(KALDRIX_Data_t, time_stamp), sizeof(SMD_TTIME)))
    set_update_time(*members[kUpdateTimeSlot], round);
  std::memcpy(&kept.shown, &round, sizeof round);
  kept.valid = !report_shared_;
  json_time_ = report_time_;
  json_round_ = report_round_;
}

namespace {

void set_update_time(Json::Value& member, const KALDRIX_Data_t& round) {
  SMD_TTIME t;
  std::memcpy(&t, &round.time_stamp, sizeof t);
  // "%u-%u-%u %u:%u:%u", without printf's cost.
  char when[48];
  char* p = when;
  const unsigned fields[6] = {unsigned{t.year}, unsigned{t.month},  unsigned{t.day},
                              unsigned{t.hour}, unsigned{t.minute}, unsigned{t.second}};
  const char separators[6] = {'-', '-', ' ', ':', ':', '\0'};
  for (int i = 0; i < 6; ++i) {
    p = std::to_chars(p, when + sizeof when, fields[i]).ptr;
    if (separators[i] != '\0') *p++ = separators[i];
  }
  set_text(member, when, static_cast<std::size_t>(p - when));
}

}  // namespace

// With the empty prefix and a known label or branch, the names are the ready-made ones; any other
// prefix is formatted on the spot from the same templates.

void KALDRIX::_kaldrix_Inline(const std::uint8_t* block, const char* prefix, int,
                              const char* line) {
  report_kept_.valid = false;  // written outside a build: the members no longer show its record
  const int l = prefix[0] == '\0' ? kaldrix::line_index(line) : -1;
  for (std::size_t r = 0; r < kLineReadingCount; ++r) {
    const kaldrix::ReadingSignal& s = kaldrix::kLineSignals[r];
    const double value = kaldrix::decode_reading(block, s.offset, s.is_signed, s.divisor);
    if (l >= 0)
      set_number(member(build_members_, json_data_, line_slot(l, r)), value);
    else
      json_data_[kaldrix::format_signal_name(s.name_template, prefix, line)] = value;
  }
}

void KALDRIX::_kaldrix_Feeder(const std::uint8_t* block, const char* prefix, int,
                              const char* name1, const char* name2, const char* name3) {
  report_kept_.valid = false;
  const char* branch_names[kaldrix::kBranchesPerFeeder] = {name1, name2, name3};
  int numbers[kaldrix::kBranchesPerFeeder] = {};
  if (prefix[0] == '\0')
    for (int j = 0; j < kaldrix::kBranchesPerFeeder; ++j)
      numbers[j] = kaldrix::branch_number(branch_names[j]);
  for (std::size_t r = 0; r < kBranchReadingCount; ++r) {
    const kaldrix::ReadingSignal& s = kaldrix::kBranchSignals[r];
    for (int j = 0; j < kaldrix::kBranchesPerFeeder; ++j) {
      const std::size_t offset =
          s.offset + static_cast<std::size_t>(kaldrix::kBranchPairStride * j);
      const double value = kaldrix::decode_reading(block, offset, s.is_signed, s.divisor);
      if (numbers[j] > 0)
        set_number(member(build_members_, json_data_, branch_slot(numbers[j], r)), value);
      else
        json_data_[kaldrix::format_signal_name(s.name_template, prefix, branch_names[j])] = value;
    }
  }
}

void KALDRIX::_kaldrix_SwitchStatus(const std::uint8_t* word, const char* prefix, int number,
                                    const char*) {
  report_kept_.valid = false;
  std::uint16_t state;
  std::memcpy(&state, word, sizeof state);
  const char* text = kaldrix::state_word_text(state);
  if (prefix[0] == '\0' && number >= 1 && number <= kBranchCount)
    set_text(member(build_members_, json_data_, kSwitchSlot + number - 1), text);
  else
    set_text(json_data_[kaldrix::format_signal_name(kaldrix::kSwitchNameTemplate, prefix, number)],
             text);
}
