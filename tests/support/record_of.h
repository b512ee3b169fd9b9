// A record as the driver delivers it from a simulated unit: the data id and time stamp zero, the
// registers of the simulator's map in register order between them. It follows the simulator's
// own map rather than the record's block table, so that what reads the record by the table is
// checked against an independent account of where each register lands.
#pragma once

#include "sim.h"

#include <kaldrix/record.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace kaldrix_test {

using RecordBytes = std::array<unsigned char, kaldrix::kRecordSize>;

inline RecordBytes record_of(const kaldrix::sim::Image& image) {
  namespace sim = kaldrix::sim;
  static_assert(kaldrix::kRegisterBytes == 2 * (sim::kLowCount + sim::kHighCount),
                "the simulator serves every register the record holds");
  RecordBytes r{};
  std::size_t at = kaldrix::kRegistersBegin;
  auto put = [&](unsigned reg) {
    const std::uint16_t w = image.get(reg);
    std::memcpy(r.data() + at, &w, sizeof w);
    at += sizeof w;
  };
  for (unsigned a = 0; a < sim::kLowCount; ++a) put(a);
  for (unsigned a = 0; a < sim::kHighCount; ++a) put(sim::kHighFirst + a);
  return r;
}

}  // namespace kaldrix_test
