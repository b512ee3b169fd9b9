// The host monitoring framework's device classes, as a driver plug-in is compiled against them.
//
// The framework itself is a closed library; this header is the contract a driver relies on:
// the classes, their virtual operations in slot order, and the members a driver reads or writes.
// The virtual slot order is part of the binary interface with the host and must not change.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/value.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#define SMD_API __attribute__((visibility("default")))

class SMDController;
class SMDVDevice;
struct SMDHostPrivate;  // the framework's own per-device state, opaque to drivers

// The packed seven-byte local time stamp that get_ttime produces.
struct __attribute__((packed)) SMD_TTIME {
  std::uint16_t year;
  std::uint8_t month;
  std::uint8_t day;
  std::uint8_t hour;
  std::uint8_t minute;
  std::uint8_t second;
};
static_assert(sizeof(SMD_TTIME) == 7, "SMD_TTIME is a 7-byte wire format");

SMD_API SMD_TTIME get_ttime(const boost::posix_time::ptime& t);

// One threshold result collected for the host's batch check.
struct SMD_API rule_value {
  std::string alarm_id;
  std::string signal_name;
  std::string value;
  std::string description;
  int level = 0;
  bool active = false;
};

class SMD_API VDeviceInterface {
 public:
  VDeviceInterface();
  VDeviceInterface(const VDeviceInterface&) = delete;
  VDeviceInterface& operator=(const VDeviceInterface&) = delete;

  virtual double Get_Value(unsigned int index, const std::string& name) const;
  virtual int LoadFromCache(const std::string& bytes);
  virtual int LoadFromCache(const char* bytes, int length);
  virtual unsigned int DataId() const;
  virtual const std::string& DeviceType() const;
  virtual int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_size,
                              int& out_len);
  virtual void RoundDone();
  virtual bool UseControllerDb();
  virtual ~VDeviceInterface();
  virtual void Reset();
  virtual int InitV(const Json::Value& config);
  virtual int Init(SMDController* controller, unsigned int data_id, const Json::Value& config);
  virtual int InitSetting(const Json::Value& config);
  virtual bool IsSupportDevice(const std::string& device_type) const;

  // Framework state; drivers use the accessors above and the members below.
  SMDHostPrivate* host_ = nullptr;
  SMDController* controller_ = nullptr;
  unsigned int data_id_ = 0;
  std::string device_type_;
  bool use_controller_db_ = false;
};

class SMD_API SMDVDevice : public VDeviceInterface {
 public:
  // Per-id setting for reporting an analog value again on change.
  struct SMD_API BAOSetting {
    bool abs_enable = false;
    float abs_band = 0;
    bool pct_enable = false;
    float pct_band = 0;
    bool period_enable = false;
    float period_min = 0;
    std::uint32_t last_time = 0;
    float last_value = 0;
  };

  SMDVDevice();
  ~SMDVDevice() override;

  int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_size,
                      int& out_len) override;
  virtual std::shared_ptr<SMDVDevice> GetChildVDevice(unsigned int index);
  virtual std::vector<std::shared_ptr<SMDVDevice>> GetAllChildVDevices();
  virtual int SendSP(int data_type, const void* data, unsigned int length, bool delayed);
  virtual int SendDelayData(int data_type, const void* data, unsigned int length);
  virtual int SendDoData(int index, int value);
  virtual int ReadDi(int index);
  virtual double ReadAi(int index);
  virtual double Get_SP_Value(unsigned int index) const;
  virtual bool RefreshStatus();

  // Host services a driver calls on itself.
  int CheckThreshold(const std::string& alarm_id, const std::string& signal_name,
                     const float& value, int flag);
  int CheckThresholdBool(int level, const std::string& alarm_id, const std::string& alarm_id2,
                         const std::string& signal_name, const std::string& description,
                         bool active, unsigned short flag);
  int CheckAOReport(const std::string& alarm_id, float value);
  bool DoBatchCheckThreshold(const std::vector<rule_value>& values);
  int SaveDeviceHistory(const void* data, unsigned int length);

  boost::posix_time::ptime update_time_;  // not_a_date_time until the first round
  bool data_ready_ = false;
  std::uint16_t alarm_seq_ = 0;
  bool threshold_changed_ = false;
  std::vector<rule_value> rule_values_;
  std::map<std::string, int> threshold_level_;
  std::map<std::string, float> threshold_value_;
  std::map<std::string, BAOSetting> bao_settings_;
};

class SMD_API SMDSPDevice : public SMDVDevice {
 public:
  SMDSPDevice();
  ~SMDSPDevice() override;

  void Reset() override;
  bool RefreshStatus() override;
  virtual int process();
  virtual bool IsProcessing() const;
  virtual bool IsStalled() const;
  virtual int SendData(const void* data, unsigned int length);
  virtual int SendParityData(const void* data, unsigned int length, int parity);
  virtual int OpenPort();
  virtual int ClosePort();

  int poll_state_ = 0;
  bool sp_flag_ = false;
  int baud_rate_ = 0;
};

class SMD_API SPModbus : public SMDSPDevice {
 public:
  enum tab_type { TAB_COILS, TAB_DISCRETE_INPUTS, TAB_HOLDING_REGISTERS, TAB_INPUT_REGISTERS };
  // The largest register count one Modbus read can return.
  static constexpr int kMaxReplyRegs = 125;

  SPModbus();
  ~SPModbus() override;

  int InitSetting(const Json::Value& config) override;
  int process() override;
  virtual int process_payload(tab_type type, unsigned int length) = 0;
  virtual int on_error();

  // Each records the one outstanding request; the framework performs it and answers
  // through process_payload or on_error.
  int modbus_read_registers(int start, int count);
  int modbus_write_register(int address, int value);
  int modbus_write_registers(int start, int count, const std::uint16_t* values);

  std::uint16_t reply_regs_[kMaxReplyRegs] = {};
  unsigned int reply_count_ = 0;
  tab_type reply_type_ = TAB_HOLDING_REGISTERS;
};

// The framework's controller object; drivers only pass it on.
class SMD_API SMDController {
 public:
  virtual ~SMDController();
};
