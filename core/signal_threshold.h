// Per-signal threshold with hysteresis, keyed by report member name.
#pragma once

#include <map>
#include <string>
#include <tuple>

namespace kaldrix {

// alarm_id, threshold (becomes active), recover (clears), active, level
using SignalThreshold = std::tuple<std::string, float, float, bool, int>;
using SignalThresholdMap = std::map<std::string, SignalThreshold>;

enum SignalThresholdField { kAlarmId = 0, kThreshold = 1, kRecover = 2, kActive = 3, kLevel = 4 };

}  // namespace kaldrix
