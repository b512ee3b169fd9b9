// The test observer: the journal and the stores of each device, kept through its callbacks.
#include "standin.h"

#include <algorithm>
#include <cstring>

namespace smdhost {
namespace {

struct Observed : CallbackOwner {
  std::mutex mutex;
  DeviceRecord record;
};

// The services after which a test's call_back runs: those a host may well answer by calling
// into the device again.
bool calls_back(const char* service) {
  static const char* const kServices[] = {
      "SendSP", "SaveDeviceHistory", "CheckThreshold", "CheckThresholdBool", "CheckAOReport",
      "DoBatchCheckThreshold", "modbus_read_registers", "modbus_write_register",
      "modbus_write_registers"};
  return std::any_of(std::begin(kServices), std::end(kServices),
                     [service](const char* s) { return std::strcmp(s, service) == 0; });
}

Callbacks observing(const std::shared_ptr<Observed>& observed) {
  Observed* o = observed.get();  // owned by the callbacks themselves
  Callbacks cb;
  cb.record = [o](std::string_view r) {
    std::lock_guard<std::mutex> lock(o->mutex);
    o->record.delivered.emplace_back(r);
  };
  cb.history = [o](std::string_view r) {
    std::lock_guard<std::mutex> lock(o->mutex);
    o->record.history.emplace_back(r);
  };
  cb.alarm = [o](const std::string& id, bool active) {
    std::lock_guard<std::mutex> lock(o->mutex);
    o->record.alarms[id] = active;
  };
  cb.ao_report = [o](const std::string& id, float value) {
    std::lock_guard<std::mutex> lock(o->mutex);
    o->record.ao_reports[id] = value;
  };
  cb.call = [o](const char* service, const Arguments& args) {
    bool quiet;
    {
      std::lock_guard<std::mutex> lock(o->mutex);
      quiet = o->record.quiet;
    }
    // Arguments are made outside the lock and only for a journal that keeps them.
    if (!quiet) {
      Call call{service, args()};
      std::lock_guard<std::mutex> lock(o->mutex);
      if (!o->record.quiet) o->record.journal.push_back(std::move(call));
    }
    if (!calls_back(service)) return;
    std::function<void(const std::string&)> f;
    {
      std::lock_guard<std::mutex> lock(o->mutex);
      f = o->record.call_back;
    }
    if (f) f(service);
  };
  cb.owner = observed;
  return cb;
}

void attach(VDeviceInterface& device) {
  set_callbacks(device, observing(std::make_shared<Observed>()));
}

// Every device is watched from its making on, in each program that links the observer.
const bool kAttached = (on_every_device(&attach), true);

Observed& observed(const VDeviceInterface& device) {
  auto o = std::dynamic_pointer_cast<Observed>(owner(device));
  if (!o) {
    // Someone else set the device's callbacks: watch it from now on.
    attach(const_cast<VDeviceInterface&>(device));
    o = std::dynamic_pointer_cast<Observed>(owner(device));
  }
  // The device's callbacks keep it as long as the device lives.
  return *o;
}

}  // namespace

DeviceRecord& record(const VDeviceInterface& device) { return observed(device).record; }
std::mutex& record_mutex(const VDeviceInterface& device) { return observed(device).mutex; }

std::vector<Call> journal(const VDeviceInterface& device) {
  Observed& o = observed(device);
  std::lock_guard<std::mutex> lock(o.mutex);
  return o.record.journal;
}

std::vector<std::string> journal_lines(const VDeviceInterface& device) {
  std::vector<std::string> lines;
  for (const auto& c : journal(device)) lines.push_back(c.str());
  return lines;
}

void clear_journal(VDeviceInterface& device) {
  Observed& o = observed(device);
  std::lock_guard<std::mutex> lock(o.mutex);
  o.record.journal.clear();
}

void set_quiet(VDeviceInterface& device, bool quiet) {
  Observed& o = observed(device);
  std::lock_guard<std::mutex> lock(o.mutex);
  o.record.quiet = quiet;
}

RoundResult run_round(SPModbus& device, Link& link) {
  RoundResult result;
  std::size_t delivered_before;
  {
    std::lock_guard<std::mutex> lock(record_mutex(device));
    delivered_before = record(device).delivered.size();
  }
  device.RefreshStatus();
  for (;;) {
    std::string reason;
    Step step = perform(device, link, &reason);
    if (step == Step::Idle) break;
    ++result.exchanges;
    if (step == Step::Failed) {
      result.failure = reason;
      break;
    }
  }
  std::lock_guard<std::mutex> lock(record_mutex(device));
  result.completed = record(device).delivered.size() > delivered_before;
  return result;
}

}  // namespace smdhost
