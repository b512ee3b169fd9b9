// What the "mobile" walk needs of its tables, read once from them instead of on every entry of
// every round: the ALARM entries split into report name, alarm id and comparison, the fixed start
// of each entry's message, the entries' descriptions and signal names, and the order of the alarm
// ids, in which the host's threshold tables are read beside them in one pass.
#pragma once

#include <json/value.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kaldrix {
namespace detail {

enum class MobileComparison : unsigned char { kUpper, kLower, kEqual, kNotEqual, kNone };

struct MobileEntry {
  std::string id;                   // the alarm id: the ALARM value up to its first comma
  std::string prefix;               // "dataName:NAME alarmId:ID alarmComp:COMPARISON level:"
  std::uint32_t name_length = 0;    // NAME: the ALARM key up to its first '_', after "dataName:"
  std::uint32_t comparison_at = 0;  // where COMPARISON starts in `prefix`
  std::uint32_t comparison_length = 0;
  MobileComparison comparison = MobileComparison::kNone;
  // Copies of the entry's description and signal name, where the tables had them.
  bool has_desc = false;
  bool has_signal = false;
  std::string desc;
  std::string signal;
  // " vs LIMIT\n" for the host's limit it was last written for (its bits); the host's limits
  // rarely change.
  bool limit_known = false;
  std::uint32_t limit_bits = 0;
  std::string limit_suffix;

  std::string_view name() const { return std::string_view(prefix).substr(9, name_length); }
  std::string_view comparison_text() const {
    return std::string_view(prefix).substr(comparison_at, comparison_length);
  }
};

// A report value of the walk, taken before any host call: a plain real by value, anything else
// as a copy in MobilePlan::others.
struct MobileReading {
  double real;
  std::int32_t other;  // index into MobilePlan::others, or -1 for a plain real
};

struct MobilePlan {
  // The tables it was made from: InitSetting bumps the device's table version whenever it may
  // change them, and the sizes change with every entry added to them.
  bool made = false;
  std::uint64_t tables_version = 0;
  std::size_t alarm_size = 0, desc_size = 0, signal_size = 0;

  std::vector<MobileEntry> entries;  // in the order of the ALARM table
  std::vector<std::uint32_t> by_id;  // the entries' indices in the order of their alarm ids

  // Per walk, kept for their buffers.
  std::vector<int> levels;
  std::vector<float> limits;
  std::vector<MobileReading> readings;
  std::vector<Json::Value> others;
  std::string line;
  std::string text;
};

using TextTable = std::map<std::string, std::string>;

inline MobileComparison ParseMobileComparison(std::string_view c) {
  if (c == "upper") return MobileComparison::kUpper;
  if (c == "lower") return MobileComparison::kLower;
  if (c == "equal") return MobileComparison::kEqual;
  if (c == "notequal") return MobileComparison::kNotEqual;
  return MobileComparison::kNone;
}

// Makes the plan again when the tables may have changed since it was made.
inline void PrepareMobilePlan(MobilePlan& plan, const TextTable& alarm, const TextTable& desc,
                              const TextTable& signal, std::uint64_t tables_version) {
  if (plan.made && plan.tables_version == tables_version && plan.alarm_size == alarm.size() &&
      plan.desc_size == desc.size() && plan.signal_size == signal.size())
    return;
  plan.entries.clear();
  plan.entries.reserve(alarm.size());
  for (const auto& [key, value] : alarm) {
    MobileEntry e;
    const std::size_t name_length = std::min(key.find('_'), key.size());
    const std::size_t comma = value.find(',');
    e.id = value.substr(0, comma);
    // Without a comma the whole value is both the id and the comparison.
    const std::string_view comparison =
        comma == std::string::npos ? std::string_view(value)
                                   : std::string_view(value).substr(comma + 1);
    e.prefix.reserve(9 + name_length + 9 + e.id.size() + 11 + comparison.size() + 7);
    e.prefix.append("dataName:").append(key, 0, name_length).append(" alarmId:").append(e.id);
    e.prefix.append(" alarmComp:");
    e.comparison_at = static_cast<std::uint32_t>(e.prefix.size());
    e.prefix.append(comparison).append(" level:");
    e.name_length = static_cast<std::uint32_t>(name_length);
    e.comparison_length = static_cast<std::uint32_t>(comparison.size());
    e.comparison = ParseMobileComparison(comparison);
    if (const auto d = desc.find(e.id); d != desc.end()) {
      e.has_desc = true;
      e.desc = d->second;
    }
    if (const auto s = signal.find(e.id); s != signal.end()) {
      e.has_signal = true;
      e.signal = s->second;
    }
    plan.entries.push_back(std::move(e));
  }
  plan.by_id.resize(plan.entries.size());
  for (std::size_t i = 0; i < plan.by_id.size(); ++i) plan.by_id[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(plan.by_id.begin(), plan.by_id.end(), [&](std::uint32_t a, std::uint32_t b) {
    return plan.entries[a].id < plan.entries[b].id;
  });
  plan.made = true;
  plan.tables_version = tables_version;
  plan.alarm_size = alarm.size();
  plan.desc_size = desc.size();
  plan.signal_size = signal.size();
}

// The host's value for each entry's alarm id, as its table's subscript gives it: an id the table
// lacks is added with a value of zero. Where the table is not much larger than the plan, it is
// read in one pass beside the ids in their order, with the same additions.
template <typename T>
void ReadHostTable(std::map<std::string, T>& table, const MobilePlan& plan, std::vector<T>& out) {
  const std::size_t n = plan.entries.size();
  out.resize(n);
  if (table.size() > 4 * n + 16) {
    for (std::size_t i = 0; i < n; ++i) out[i] = table[plan.entries[i].id];
    return;
  }
  auto it = table.begin();
  for (const std::uint32_t i : plan.by_id) {
    const std::string& id = plan.entries[i].id;
    int c = 0;
    while (it != table.end() && (c = it->first.compare(id)) < 0) ++it;
    if (it == table.end() || c > 0) it = table.emplace_hint(it, id, T());
    out[i] = it->second;
  }
}

}  // namespace detail
}  // namespace kaldrix
