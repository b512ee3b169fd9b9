/*
 * Parses a callgrind profile line by line into caller-to-callee edges with their inclusive cost,
 * then sums the edges that cross from the bench into the driver and from there into the host.
 * Classification waits until the whole file is read, since it needs the object file of the
 * functions involved. The driver's share is the first sum less the second.
 */
#include "callgrind_costs.h"

#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace kxbench {
namespace {

// The host services that host_stubs.cpp replaces.
const char* const kStubs[] = {
    "SPModbus::modbus_read_registers(", "SMDSPDevice::RefreshStatus(", "SMDSPDevice::Reset(",
    "SMDVDevice::SendSP(", "SMDVDevice::SaveDeviceHistory(", "SMDVDevice::DoBatchCheckThreshold(",
    "SMDVDevice::CheckThreshold(", "SMDVDevice::CheckThresholdBool(", "SMDVDevice::CheckAOReport(",
};

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "(12) name" or "(12)": the compressed id, and the name where it is given.
std::string resolve(const std::string& field, std::map<std::string, std::string>& names) {
  // The name is given only where an id first appears: "(12) main" stores main under "(12)", and a
  // later "(12)" looks it up. Functions and objects are numbered separately, hence the separate
  // maps of the caller.
  if (field.empty() || field[0] != '(') return field;
  const std::size_t close = field.find(')');
  const std::string id = field.substr(0, close + 1);
  if (close + 1 < field.size()) names[id] = field.substr(close + 2);
  auto it = names.find(id);
  return it != names.end() ? it->second : id;
}

// Takes the second column as the cost and ignores the rest, so the profile needs one position
// column with the instruction count as its first event.
double events_of(const std::string& line) {
  std::istringstream in(line);
  std::string position;
  double ir = 0;
  in >> position >> ir;
  return ir;
}

}  // namespace

// The read flag stays false when the file cannot be opened or has no totals line, so a caller can
// tell that from a cost of zero.
CallgrindCosts read_callgrind(const std::string& path) {
  CallgrindCosts c;
  std::ifstream in(path);
  if (!in) return c;
  std::map<std::string, std::string> fn_names, ob_names;
  std::map<std::string, std::string> object_of;  // function -> object file
  std::string ob, fn, cob, cfn;
  bool call_cost_next = false;
  struct Edge { std::string caller, callee; double cost; };
  std::vector<Edge> edges;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (starts_with(line, "ob=")) {
      ob = resolve(line.substr(3), ob_names);
    } else if (starts_with(line, "fn=")) {
      fn = resolve(line.substr(3), fn_names);
      object_of[fn] = ob;
      // An object named for a call under the previous function must not carry over to this one.
      cob.clear();
    } else if (starts_with(line, "cob=")) {
      cob = resolve(line.substr(4), ob_names);
    } else if (starts_with(line, "cfn=")) {
      cfn = resolve(line.substr(4), fn_names);
      // A call without a cob= line stays within the caller's object. An fn= line for the same
      // function later overrides this entry.
      if (!object_of.count(cfn)) object_of[cfn] = cob.empty() ? ob : cob;
    } else if (starts_with(line, "calls=")) {
      call_cost_next = true;
    } else if (starts_with(line, "totals:")) {
      c.collected = std::stod(line.substr(7));
      c.read = true;
    } else if (line[0] == '+' || line[0] == '-' || line[0] == '*' || (line[0] >= '0' && line[0] <= '9')) {
      // The cost line right after calls= holds the inclusive cost of that call. Other cost lines
      // are a function's own cost and are skipped, as the inclusive figures already contain them.
      if (call_cost_next) {
        edges.push_back({fn, cfn, events_of(line)});
        call_cost_next = false;
        cob.clear();
      }
    }
  }
  auto is_bench = [](const std::string& f) { return starts_with(f, "kxbench::") || f == "main"; };
  auto is_host = [&](const std::string& f) {
    if (ends_with(object_of[f], "/libsmdhost.so")) return true;
    for (const char* stub : kStubs)
      if (starts_with(f, stub)) return true;
    return false;
  };
  auto is_driver_entry = [](const std::string& f) {
    return starts_with(f, "KALDRIX::") || starts_with(f, "kaldrix::");
  };
  double into_driver = 0;
  for (const auto& e : edges) {
    if (is_bench(e.caller) && is_driver_entry(e.callee)) into_driver += e.cost;
    // Counts a host service only where it is entered from outside the host and the bench; calls
    // between host functions are already inside that cost and would be counted twice.
    if (!is_bench(e.caller) && !is_host(e.caller) && is_host(e.callee)) c.host += e.cost;
  }
  // If the bench's calls cost 1000 and the host calls below them 150, the driver's share is 850.
  c.driver = into_driver - c.host;
  return c;
}

}  // namespace kxbench
