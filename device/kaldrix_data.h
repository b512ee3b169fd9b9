// The unit's data record: every register of one poll round, word for word in register order,
// between the device's data id and the round's time stamp. Its layout is a wire and storage
// format shared with the host: every offset is fixed.
#pragma once

#include "smd_device.h"

#include <cstddef>
#include <cstdint>

// One incoming line: seven register pairs, high word first.
struct __attribute__((packed)) KALDRIX_Inline_t {
  std::uint16_t voltage[2];         // hundredths
  std::uint16_t current[2];         // hundredths
  std::uint16_t active_power[2];    // signed, thousandths
  std::uint16_t active_energy[2];   // tenths
  std::uint16_t pos_insulation[2];  // hundredths
  std::uint16_t neg_insulation[2];  // hundredths
  std::uint16_t load_ratio[2];      // hundredths
};

// Three outgoing branches, grouped by quantity: three voltages, then three currents, and so on.
struct __attribute__((packed)) KALDRIX_Feeder_t {
  std::uint16_t voltage[3][2];        // hundredths
  std::uint16_t current[3][2];        // hundredths
  std::uint16_t insulation[3][2];     // signed, hundredths
  std::uint16_t active_power[3][2];   // signed, thousandths
  std::uint16_t active_energy[3][2];  // tenths
  std::uint16_t load_ratio[3][2];     // hundredths
};

struct __attribute__((packed)) KALDRIX_SysInfo_t {
  std::uint16_t hw_code;
  std::uint16_t sw_version;
  std::uint16_t serial1;
  std::uint16_t serial2;
};

struct __attribute__((packed)) KALDRIX_Data_t {
  std::uint32_t data_id;
  KALDRIX_SysInfo_t sys_info;     // registers 0-3
  KALDRIX_Inline_t inline_a;      // 4-17
  KALDRIX_Inline_t inline_b;      // 18-31
  KALDRIX_Feeder_t feeder[32];    // 32-1183, branches 3k+1 .. 3k+3 in element k
  std::uint16_t sys_alarm;        // 4096: 1 = alarm, anything else = none
  std::uint16_t inline_a_switch;  // 4097-4100: state words
  std::uint16_t inline_a_spd;
  std::uint16_t inline_b_switch;
  std::uint16_t inline_b_spd;
  std::uint16_t switch_status[96];  // 4101-4196: branch n at index n-1
  std::uint16_t temperature;        // 4197, tenths
  std::uint16_t humidity;           // 4198, tenths
  SMD_TTIME time_stamp;             // local time the round completed
};

static_assert(sizeof(KALDRIX_Inline_t) == 28, "line block is 14 registers");
static_assert(sizeof(KALDRIX_Feeder_t) == 72, "feeder block is 36 registers");
static_assert(sizeof(KALDRIX_Data_t) == 2585, "the record is 2585 bytes on the wire");

// A register pair, high word first, as a 32-bit quantity.
inline std::uint32_t kaldrix_pair_u32(std::uint16_t high, std::uint16_t low) {
  return (static_cast<std::uint32_t>(high) << 16) | low;
}
inline std::int32_t kaldrix_pair_s32(std::uint16_t high, std::uint16_t low) {
  return static_cast<std::int32_t>(kaldrix_pair_u32(high, low));
}
