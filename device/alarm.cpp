// The driver's own alarm evaluation after each round.
#include "kaldrix.h"

#include <string>

// Only the unit's system total alarm, and only in the "unicom" convention; everything else is
// left to the threshold checks. The current state goes to the host every round, active or not:
// the host raises, holds and clears the alarm.
void KALDRIX::RunCheckThreshold() {
  if (b_mode_ != 1) return;
  static const std::string kSysAlarm = "系统总告警状态";
  const auto entry = alarm_map_.find(kSysAlarm);
  if (entry == alarm_map_.end() || entry->second.empty()) return;
  const std::string& id = entry->second;
  const bool active = data_.sys_alarm == 1;
  const unsigned short seq = alarm_seq_++;
  CheckThresholdBool(2, id, id, kSysAlarm, kSysAlarm, active, seq);
}
