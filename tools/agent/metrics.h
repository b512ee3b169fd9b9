// Prometheus text exposition of every unit: the readings of its last record in base units, its
// state words, and the agent's own view of its link and rounds.
#pragma once

#include "unit.h"

#include <string>
#include <vector>

namespace kaldrix::agent {

struct UnitSample {
  UnitStatus status;
  bool has_record = false;
  Record record{};
};

class MetricsRenderer {
 public:
  // The label texts of every series are made once, here.
  explicit MetricsRenderer(const std::vector<std::string>& unit_names);
  // `samples` in the order of the names given; `now` and `start_time` in unix seconds.
  void render(const std::vector<UnitSample>& samples, double now, double start_time,
              std::string& out) const;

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
