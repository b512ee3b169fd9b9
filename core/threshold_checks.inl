// UniDataDevice threshold checks: AO report on change and signal thresholds with hysteresis.
#pragma once

#include "number_text.h"
#include "report_members.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace kaldrix {
namespace detail {

// The report's member `name`, or null when the report has none. Never adds a member, and never
// throws: a report that is not an object (the host holds its address) has no members.
inline const Json::Value* FindReportMember(const Json::Value& report, const std::string& name) {
  if (!report.isObject()) return nullptr;
  return report.find(name.data(), name.data() + name.size());
}

// A threshold table's report values, one per entry in the table's order: whether the member is
// a number (not a status word, not missing), and its value as the JSON library converts it.
struct ThresholdReading {
  bool numeric;
  float value;
};

// Read in one pass beside the report (both keep their names in byte order), before any host call,
// so that nothing in the report is held on to while the host runs.
inline void ReadThresholdReadings(const Json::Value& report, const SignalThresholdMap& map,
                                  std::vector<ThresholdReading>& readings) {
  readings.clear();
  readings.reserve(map.size());
  ReportMemberPass pass(report);
  for (const auto& entry : map) {
    const std::string& name = entry.first;
    const Json::Value* member = pass.next(name.data(), name.size());
    if (member == nullptr) member = FindReportMember(report, name);
    const bool numeric = member != nullptr && member->isNumeric();
    readings.push_back({numeric, numeric ? member->asFloat() : 0.0f});
  }
}

// Whether two tables name the same report members in the same order.
inline bool SameNames(const SignalThresholdMap& a, const SignalThresholdMap& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
    if (i->first != j->first) return false;
  return true;
}

}  // namespace detail

template <typename Record, typename Base, int DataType>
int UniDataDevice<Record, Base, DataType>::CheckAOReport(const std::string& id6,
                                                         const std::string& id, float value) {
  auto it = this->bao_settings_.find(id);
  if (it == this->bao_settings_.end()) {
    auto from = this->bao_settings_.find(id6);
    if (from == this->bao_settings_.end()) return 0;
    // From now on the configured id has its own entry.
    it = this->bao_settings_.emplace(id, from->second).first;
  }
  auto& s = it->second;
  const std::time_t now = clock::now();

  bool report = false;
  if (s.abs_enable) {
    if (value > s.last_value + s.abs_band || value < s.last_value - s.abs_band) report = true;
  }
  if (s.pct_enable) {
    // The band is last_value +- |last_value| * pct_band / 100; for a negative last_value the
    // factors swap sides, or the limits would cross and every value would report.
    const float above = (s.last_value >= 0 ? s.pct_band + 100 : 100 - s.pct_band);
    const float below = (s.last_value >= 0 ? 100 - s.pct_band : s.pct_band + 100);
    if (value > s.last_value * above / 100 || value < s.last_value * below / 100) report = true;
  }
  if (s.period_enable) {
    // A last report later than now means the clock was set back: the period restarts from now,
    // or it would stay silent until the clock caught up again, hours or years later.
    if (static_cast<std::int64_t>(s.last_time) > static_cast<std::int64_t>(now))
      s.last_time = static_cast<std::uint32_t>(now);
    // Whole seconds: a float holds epoch seconds only to 128 s.
    if (static_cast<double>(now) >
        static_cast<double>(s.last_time) + static_cast<double>(s.period_min) * 60.0)
      report = true;
  }
  if (!report) return 0;

  s.last_value = value;
  s.last_time = static_cast<std::uint32_t>(now);
  Base::CheckAOReport(id, value);
  return 1;
}

template <typename Record, typename Base, int DataType>
void UniDataDevice<Record, Base, DataType>::CheckSignalThresholdMap(SignalThresholdMap& map,
                                                                    bool upper) {
  std::vector<detail::ThresholdReading> readings;
  detail::ReadThresholdReadings(json_data_, map, readings);
  CheckSignalThresholdMap(map, upper, readings);
}

template <typename Record, typename Base, int DataType>
void UniDataDevice<Record, Base, DataType>::CheckSignalThresholdMap(
    SignalThresholdMap& map, bool upper, const std::vector<detail::ThresholdReading>& readings) {
  const bool dot = detail::DecimalPointIsDot();
  std::string description;  // its buffer kept from entry to entry
  std::size_t i = 0;
  for (auto& entry : map) {
    const detail::ThresholdReading& reading = readings[i++];
    if (!reading.numeric) continue;  // a status word or no reading
    const std::string& name = entry.first;
    SignalThreshold& t = entry.second;
    const float v = reading.value;
    const float threshold = std::get<kThreshold>(t);
    const float recover = std::get<kRecover>(t);
    bool& active = std::get<kActive>(t);
    // Hysteresis: raised at the threshold, cleared only at the recovery value.
    if (!active) {
      if (upper ? v >= threshold : v <= threshold) active = true;
    } else {
      if (upper ? v <= recover : v >= recover) active = false;
    }
    const std::string value_text = detail::ThresholdText(v, dot);
    description.clear();
    if (active) {
      const char* above = upper ? "高于阈值:" : "低于阈值:";
      const std::string limit_text = detail::ThresholdText(threshold, dot);
      description.reserve(32 + value_text.size() + limit_text.size());
      description.append("当前值").append(value_text).append(above).append(limit_text);
    }
    this->CheckThresholdBool(std::get<kLevel>(t), name, std::get<kAlarmId>(t), value_text,
                             description, active, 1);
  }
}

}  // namespace kaldrix
