// A driver object on the stand-in host with a scripted unit behind it.
#pragma once

#include "kaldrix.h"
#include "poll_blocks.h"
#include "standin.h"
#include "test_clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kaldrix_test {

// Writes a 32-bit quantity into two registers, high word first.
inline void set_pair(std::vector<std::uint16_t>& image, int reg, std::uint32_t value) {
  image[static_cast<std::size_t>(reg)] = static_cast<std::uint16_t>(value >> 16);
  image[static_cast<std::size_t>(reg) + 1] = static_cast<std::uint16_t>(value & 0xFFFF);
}

// Fills every polled register with a value derived from its address and `seed`, so that a
// record shows which register (and which round) each word came from.
void fill_distinct(std::vector<std::uint16_t>& image, std::uint16_t seed = 0);

// The record bytes that a round over `image` must yield at offsets 4 to 2577.
std::string expected_register_bytes(const std::vector<std::uint16_t>& image);

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  smdhost::RoundResult round() { return smdhost::run_round(dev, link); }
  std::vector<std::string> journal() const { return smdhost::journal_lines(dev); }
  // Journal lines whose call name is `name`.
  std::vector<std::string> calls(const std::string& name) const;
  const smdhost::DeviceRecord& host() const { return smdhost::record(dev); }
  std::string record_bytes() const {
    return std::string(reinterpret_cast<const char*>(&dev.data_), sizeof dev.data_);
  }

  KALDRIX dev;
  smdhost::ScriptedLink link;
};

}  // namespace kaldrix_test
