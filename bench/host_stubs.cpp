// Replacements for the stand-in host's services that a round and a report call. Defined in the
// bench program, they take precedence over the stand-in library's definitions.
#include "bench_host.h"

namespace kxbench {
PendingRead& pending_read() {
  static PendingRead r;
  return r;
}
HostCalls& host_calls() {
  static HostCalls c;
  return c;
}
}  // namespace kxbench

using kxbench::host_calls;

int SPModbus::modbus_read_registers(int start, int count) {
  kxbench::PendingRead& r = kxbench::pending_read();
  r.pending = true;
  r.start = start;
  r.count = count;
  ++host_calls().reads;
  return 0;
}

bool SMDSPDevice::RefreshStatus() {
  ++host_calls().refresh;
  return true;
}

void SMDSPDevice::Reset() { ++host_calls().reset; }

int SMDVDevice::SendSP(int, const void*, unsigned int, bool) {
  ++host_calls().send_sp;
  return 0;
}

int SMDVDevice::SaveDeviceHistory(const void*, unsigned int) {
  ++host_calls().history;
  return 0;
}

bool SMDVDevice::DoBatchCheckThreshold(const std::vector<rule_value>&) {
  ++host_calls().batch;
  return false;
}

int SMDVDevice::CheckThreshold(const std::string&, const std::string&, const float&, int) {
  ++host_calls().check_threshold;
  return 0;
}

int SMDVDevice::CheckThresholdBool(int, const std::string&, const std::string&, const std::string&,
                                   const std::string&, bool, unsigned short) {
  ++host_calls().check_threshold_bool;
  return 0;
}

int SMDVDevice::CheckAOReport(const std::string&, float) {
  ++host_calls().check_ao_report;
  return 0;
}
