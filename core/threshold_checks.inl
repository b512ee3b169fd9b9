// UniDataDevice threshold checks: AO report on change and signal thresholds with hysteresis.
#pragma once

#include <langinfo.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <system_error>

namespace kaldrix {
namespace detail {

// A float as the host receives it in threshold texts: nine significant digits, as "%.*g" with
// precision 9 writes it. std::to_chars writes exactly printf's text in the C locale, at a fraction
// of its cost; printf itself writes it where the locale's decimal point is another one.
inline std::string ThresholdText(float v) {
  char buf[32];
  const double d = static_cast<double>(v);
  const char* point = nl_langinfo(RADIXCHAR);
  if (std::isfinite(d) && point != nullptr && point[0] == '.' && point[1] == '\0') {
    const std::to_chars_result r =
        std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 9);
    if (r.ec == std::errc()) return std::string(buf, r.ptr);
  }
  std::snprintf(buf, sizeof buf, "%.*g", 9, d);
  return buf;
}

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
  for (auto& entry : map) {
    const std::string& name = entry.first;
    SignalThreshold& t = entry.second;
    const Json::Value* member = detail::FindReportMember(json_data_, name);
    if (member == nullptr || !member->isNumeric()) continue;  // a status word or no reading
    const float v = member->asFloat();
    const float threshold = std::get<kThreshold>(t);
    const float recover = std::get<kRecover>(t);
    bool& active = std::get<kActive>(t);
    // Hysteresis: raised at the threshold, cleared only at the recovery value.
    if (!active) {
      if (upper ? v >= threshold : v <= threshold) active = true;
    } else {
      if (upper ? v <= recover : v >= recover) active = false;
    }
    const std::string value_text = detail::ThresholdText(v);
    std::string description;
    if (active)
      description = "当前值" + value_text + (upper ? "高于阈值:" : "低于阈值:") +
                    detail::ThresholdText(threshold);
    this->CheckThresholdBool(std::get<kLevel>(t), name, std::get<kAlarmId>(t), value_text,
                             description, active, 1);
  }
}

}  // namespace kaldrix
