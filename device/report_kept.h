// What one build of the report keeps for the next: where each of the report's own members is, and
// the record they show, so that a rebuild writes only what changed, straight into its member.
#pragma once

#include "kaldrix_data.h"

#include <json/value.h>

#include <array>

namespace kaldrix {

constexpr int kReportMemberCount = 699;

// The pointers lead into the report's object, whose members are nodes of a map: a node stays
// where it is while other members are added (the walks add the names the report lacks), but goes
// with its member's removal or the report's replacement. So they hold only while nobody but the
// driver can reach the report, and are dropped for good once its address has been handed out.
// `valid` is set by the last step of a build, so a build cut short leaves nothing to trust.
struct ReportKept {
  bool valid = false;
  std::array<Json::Value*, kReportMemberCount> members{};
  KALDRIX_Data_t shown{};  // the record the members show while `valid`
};

}  // namespace kaldrix
