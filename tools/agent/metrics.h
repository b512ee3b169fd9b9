// Prometheus text exposition of every unit: the readings of its last record in base units and its
// state words while it is up, and always the agent's own view of its link, rounds and history.
#pragma once

#include "history.h"
#include "http_server.h"
#include "unit.h"

#include <string>
#include <vector>

namespace kaldrix::agent {

struct UnitSample {
  UnitStatus status;
  bool has_record = false;
  Record record{};
  HistoryHealth history;
};

class MetricsRenderer {
 public:
  // The label texts of every series are made once, here.
  explicit MetricsRenderer(const std::vector<std::string>& unit_names);
  // `samples` in the order of the names given; `now` and `start_time` in unix seconds. A unit
  // that is not up shows no readings: Prometheus then marks them stale rather than drawing the
  // last ones on through an outage.
  void render(const std::vector<UnitSample>& samples, double now, double start_time,
              std::string& out, const HttpRefusals* http = nullptr) const;

 private:
  struct Labels {
    std::string unit;                 // {unit="x"}
    std::string line[2];              // {unit="x",line="A"}
    std::string pole[2][2];           // {unit="x",line="A",pole="positive"}
    std::vector<std::string> branch;  // {unit="x",branch="01"}
    std::string name;
  };
  std::vector<Labels> labels_;
};

}  // namespace kaldrix::agent
