// Rounds whose every register carries the round's number, so that a record or a report shows at
// once whether it is one round or pieces of several.
#pragma once

#include "device_fixture.h"

#include <json/value.h>

#include <cstdint>
#include <string>

namespace kaldrix_test {

// Fills every polled register with `word`.
inline void fill_uniform(std::vector<std::uint16_t>& image, std::uint16_t word) {
  for (const auto& b : kaldrix::kPollBlocks)
    for (int i = 0; i < b.registers; ++i)
      image[static_cast<std::size_t>(b.first_register + i)] = word;
}

// The word of a report's round, checked against members from the first, a middle and the last
// block of the record; -1 if they disagree.
inline int round_of(const Json::Value& report) {
  const int r = report["系统硬件编码"].asInt();
  const double pair = (static_cast<double>(r) * 65536 + r);
  if (report["A路进线-电压"].asDouble() != pair / 100) return -1;
  if (report["出线支路48有功电能"].asDouble() != pair / 10) return -1;
  if (report["环境湿度"].asDouble() != static_cast<double>(static_cast<float>(r) / 10.0f)) return -1;
  return r;
}

// The word of a record's round: every register word the same, -1 otherwise.
inline int round_of(const std::string& record) {
  if (record.size() != sizeof(KALDRIX_Data_t)) return -1;
  std::uint16_t first;
  std::memcpy(&first, record.data() + kaldrix::kRegistersBegin, 2);
  for (std::size_t at = kaldrix::kRegistersBegin; at < kaldrix::kRegistersEnd; at += 2) {
    std::uint16_t w;
    std::memcpy(&w, record.data() + at, 2);
    if (w != first) return -1;
  }
  return first;
}

}  // namespace kaldrix_test
