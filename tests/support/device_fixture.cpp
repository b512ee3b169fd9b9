/*
 * Builds register images and the record bytes expected from them, and runs each test's device
 * under a set clock.
 */
#include "device_fixture.h"

namespace kaldrix_test {

void fill_distinct(std::vector<std::uint16_t>& image, std::uint16_t seed) {
  for (const auto& b : kaldrix::kPollBlocks)
    for (int i = 0; i < b.registers; ++i) {
      int reg = b.first_register + i;
      // With seed 0, register 10 gets 71 and register 11 gets 78; the cast wraps larger sums to 16
      // bits.
      image[static_cast<std::size_t>(reg)] = static_cast<std::uint16_t>(reg * 7 + 1 + seed);
    }
}

std::string expected_register_bytes(const std::vector<std::uint16_t>& image) {
  std::string out;
  // Words are copied in host byte order, block after block as the table lists them.
  for (const auto& b : kaldrix::kPollBlocks)
    out.append(reinterpret_cast<const char*>(&image[b.first_register]), 2u * b.registers);
  return out;
}

void DeviceTest::SetUp() {
  TestClock::set(kSomeRoundTime);
  dev.Init(nullptr, 7, Json::Value());
}

void DeviceTest::TearDown() { TestClock::release(); }

std::vector<std::string> DeviceTest::calls(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& c : smdhost::journal(dev))
    if (c.name == name) out.push_back(c.str());
  return out;
}

}  // namespace kaldrix_test
