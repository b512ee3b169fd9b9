// The test observer of the host runtime: it attaches itself to every device the framework makes
// and keeps, through the device's callbacks, the journal of its calls and what it delivered, so
// that tests assert on what a driver asked of the framework. Also a scripted in-memory unit.
// Only tests and benchmarks link it; drivers and the tools never include this header.
#pragma once

#include "host_runtime.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace smdhost {

// An in-memory unit: reads answer from a register image, writes change it, and failures can be
// scripted by request number.
class ScriptedLink : public Link {
 public:
  ScriptedLink();
  bool exchange(int slave, const Request& request, std::vector<std::uint16_t>& regs,
                std::string& reason) override;

  std::vector<std::uint16_t> image;  // 65536 registers
  // Exchange number (1-based, counted over the link's life) -> failure reason.
  std::map<std::uint64_t, std::string> fail_at;
  // Called before each exchange is answered; may change the image.
  std::function<void(const Request&, std::uint64_t exchange_no)> before;
  // Replies shorter than the request by this many registers (to test short replies).
  int short_by = 0;
  std::uint64_t exchanges = 0;
  std::vector<Request> log;
  bool keep_log = true;
};

// What the observer saw of one device: the journal of its calls and what it handed over.
struct DeviceRecord {
  std::vector<Call> journal;
  std::vector<std::string> delivered;  // SendSP payloads
  std::vector<std::string> history;    // SaveDeviceHistory payloads
  std::map<std::string, bool> alarms;  // CheckThresholdBool: alarm id -> active
  std::map<std::string, float> ao_reports;  // CheckAOReport: id -> last value
  bool quiet = false;      // keep no journal (for measuring)
  // Called with the service's name, outside any lock, as the threshold services, the record's
  // delivery and history, and the three Modbus requests return: a host that calls back into the
  // device from inside them.
  std::function<void(const std::string& service)> call_back;
};

// The observer's record of a device, and the lock that guards it. All functions are safe to
// call from any thread.
DeviceRecord& record(const VDeviceInterface& device);
std::mutex& record_mutex(const VDeviceInterface& device);
std::vector<Call> journal(const VDeviceInterface& device);
std::vector<std::string> journal_lines(const VDeviceInterface& device);
void clear_journal(VDeviceInterface& device);
void set_quiet(VDeviceInterface& device, bool quiet);

struct RoundResult {
  bool completed = false;  // a record was delivered
  int exchanges = 0;
  std::string failure;     // reason of the failed exchange, if any
};

// Starts a round with RefreshStatus and performs requests until none is outstanding.
RoundResult run_round(SPModbus& device, Link& link);

}  // namespace smdhost
