// Loads the built kaldrix.so as the host does and drives one device through a round.
#include "smd_provider.h"
#include "standin.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <memory>

namespace {

// The suite opens the shared object once and looks up its entry point; both results are static, so
// the tests share them. Control then runs from the entry point to a list of providers, from the
// first provider to a device, and from the device through a scripted round to the record it
// delivers. The tests check which symbols can be looked up, that separate calls give separate
// objects, and what one round yields.
class Plugin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // RTLD_NOW resolves every undefined function at load, so a missing one fails here and not in
    // the middle of a round; RTLD_LOCAL keeps the plug-in's symbols out of the global scope.
    handle_ = dlopen(KALDRIX_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    get_providers_ = reinterpret_cast<smd_get_providers_fn>(dlsym(handle_, "get_providers"));
    ASSERT_NE(get_providers_, nullptr) << dlerror();
  }
  static void* handle_;
  static smd_get_providers_fn get_providers_;
};

void* Plugin::handle_ = nullptr;
smd_get_providers_fn Plugin::get_providers_ = nullptr;

TEST_F(Plugin, OnlyTheEntryPointIsVisible) {
  for (const char* hidden : {"_ZN7KALDRIXC1Ev", "_ZN7KALDRIX15process_payloadEN8SPModbus8tab_typeEj",
                             "_ZTV7KALDRIX", "_ZTS15KALDRIXProvider"})
    EXPECT_EQ(dlsym(handle_, hidden), nullptr) << hidden;
}

TEST_F(Plugin, EachCallMakesANewProviderAndIndependentDevices) {
  auto a = get_providers_();
  auto b = get_providers_();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  // Both lists are still alive, so different addresses mean two objects and not one address used
  // again.
  EXPECT_NE(a[0].get(), b[0].get());
  auto* fa = dynamic_cast<SMDSPDeviceProvider*>(a[0].get());
  auto* fb = dynamic_cast<SMDSPDeviceProvider*>(b[0].get());
  ASSERT_NE(fa, nullptr);
  ASSERT_NE(fb, nullptr);
  std::unique_ptr<SMDSPDevice> d1(fa->create()), d2(fb->create());
  ASSERT_NE(d1, nullptr);
  EXPECT_NE(d1.get(), d2.get());
  EXPECT_EQ(d1->DeviceType(), "kaldrix");
  d1->Init(nullptr, 3, Json::Value());
  d2->Init(nullptr, 4, Json::Value());
  EXPECT_EQ(d1->DataId(), 3u);
  EXPECT_EQ(d2->DataId(), 4u);
}

TEST_F(Plugin, CompletesARoundAgainstTheScriptedUnit) {
  auto providers = get_providers_();
  auto* factory = dynamic_cast<SMDSPDeviceProvider*>(providers.at(0).get());
  ASSERT_NE(factory, nullptr);
  std::unique_ptr<SMDSPDevice> device(factory->create());
  auto* modbus = dynamic_cast<SPModbus*>(device.get());
  ASSERT_NE(modbus, nullptr);
  EXPECT_EQ(modbus->baud_rate_, 9600);
  EXPECT_TRUE(modbus->sp_flag_);
  device->Init(nullptr, 12, Json::Value());
  Json::Value config;
  config["appSetting"]["b_mode"] = 2;
  testing::internal::CaptureStdout();
  device->InitSetting(config);
  smdhost::ScriptedLink link;
  // Each register holds its own address, so a word in the record names its source: 4198 at offset
  // 2576 came from register 4198.
  for (int r = 0; r < 4199; ++r) link.image[static_cast<std::size_t>(r)] = static_cast<std::uint16_t>(r);
  auto result = smdhost::run_round(*modbus, link);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(result.completed);
  EXPECT_EQ(result.exchanges, 41);
  const auto& rec = smdhost::record(*device);
  ASSERT_EQ(rec.delivered.size(), 1u);
  const std::string& bytes = rec.delivered[0];
  ASSERT_EQ(bytes.size(), 2585u);
  std::uint32_t id;
  std::memcpy(&id, bytes.data(), 4);
  EXPECT_EQ(id, 12u);
  std::uint16_t humidity;
  std::memcpy(&humidity, bytes.data() + 2576, 2);
  EXPECT_EQ(humidity, 4198);
  EXPECT_EQ(rec.history.size(), 1u);
  // The delivered record is taken back as cached input and delivered again, so the count goes from
  // one to two.
  EXPECT_EQ(device->LoadFromCache(bytes), 1);
  EXPECT_EQ(rec.delivered.size(), 2u);
}

}  // namespace
