// The host runtime: what a program that runs the plug-in's devices (the agent, the probe, a test)
// uses to drive a device the way the framework would, and to hear what the device hands the
// framework. Drivers never include this header.
#pragma once

#include "../smd_device.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace smdhost {

// One call a device made into the framework, with its arguments as text.
struct Call {
  std::string name;
  std::vector<std::string> args;
  std::string str() const;  // "name(a, b, c)"
};

// A call's arguments as text, made only when asked for: most owners never want them, and
// formatting every call's arguments would cost a round more than the round itself.
class Arguments {
 public:
  using Make = std::vector<std::string> (*)(const void* context);
  Arguments(Make make, const void* context) : make_(make), context_(context) {}
  std::vector<std::string> operator()() const { return make_(context_); }

 private:
  Make make_;
  const void* context_;
};

// Whoever set a device's callbacks may keep its own state with them, found again by owner().
class CallbackOwner {
 public:
  virtual ~CallbackOwner();
};

// What the framework tells the owner of a device. Each is called as the service that caused it
// returns, on the thread that called the service, without any lock of the framework's held, so
// a callback may call into the device again. Any of them may be empty.
struct Callbacks {
  std::function<void(std::string_view record)> record;    // SendSP: a record delivered
  std::function<void(std::string_view record)> history;   // SaveDeviceHistory
  std::function<void(const std::string& alarm_id, bool active)> alarm;  // CheckThresholdBool
  std::function<void(const std::string& id, float value)> ao_report;    // CheckAOReport
  // Every service the device called, after the callbacks above.
  std::function<void(const char* service, const Arguments& args)> call;
  // Kept with the device for whoever set the callbacks.
  std::shared_ptr<CallbackOwner> owner;
};

// Replaces the device's callbacks; safe from any thread, also while the device calls services.
void set_callbacks(VDeviceInterface& device, Callbacks callbacks);
// The `owner` of the device's callbacks, or null.
std::shared_ptr<CallbackOwner> owner(const VDeviceInterface& device);
// Called with every device the framework makes, as its framework part is built, before anything
// else can reach it: the way a test observer attaches itself. Set it before devices are made.
void on_every_device(void (*hook)(VDeviceInterface& device));

// The framework's own answers and settings of a device, read from the "host" object of the
// device's configuration by Init and InitSetting.
struct HostSettings {
  int slave = 1;            // the Modbus address its requests go to
  int ioctl_result = 0;     // what the framework's own DeviceIoControl answers
  bool batch_result = false;  // what DoBatchCheckThreshold answers
};
HostSettings settings(const VDeviceInterface& device);
void set_slave(VDeviceInterface& device, int slave);
void set_ioctl_result(VDeviceInterface& device, int result);
void set_batch_result(VDeviceInterface& device, bool result);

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

// Takes the outstanding request, leaving none.
Request take_request(VDeviceInterface& device);

// Outcome of one framework step.
enum class Step { Idle, Replied, Failed };

// Performs the device's outstanding request over `link`: on a reply fills reply_regs_ and calls
// process(), on a failure prints the reason to `reason` and calls on_error().
Step perform(SPModbus& device, Link& link, std::string* reason = nullptr);

}  // namespace smdhost
