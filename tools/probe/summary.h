// The readable page of --report summary: the driver's JSON report (the text of request 801) laid
// out as tables under the unit's own signal names, with the alarms the host holds.
#pragma once

#include <json/json.h>

#include <map>
#include <string>

namespace kaldrix::probe {

struct SummaryContext {
  std::string link;         // where the unit was polled
  unsigned data_id = 0;
  unsigned rounds = 0;      // asked for
  unsigned completed = 0;   // delivered a record
  bool restored = false;    // a record came from --restore
  std::map<std::string, bool> host_alarms;  // alarm id -> active
};

std::string summary_page(const Json::Value& report, const SummaryContext& context);

// Columns a text takes on a terminal: CJK characters take two.
std::size_t display_width(const std::string& utf8);

}  // namespace kaldrix::probe
