// The library's one entry point and its factory.
#include "kaldrix.h"
#include "smd_provider.h"

#include <memory>
#include <vector>

// Hands the host a list holding one provider, whose create() makes a new KALDRIX on each call and
// keeps no pointer to it.
class KALDRIXProvider : public SMDSPDeviceProvider {
 public:
  ~KALDRIXProvider() override = default;
  SMDSPDevice* create() const override { return new KALDRIX(); }
};

#if defined(__clang__)
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif

extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers() {
  std::vector<std::shared_ptr<Provider>> providers;
  // Each call makes its own provider, so separate calls share none.
  providers.push_back(std::make_shared<KALDRIXProvider>());
  return providers;
}
