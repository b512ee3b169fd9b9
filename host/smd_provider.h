// Factory bases through which the host framework creates driver objects.
#pragma once

#include "smd_device.h"

class SMD_API Provider {
 public:
  virtual ~Provider();
};

class SMD_API SMDSPDeviceProvider : public Provider {
 public:
  ~SMDSPDeviceProvider() override;
  virtual SMDSPDevice* create() const = 0;
};

// The one C entry point of a driver library.
using smd_get_providers_fn = std::vector<std::shared_ptr<Provider>> (*)();
