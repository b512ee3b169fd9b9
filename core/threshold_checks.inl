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
  // The map's values are read from the report first, in one pass beside it (both keep their names
  // in byte order), and only then is the host called: nothing in the report is held on to while
  // the host runs.
  struct Reading {
    bool numeric;
    float value;
  };
  std::vector<Reading> readings;
  readings.reserve(map.size());
  detail::ReportMemberPass pass(json_data_);
  for (const auto& entry : map) {
    const std::string& name = entry.first;
    const Json::Value* member = pass.next(name.data(), name.size());
    if (member == nullptr) member = detail::FindReportMember(json_data_, name);
    const bool numeric = member != nullptr && member->isNumeric();  // not a status word
    readings.push_back({numeric, numeric ? member->asFloat() : 0.0f});
  }
  const bool dot = detail::DecimalPointIsDot();
  std::string description;  // its buffer kept from entry to entry
  std::size_t i = 0;
  for (auto& entry : map) {
    const Reading& reading = readings[i++];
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
