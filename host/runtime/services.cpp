// The framework's services as the stand-in host performs them: small, plausible answers, and each
// call told to the device's owner through its callbacks.
#include "host_runtime.h"

#include "../smd_provider.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <stdexcept>

// Per-device state of the host, created in the VDeviceInterface constructor and deleted in its
// destructor. The mutex guards the other three members; functions here hold it just long enough to
// copy, move or set them, and not while a callback or a link exchange runs.
struct SMDHostPrivate {
  std::mutex mutex;
  smdhost::HostSettings settings;
  smdhost::Request outstanding;
  std::shared_ptr<const smdhost::Callbacks> callbacks;
};

namespace smdhost {
namespace {

std::string text(int v) { return std::to_string(v); }
std::string text(unsigned v) { return std::to_string(v); }
std::string text(bool v) { return v ? "true" : "false"; }
// Nine significant digits are enough to tell any two floats apart, so 0.1f becomes 0.100000001 and
// not 0.1.
std::string text(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
  return buf;
}
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

using Args = std::vector<std::string>;

// Process-wide and null until on_every_device stores a hook. It is atomic so that one thread may
// set it while another constructs a device.
std::atomic<void (*)(VDeviceInterface&)> g_every_device{nullptr};

// The device's callbacks as they are now; held by the caller so that they stay valid while they
// run even if the owner replaces them meanwhile.
std::shared_ptr<const Callbacks> callbacks_of(const VDeviceInterface& device) {
  if (device.host_ == nullptr) return nullptr;
  // The lock covers only the copying of the pointer. Callbacks run after it is released, so one
  // may call settings or set_callbacks on the same device without locking the mutex twice.
  std::lock_guard<std::mutex> lock(device.host_->mutex);
  return device.host_->callbacks;
}

// Tells the owner that `service` returned; `args` makes its arguments as text when asked.
template <class MakeArgs>
void told(const std::shared_ptr<const Callbacks>& cb, const char* service, const MakeArgs& args) {
  if (!cb || !cb->call) return;
  // args goes in by address and the lambdas passed here capture their locals by reference, so the
  // texts can be made only while this call is running. The captureless lambda gives the void
  // pointer its type back; with no call callback, no text is built at all.
  cb->call(service, Arguments([](const void* c) { return (*static_cast<const MakeArgs*>(c))(); },
                              &args));
}

template <class MakeArgs>
void told(const VDeviceInterface& device, const char* service, const MakeArgs& args) {
  told(callbacks_of(device), service, args);
}

void told(const VDeviceInterface& device, const char* service) {
  told(device, service, [] { return Args(); });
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

// The text follows the kind: a WriteMulti at 100 with count 2 and values 7 and 8 gives
// "write_multi(100, 2, 7, 8)". A WriteSingle without values prints 0 instead of reading past the
// end.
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

// The set is replaced whole and never changed in place, so a thread that already holds the old one
// from callbacks_of goes on with a consistent set.
void set_callbacks(VDeviceInterface& device, Callbacks callbacks) {
  auto shared = std::make_shared<const Callbacks>(std::move(callbacks));
  std::lock_guard<std::mutex> lock(device.host_->mutex);
  device.host_->callbacks = std::move(shared);
}

CallbackOwner::~CallbackOwner() = default;

std::shared_ptr<CallbackOwner> owner(const VDeviceInterface& device) {
  const auto cb = callbacks_of(device);
  return cb ? cb->owner : nullptr;
}

// The hook is called from the constructor, so devices that exist already are not visited.
void on_every_device(void (*hook)(VDeviceInterface&)) { g_every_device.store(hook); }

HostSettings settings(const VDeviceInterface& device) {
  std::lock_guard<std::mutex> lock(device.host_->mutex);
  return device.host_->settings;
}

void set_slave(VDeviceInterface& device, int slave) {
  std::lock_guard<std::mutex> lock(device.host_->mutex);
  device.host_->settings.slave = slave;
}

void set_ioctl_result(VDeviceInterface& device, int result) {
  std::lock_guard<std::mutex> lock(device.host_->mutex);
  device.host_->settings.ioctl_result = result;
}

void set_batch_result(VDeviceInterface& device, bool result) {
  std::lock_guard<std::mutex> lock(device.host_->mutex);
  device.host_->settings.batch_result = result;
}

// Taking and clearing happen under one lock, so a request is handed out once. The explicit reset
// is needed because moving from a Request leaves its kind as it was, and the next call would see
// it again.
Request take_request(VDeviceInterface& device) {
  std::lock_guard<std::mutex> lock(device.host_->mutex);
  Request r = std::move(device.host_->outstanding);
  device.host_->outstanding = Request{};
  return r;
}

// One step of the device's conversation: takes the outstanding request, runs it over the link and
// gives the outcome to the driver through process or on_error. The request is cleared before the
// exchange, so a new one that the driver issues from either handler stays outstanding for the next
// call.
Step perform(SPModbus& device, Link& link, std::string* reason_out) {
  Request request = take_request(device);
  if (request.kind == Request::None) return Step::Idle;
  std::vector<std::uint16_t> regs;
  std::string reason;
  if (!link.exchange(settings(device).slave, request, regs, reason)) {
    if (reason_out) *reason_out = reason;
    device.on_error();
    return Step::Failed;
  }
  // Registers beyond the device's fixed reply array are dropped, and reply_count_ tells the driver
  // only of those copied.
  std::size_t n = std::min<std::size_t>(regs.size(), SPModbus::kMaxReplyRegs);
  std::copy(regs.begin(), regs.begin() + static_cast<std::ptrdiff_t>(n), device.reply_regs_);
  device.reply_count_ = static_cast<unsigned>(n);
  // The type is the same whatever the request was, so a write that succeeds also reaches process
  // with it. All three reply fields must be set before process, which reads them.
  device.reply_type_ = SPModbus::TAB_HOLDING_REGISTERS;
  device.process();
  return Step::Replied;
}

}  // namespace smdhost

using smdhost::Args;
using smdhost::callbacks_of;
using smdhost::quoted;
using smdhost::text;
using smdhost::told;

SMD_TTIME get_ttime(const boost::posix_time::ptime& t) {
  SMD_TTIME out{};
  // Not-a-date-time and the infinities have no calendar fields to read, so they give an all-zero
  // time.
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
  // JsonCpp's lookup by key is meant for objects and null only, so each level is checked before it
  // is indexed. A missing key yields a null value, which fails the type check that follows.
  if (!config.isObject()) return;
  const Json::Value& host = config["host"];
  if (!host.isObject()) return;
  {
    std::lock_guard<std::mutex> lock(device.host_->mutex);
    smdhost::HostSettings& own = device.host_->settings;
    // An absent or mistyped key leaves the present value alone, so a second read, from InitSetting
    // after Init, changes only what its configuration names.
    if (host["slave"].isInt()) own.slave = host["slave"].asInt();
    if (host["ioctlResult"].isInt()) own.ioctl_result = host["ioctlResult"].asInt();
    if (host["batchResult"].isBool()) own.batch_result = host["batchResult"].asBool();
  }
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
      // Starts from a fresh setting and replaces the name's whole entry, unlike the thresholds
      // above: a key left out here becomes false or 0 even if an earlier read had set it.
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
      // A negative number or one too large for an unsigned int fails isUInt and counts as 0.
      s.last_time = e["lastTime"].isUInt() ? e["lastTime"].asUInt() : 0;
      device.bao_settings_[name] = s;
    }
  }
}

}  // namespace

// --- VDeviceInterface -------------------------------------------------------------------------

VDeviceInterface::VDeviceInterface() : host_(new SMDHostPrivate) {
  // Only the base part exists at this point, so in the hook a dynamic_cast to SMDVDevice gives
  // null. host_ is ready, so the hook can already install callbacks.
  if (auto hook = smdhost::g_every_device.load()) hook(*this);
}
VDeviceInterface::~VDeviceInterface() { delete host_; }

// The base holds no values, so asking it for one throws, with a message that means "data not
// ready".
double VDeviceInterface::Get_Value(unsigned int, const std::string&) const {
  throw std::out_of_range("数据未就绪");
}

int VDeviceInterface::LoadFromCache(const std::string& bytes) {
  // The pointer overload takes its length as int; a longer string would not fit and is answered
  // with 0, as nothing loaded.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return 0;
  return LoadFromCache(bytes.data(), static_cast<int>(bytes.size()));
}

int VDeviceInterface::LoadFromCache(const char*, int) { return 0; }
unsigned int VDeviceInterface::DataId() const { return data_id_; }
const std::string& VDeviceInterface::DeviceType() const { return device_type_; }

int VDeviceInterface::DeviceIoControl(int code, const void*, int in_len, void*, int out_size,
                                      int& out_len) {
  told(*this, "VDeviceInterface::DeviceIoControl",
       [&] { return Args{text(code), text(in_len), text(out_size), text(out_len)}; });
  // Fails for every code, and out_len stays as the caller set it.
  return -1;
}

void VDeviceInterface::RoundDone() {}
bool VDeviceInterface::UseControllerDb() { return use_controller_db_; }
void VDeviceInterface::Reset() { told(*this, "Reset"); }
int VDeviceInterface::InitV(const Json::Value&) { return 0; }

int VDeviceInterface::Init(SMDController* controller, unsigned int data_id, const Json::Value& config) {
  controller_ = controller;
  data_id_ = data_id;
  // The framework knows its own settings of a device from the start, before the driver's
  // InitSetting; they are read again when the driver hands the configuration on.
  if (auto* device = dynamic_cast<SMDVDevice*>(this)) read_host_settings(*device, config);
  told(*this, "Init", [&] { return Args{text(data_id)}; });
  return 0;
}

int VDeviceInterface::InitSetting(const Json::Value&) { return 0; }
bool VDeviceInterface::IsSupportDevice(const std::string& type) const { return type == device_type_; }

// --- SMDVDevice --------------------------------------------------------------------------------

SMDVDevice::SMDVDevice() = default;
SMDVDevice::~SMDVDevice() = default;

int SMDVDevice::DeviceIoControl(int code, const void*, int in_len, void*, int out_size,
                                int& out_len) {
  told(*this, "SMDVDevice::DeviceIoControl",
       [&] { return Args{text(code), text(in_len), text(out_size), text(out_len)}; });
  // Read after the owner was told, so a callback that calls set_ioctl_result decides the result of
  // this very call.
  return smdhost::settings(*this).ioctl_result;
}

std::shared_ptr<SMDVDevice> SMDVDevice::GetChildVDevice(unsigned int) { return {}; }
std::vector<std::shared_ptr<SMDVDevice>> SMDVDevice::GetAllChildVDevices() { return {}; }

int SMDVDevice::SendSP(int data_type, const void* data, unsigned int length, bool delayed) {
  // Fetched once and used for both callbacks, so record and call come from the same set even if
  // the owner replaces it in between.
  const auto cb = callbacks_of(*this);
  // The view points into the driver's buffer and nothing is copied here, so a callback that wants
  // the bytes later must copy them. The text arguments give only the length.
  if (cb && cb->record) cb->record(std::string_view(static_cast<const char*>(data), length));
  told(cb, "SendSP", [&] { return Args{text(data_type), text(length), text(delayed)}; });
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
  told(*this, "CheckThreshold", [&] {
    return Args{quoted(alarm_id), quoted(signal_name), text(value), text(flag)};
  });
  return 0;
}

int SMDVDevice::CheckThresholdBool(int level, const std::string& alarm_id,
                                   const std::string& alarm_id2, const std::string& signal_name,
                                   const std::string& description, bool active,
                                   unsigned short flag) {
  const auto cb = callbacks_of(*this);
  // Only the first alarm id and the state go to the alarm callback; the level, the second id and
  // the names appear just in the argument texts.
  if (cb && cb->alarm) cb->alarm(alarm_id, active);
  told(cb, "CheckThresholdBool", [&] {
    return Args{text(level), quoted(alarm_id), quoted(alarm_id2), quoted(signal_name),
                quoted(description), text(active), text(static_cast<int>(flag))};
  });
  return 0;
}

int SMDVDevice::CheckAOReport(const std::string& alarm_id, float value) {
  const auto cb = callbacks_of(*this);
  if (cb && cb->ao_report) cb->ao_report(alarm_id, value);
  told(cb, "CheckAOReport", [&] { return Args{quoted(alarm_id), text(value)}; });
  return 0;
}

bool SMDVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& values) {
  // The owner learns how many values there were, not what they are. The result is read afterwards,
  // so a callback may still change it with set_batch_result.
  told(*this, "DoBatchCheckThreshold",
       [&] { return Args{text(static_cast<unsigned>(values.size()))}; });
  return smdhost::settings(*this).batch_result;
}

int SMDVDevice::SaveDeviceHistory(const void* data, unsigned int length) {
  const auto cb = callbacks_of(*this);
  // As in SendSP, the bytes are lent for the length of the callback.
  if (cb && cb->history) cb->history(std::string_view(static_cast<const char*>(data), length));
  told(cb, "SaveDeviceHistory", [&] { return Args{text(length)}; });
  return 0;
}

// --- SMDSPDevice -------------------------------------------------------------------------------

SMDSPDevice::SMDSPDevice() = default;
SMDSPDevice::~SMDSPDevice() = default;

void SMDSPDevice::Reset() { told(*this, "Reset"); }

bool SMDSPDevice::RefreshStatus() {
  told(*this, "RefreshStatus");
  return true;
}

int SMDSPDevice::process() { return 0; }
bool SMDSPDevice::IsProcessing() const { return false; }
bool SMDSPDevice::IsStalled() const { return false; }
int SMDSPDevice::SendData(const void*, unsigned int) { return 0; }
int SMDSPDevice::SendParityData(const void*, unsigned int, int) { return 0; }

// No port is opened here; the traffic goes through the Link given to perform.
int SMDSPDevice::OpenPort() {
  told(*this, "OpenPort");
  return 0;
}

int SMDSPDevice::ClosePort() { return 0; }

// --- SPModbus ----------------------------------------------------------------------------------

SPModbus::SPModbus() = default;
SPModbus::~SPModbus() = default;


// The owner is told before the configuration is read, the reverse of Init, so during this callback
// settings still returns the earlier values.
int SPModbus::InitSetting(const Json::Value& config) {
  told(*this, "SPModbus::InitSetting");
  read_host_settings(*this, config);
  return 0;
}

// Passes on the type and count that perform stored just before; the registers themselves wait in
// reply_regs_.
int SPModbus::process() { return process_payload(reply_type_, reply_count_); }

int SPModbus::on_error() {
  told(*this, "on_error");
  // Goes to standard output like the driver's own lines, so it follows point_stdout_at.
  std::cout << "SPModbus get error" << std::endl;
  return 0;
}

namespace {
// There is one slot per device: a request issued before the last one was taken replaces it, and
// only the newer is performed.
void set_outstanding(SPModbus& device, smdhost::Request r) {
  std::lock_guard<std::mutex> lock(device.host_->mutex);
  device.host_->outstanding = std::move(r);
}
}  // namespace

// Only records the request and returns 0 at once; the exchange happens when perform next runs, and
// its outcome arrives through process or on_error. It is recorded before the owner is told, so the
// callback can already take it.
int SPModbus::modbus_read_registers(int start, int count) {
  smdhost::Request r;
  r.kind = smdhost::Request::Read;
  r.function = 3;
  r.address = start;
  r.count = count;
  set_outstanding(*this, std::move(r));
  told(*this, "modbus_read_registers", [&] { return Args{text(start), text(count)}; });
  return 0;
}

int SPModbus::modbus_write_register(int address, int value) {
  smdhost::Request r;
  r.kind = smdhost::Request::WriteSingle;
  r.function = 6;
  r.address = address;
  r.count = 1;
  // Keeps the low 16 bits: -1 is sent as 65535 and 70000 as 4464, while the owner is told the
  // value as the driver gave it.
  r.values = {static_cast<std::uint16_t>(value)};
  set_outstanding(*this, std::move(r));
  told(*this, "modbus_write_register", [&] { return Args{text(address), text(value)}; });
  return 0;
}

int SPModbus::modbus_write_registers(int start, int count, const std::uint16_t* values) {
  smdhost::Request r;
  r.kind = smdhost::Request::WriteMulti;
  r.function = 16;
  r.address = start;
  // A null pointer or a negative count becomes a request for zero registers, so the copy below
  // reads nothing. The values are copied because the driver's array need not outlive this call.
  r.count = values == nullptr || count < 0 ? 0 : count;
  if (values != nullptr) r.values.assign(values, values + r.count);
  // Kept aside because r is moved away on the next line and the lambda still needs the count.
  const int written = r.count;
  set_outstanding(*this, std::move(r));
  told(*this, "modbus_write_registers", [&] {
    // The count is shown as the driver passed it, but only the registers recorded follow: start
    // 100 with 7 and 8 gives 100, 2, 7, 8, and a null array with count 2 gives 100, 2.
    Args args{text(start), text(count)};
    for (int i = 0; i < written; ++i) args.push_back(text(static_cast<int>(values[i])));
    return args;
  });
  return 0;
}

SMDController::~SMDController() = default;
Provider::~Provider() = default;
SMDSPDeviceProvider::~SMDSPDeviceProvider() = default;
