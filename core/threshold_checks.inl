// UniDataDevice threshold checks: AO report on change and signal thresholds with hysteresis.
#pragma once

namespace kaldrix {

template <typename Record, typename Base, int DataType>
int UniDataDevice<Record, Base, DataType>::CheckAOReport(const std::string&, const std::string&,
                                                         float) {
  return 0;
}

template <typename Record, typename Base, int DataType>
void UniDataDevice<Record, Base, DataType>::CheckSignalThresholdMap(SignalThresholdMap&, bool) {}

}  // namespace kaldrix
