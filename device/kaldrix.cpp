// Construction and settings of the driver object.
#include "kaldrix.h"

KALDRIX::KALDRIX() {
  write_status_ = -1;
  write_expect_ = kNoWrite;
  device_type_ = "kaldrix";
  baud_rate_ = 9600;
  sp_flag_ = true;
}

KALDRIX::~KALDRIX() = default;

int KALDRIX::InitSetting(const Json::Value& config) {
  // The data id is stored with the rest of the settings, all or nothing.
  return UniDataDevice::InitSetting(config);
}
