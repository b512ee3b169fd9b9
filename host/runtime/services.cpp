// The stand-in host framework: small, plausible implementations of the host services, each of which
// records the call in the device's journal so that tests can assert on what a driver asked for.
#include "standin.h"

#include "../smd_provider.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <iostream>
#include <stdexcept>

struct SMDHostPrivate {
  std::mutex mutex;
  smdhost::DeviceRecord record;
};

namespace smdhost {
namespace {

std::string text(int v) { return std::to_string(v); }
std::string text(unsigned v) { return std::to_string(v); }
std::string text(bool v) { return v ? "true" : "false"; }
std::string text(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
  return buf;
}
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

using Args = std::vector<std::string>;

bool journal_on(const VDeviceInterface& device) {
  if (device.host_ == nullptr) return false;
  std::lock_guard<std::mutex> lock(device.host_->mutex);
  return !device.host_->record.quiet;
}

// `args` makes the call's arguments as text, only when the journal records them: a quiet host
// (the fuzz targets, the benchmarks) would otherwise format every call's arguments for nothing.
template <class MakeArgs>
void log_call(const VDeviceInterface& device, const char* name, MakeArgs args) {
  if (!journal_on(device)) return;
  Call call{name, args()};
  std::lock_guard<std::mutex> lock(device.host_->mutex);
  if (device.host_->record.quiet) return;
  device.host_->record.journal.push_back(std::move(call));
}

void log_call(const VDeviceInterface& device, const char* name) {
  log_call(device, name, [] { return Args(); });
}

// The test's call-back, if any; copied so that it runs without the host's lock.
void call_back(const VDeviceInterface& device, const char* service) {
  if (device.host_ == nullptr) return;
  std::function<void(const std::string&)> f;
  {
    std::lock_guard<std::mutex> lock(device.host_->mutex);
    if (!device.host_->record.call_back) return;
    f = device.host_->record.call_back;
  }
  f(service);
}

}  // namespace

std::string Call::str() const {
  std::string s = name + "(";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) s += ", ";
    s += args[i];
  }
  return s + ")";
}

std::string Request::str() const {
  switch (kind) {
    case Read: return "read(" + text(address) + ", " + text(count) + ")";
    case WriteSingle: return "write(" + text(address) + ", " + text(values.empty() ? 0 : values[0]) + ")";
    case WriteMulti: {
      std::string s = "write_multi(" + text(address) + ", " + text(count);
      for (auto v : values) s += ", " + text(static_cast<int>(v));
      return s + ")";
    }
    case None: break;
  }
  return "none";
}

Link::~Link() = default;

ScriptedLink::ScriptedLink() : image(65536, 0) {}

bool ScriptedLink::exchange(int, const Request& request, std::vector<std::uint16_t>& regs,
                            std::string& reason) {
  ++exchanges;
  if (keep_log) log.push_back(request);
  if (before) before(request, exchanges);
  auto failure = fail_at.find(exchanges);
  if (failure != fail_at.end()) {
    reason = failure->second;
    return false;
  }
  regs.clear();
  switch (request.kind) {
    case Request::Read: {
      int n = std::max(0, request.count - short_by);
      for (int i = 0; i < n; ++i) regs.push_back(image[(request.address + i) & 0xFFFF]);
      return true;
    }
    case Request::WriteSingle:
      image[request.address & 0xFFFF] = request.values.at(0);
      regs = {request.values.at(0), static_cast<std::uint16_t>(request.address)};
      return true;
    case Request::WriteMulti:
      for (int i = 0; i < request.count; ++i)
        image[(request.address + i) & 0xFFFF] = request.values.at(static_cast<std::size_t>(i));
      regs = {16, static_cast<std::uint16_t>(request.count)};
      return true;
    case Request::None: break;
  }
  reason = "no request";
  return false;
}

DeviceRecord& record(const VDeviceInterface& device) { return device.host_->record; }
std::mutex& record_mutex(const VDeviceInterface& device) { return device.host_->mutex; }

std::vector<Call> journal(const VDeviceInterface& device) {
  std::lock_guard<std::mutex> lock(device.host_->mutex);
  return device.host_->record.journal;
}

std::vector<std::string> journal_lines(const VDeviceInterface& device) {
  std::vector<std::string> lines;
  for (const auto& c : journal(device)) lines.push_back(c.str());
  return lines;
}

void clear_journal(VDeviceInterface& device) {
  std::lock_guard<std::mutex> lock(device.host_->mutex);
  device.host_->record.journal.clear();
}

void set_quiet(VDeviceInterface& device, bool quiet) {
  std::lock_guard<std::mutex> lock(device.host_->mutex);
  device.host_->record.quiet = quiet;
}

Request take_request(VDeviceInterface& device) {
  std::lock_guard<std::mutex> lock(device.host_->mutex);
  Request r = std::move(device.host_->record.outstanding);
  device.host_->record.outstanding = Request{};
  return r;
}

Step perform(SPModbus& device, Link& link, std::string* reason_out) {
  Request request = take_request(device);
  if (request.kind == Request::None) return Step::Idle;
  std::vector<std::uint16_t> regs;
  std::string reason;
  if (!link.exchange(record(device).slave, request, regs, reason)) {
    if (reason_out) *reason_out = reason;
    device.on_error();
    return Step::Failed;
  }
  std::size_t n = std::min<std::size_t>(regs.size(), SPModbus::kMaxReplyRegs);
  std::copy(regs.begin(), regs.begin() + static_cast<std::ptrdiff_t>(n), device.reply_regs_);
  device.reply_count_ = static_cast<unsigned>(n);
  device.reply_type_ = SPModbus::TAB_HOLDING_REGISTERS;
  device.process();
  return Step::Replied;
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

using smdhost::call_back;
using smdhost::log_call;
using smdhost::Args;
using smdhost::quoted;
using smdhost::text;

SMD_TTIME get_ttime(const boost::posix_time::ptime& t) {
  SMD_TTIME out{};
  if (t.is_special()) return out;
  auto date = t.date();
  auto tod = t.time_of_day();
  out.year = static_cast<std::uint16_t>(date.year());
  out.month = static_cast<std::uint8_t>(date.month().as_number());
  out.day = static_cast<std::uint8_t>(date.day());
  out.hour = static_cast<std::uint8_t>(tod.hours());
  out.minute = static_cast<std::uint8_t>(tod.minutes());
  out.second = static_cast<std::uint8_t>(tod.seconds());
  return out;
}

namespace {

// Reads the stand-in's own settings from the device configuration's "host" object. Anything of
// the wrong type is ignored: the framework never throws on a device's configuration.
void read_host_settings(SMDVDevice& device, const Json::Value& config) {
  if (!config.isObject()) return;
  const Json::Value& host = config["host"];
  if (!host.isObject()) return;
  auto& rec = smdhost::record(device);
  std::lock_guard<std::mutex> lock(smdhost::record_mutex(device));
  if (host["slave"].isInt()) rec.slave = host["slave"].asInt();
  if (host["ioctlResult"].isInt()) rec.ioctl_result = host["ioctlResult"].asInt();
  if (host["batchResult"].isBool()) rec.batch_result = host["batchResult"].asBool();
  const Json::Value& levels = host["thresholdLevel"];
  if (levels.isObject())
    for (const auto& name : levels.getMemberNames())
      if (levels[name].isInt()) device.threshold_level_[name] = levels[name].asInt();
  const Json::Value& values = host["thresholdValue"];
  if (values.isObject())
    for (const auto& name : values.getMemberNames())
      if (values[name].isNumeric()) device.threshold_value_[name] = values[name].asFloat();
  const Json::Value& ao = host["aoReport"];
  if (ao.isObject()) {
    for (const auto& name : ao.getMemberNames()) {
      const Json::Value& e = ao[name];
      if (!e.isObject()) continue;
      SMDVDevice::BAOSetting s;
      auto flag = [&](const char* k) { return e[k].isBool() && e[k].asBool(); };
      auto num = [&](const char* k) { return e[k].isNumeric() ? e[k].asFloat() : 0.0f; };
      s.abs_enable = flag("absEnable");
      s.abs_band = num("absBand");
      s.pct_enable = flag("pctEnable");
      s.pct_band = num("pctBand");
      s.period_enable = flag("periodEnable");
      s.period_min = num("periodMin");
      s.last_value = num("lastValue");
      s.last_time = e["lastTime"].isUInt() ? e["lastTime"].asUInt() : 0;
      device.bao_settings_[name] = s;
    }
  }
}

}  // namespace

// --- VDeviceInterface -------------------------------------------------------------------------

VDeviceInterface::VDeviceInterface() : host_(new SMDHostPrivate) {}
VDeviceInterface::~VDeviceInterface() { delete host_; }

double VDeviceInterface::Get_Value(unsigned int, const std::string&) const {
  throw std::out_of_range("数据未就绪");
}

int VDeviceInterface::LoadFromCache(const std::string& bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return 0;
  return LoadFromCache(bytes.data(), static_cast<int>(bytes.size()));
}

int VDeviceInterface::LoadFromCache(const char*, int) { return 0; }
unsigned int VDeviceInterface::DataId() const { return data_id_; }
const std::string& VDeviceInterface::DeviceType() const { return device_type_; }

int VDeviceInterface::DeviceIoControl(int code, const void*, int in_len, void*, int out_size,
                                      int& out_len) {
  log_call(*this, "VDeviceInterface::DeviceIoControl",
           [&] { return Args{text(code), text(in_len), text(out_size), text(out_len)}; });
  return -1;
}

void VDeviceInterface::RoundDone() {}
bool VDeviceInterface::UseControllerDb() { return use_controller_db_; }
void VDeviceInterface::Reset() { log_call(*this, "Reset"); }
int VDeviceInterface::InitV(const Json::Value&) { return 0; }

int VDeviceInterface::Init(SMDController* controller, unsigned int data_id, const Json::Value& config) {
  controller_ = controller;
  data_id_ = data_id;
  // The framework knows its own settings of a device from the start, before the driver's
  // InitSetting; they are read again when the driver hands the configuration on.
  if (auto* device = dynamic_cast<SMDVDevice*>(this)) read_host_settings(*device, config);
  log_call(*this, "Init", [&] { return Args{text(data_id)}; });
  return 0;
}

int VDeviceInterface::InitSetting(const Json::Value&) { return 0; }
bool VDeviceInterface::IsSupportDevice(const std::string& type) const { return type == device_type_; }

// --- SMDVDevice --------------------------------------------------------------------------------

SMDVDevice::SMDVDevice() = default;
SMDVDevice::~SMDVDevice() = default;

int SMDVDevice::DeviceIoControl(int code, const void*, int in_len, void*, int out_size,
                                int& out_len) {
  log_call(*this, "SMDVDevice::DeviceIoControl",
           [&] { return Args{text(code), text(in_len), text(out_size), text(out_len)}; });
  std::lock_guard<std::mutex> lock(host_->mutex);
  return host_->record.ioctl_result;
}

std::shared_ptr<SMDVDevice> SMDVDevice::GetChildVDevice(unsigned int) { return {}; }
std::vector<std::shared_ptr<SMDVDevice>> SMDVDevice::GetAllChildVDevices() { return {}; }

int SMDVDevice::SendSP(int data_type, const void* data, unsigned int length, bool delayed) {
  log_call(*this, "SendSP", [&] { return Args{text(data_type), text(length), text(delayed)}; });
  {
    std::lock_guard<std::mutex> lock(host_->mutex);
    host_->record.delivered.emplace_back(static_cast<const char*>(data), length);
  }
  call_back(*this, "SendSP");
  return 0;
}

int SMDVDevice::SendDelayData(int, const void*, unsigned int) { return 0; }
int SMDVDevice::SendDoData(int, int) { return 0; }
int SMDVDevice::ReadDi(int) { return 0; }
double SMDVDevice::ReadAi(int) { return 0; }
double SMDVDevice::Get_SP_Value(unsigned int) const { return 0; }
bool SMDVDevice::RefreshStatus() { return true; }

int SMDVDevice::CheckThreshold(const std::string& alarm_id, const std::string& signal_name,
                               const float& value, int flag) {
  log_call(*this, "CheckThreshold", [&] {
    return Args{quoted(alarm_id), quoted(signal_name), text(value), text(flag)};
  });
  call_back(*this, "CheckThreshold");
  return 0;
}

int SMDVDevice::CheckThresholdBool(int level, const std::string& alarm_id,
                                   const std::string& alarm_id2, const std::string& signal_name,
                                   const std::string& description, bool active,
                                   unsigned short flag) {
  log_call(*this, "CheckThresholdBool", [&] {
    return Args{text(level), quoted(alarm_id), quoted(alarm_id2), quoted(signal_name),
                quoted(description), text(active), text(static_cast<int>(flag))};
  });
  {
    std::lock_guard<std::mutex> lock(host_->mutex);
    host_->record.alarms[alarm_id] = active;
  }
  call_back(*this, "CheckThresholdBool");
  return 0;
}

int SMDVDevice::CheckAOReport(const std::string& alarm_id, float value) {
  log_call(*this, "CheckAOReport", [&] { return Args{quoted(alarm_id), text(value)}; });
  {
    std::lock_guard<std::mutex> lock(host_->mutex);
    host_->record.ao_reports[alarm_id] = value;
  }
  call_back(*this, "CheckAOReport");
  return 0;
}

bool SMDVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& values) {
  log_call(*this, "DoBatchCheckThreshold",
           [&] { return Args{text(static_cast<unsigned>(values.size()))}; });
  call_back(*this, "DoBatchCheckThreshold");
  std::lock_guard<std::mutex> lock(host_->mutex);
  return host_->record.batch_result;
}

int SMDVDevice::SaveDeviceHistory(const void* data, unsigned int length) {
  log_call(*this, "SaveDeviceHistory", [&] { return Args{text(length)}; });
  {
    std::lock_guard<std::mutex> lock(host_->mutex);
    host_->record.history.emplace_back(static_cast<const char*>(data), length);
  }
  call_back(*this, "SaveDeviceHistory");
  return 0;
}

// --- SMDSPDevice -------------------------------------------------------------------------------

SMDSPDevice::SMDSPDevice() = default;
SMDSPDevice::~SMDSPDevice() = default;

void SMDSPDevice::Reset() { log_call(*this, "Reset"); }

bool SMDSPDevice::RefreshStatus() {
  log_call(*this, "RefreshStatus");
  return true;
}

int SMDSPDevice::process() { return 0; }
bool SMDSPDevice::IsProcessing() const { return false; }
bool SMDSPDevice::IsStalled() const { return false; }
int SMDSPDevice::SendData(const void*, unsigned int) { return 0; }
int SMDSPDevice::SendParityData(const void*, unsigned int, int) { return 0; }

int SMDSPDevice::OpenPort() {
  log_call(*this, "OpenPort");
  return 0;
}

int SMDSPDevice::ClosePort() { return 0; }

// --- SPModbus ----------------------------------------------------------------------------------

SPModbus::SPModbus() = default;
SPModbus::~SPModbus() = default;


int SPModbus::InitSetting(const Json::Value& config) {
  log_call(*this, "SPModbus::InitSetting");
  read_host_settings(*this, config);
  return 0;
}

int SPModbus::process() { return process_payload(reply_type_, reply_count_); }

int SPModbus::on_error() {
  log_call(*this, "on_error");
  std::cout << "SPModbus get error" << std::endl;
  return 0;
}

namespace {
void set_outstanding(SPModbus& device, smdhost::Request r) {
  std::lock_guard<std::mutex> lock(smdhost::record_mutex(device));
  smdhost::record(device).outstanding = std::move(r);
}
}  // namespace

int SPModbus::modbus_read_registers(int start, int count) {
  log_call(*this, "modbus_read_registers", [&] { return Args{text(start), text(count)}; });
  smdhost::Request r;
  r.kind = smdhost::Request::Read;
  r.function = 3;
  r.address = start;
  r.count = count;
  set_outstanding(*this, std::move(r));
  call_back(*this, "modbus_read_registers");
  return 0;
}

int SPModbus::modbus_write_register(int address, int value) {
  log_call(*this, "modbus_write_register", [&] { return Args{text(address), text(value)}; });
  smdhost::Request r;
  r.kind = smdhost::Request::WriteSingle;
  r.function = 6;
  r.address = address;
  r.count = 1;
  r.values = {static_cast<std::uint16_t>(value)};
  set_outstanding(*this, std::move(r));
  call_back(*this, "modbus_write_register");
  return 0;
}

int SPModbus::modbus_write_registers(int start, int count, const std::uint16_t* values) {
  std::vector<std::string> args{text(start), text(count)};
  smdhost::Request r;
  r.kind = smdhost::Request::WriteMulti;
  r.function = 16;
  r.address = start;
  r.count = count < 0 ? 0 : count;
  if (values != nullptr)
    for (int i = 0; i < r.count; ++i) {
      r.values.push_back(values[i]);
      args.push_back(text(static_cast<int>(values[i])));
    }
  else
    r.count = 0;
  log_call(*this, "modbus_write_registers", [&] { return std::move(args); });
  set_outstanding(*this, std::move(r));
  call_back(*this, "modbus_write_registers");
  return 0;
}

SMDController::~SMDController() = default;
Provider::~Provider() = default;
SMDSPDeviceProvider::~SMDSPDeviceProvider() = default;
