// The stand-in host's own interface: what tests and the bench tools use to drive a device the way
// the framework would, and to read back what the device asked of the framework.
// Drivers never include this header.
#pragma once

#include "../smd_device.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace smdhost {

// One call a device made into the framework, with its arguments as text.
struct Call {
  std::string name;
  std::vector<std::string> args;
  std::string str() const;  // "name(a, b, c)"
};

// The request a device has asked the framework to perform next.
struct Request {
  enum Kind { None, Read, WriteSingle, WriteMulti };
  Kind kind = None;
  int function = 0;  // Modbus function code: 3, 6 or 16
  int address = 0;
  int count = 0;
  std::vector<std::uint16_t> values;
  std::string str() const;
};

// A transport that performs one Modbus exchange.
class Link {
 public:
  virtual ~Link();
  // On success fills `regs` with the register words the framework hands the device
  // (a read: the registers; a single write: value, address; a multiple write: 16, quantity)
  // and returns true; on failure sets `reason` and returns false.
  virtual bool exchange(int slave, const Request& request, std::vector<std::uint16_t>& regs,
                        std::string& reason) = 0;
};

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

// The framework's record of one device: the journal of its calls and what it stored.
struct DeviceRecord {
  std::vector<Call> journal;
  std::vector<std::string> delivered;  // SendSP payloads
  std::vector<std::string> history;    // SaveDeviceHistory payloads
  std::map<std::string, bool> alarms;  // CheckThresholdBool: alarm id -> active
  std::map<std::string, float> ao_reports;  // CheckAOReport: id -> last value
  Request outstanding;
  int slave = 1;
  int ioctl_result = 0;    // what the framework's own DeviceIoControl answers
  bool batch_result = false;
  bool quiet = false;      // keep no journal (for measuring)
  // Called with the service's name, outside the host's lock, as the threshold services, the
  // record's delivery and history, and the three Modbus requests return: a host that calls back
  // into the device from inside them.
  std::function<void(const std::string& service)> call_back;
};

// Access to the framework's state of a device. All functions are safe to call from any thread.
DeviceRecord& record(const VDeviceInterface& device);
std::mutex& record_mutex(const VDeviceInterface& device);
std::vector<Call> journal(const VDeviceInterface& device);
std::vector<std::string> journal_lines(const VDeviceInterface& device);
void clear_journal(VDeviceInterface& device);
void set_quiet(VDeviceInterface& device, bool quiet);

// Takes the outstanding request, leaving none.
Request take_request(VDeviceInterface& device);

// Outcome of one framework step.
enum class Step { Idle, Replied, Failed };

// Performs the device's outstanding request over `link`: on a reply fills reply_regs_ and calls
// process(), on a failure prints the reason to `reason` and calls on_error().
Step perform(SPModbus& device, Link& link, std::string* reason = nullptr);

struct RoundResult {
  bool completed = false;  // a record was delivered
  int exchanges = 0;
  std::string failure;     // reason of the failed exchange, if any
};

// Starts a round with RefreshStatus and performs requests until none is outstanding.
RoundResult run_round(SPModbus& device, Link& link);

}  // namespace smdhost
