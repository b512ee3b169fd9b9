// The unit's data record and its signal table: the one description of where every register and
// every reading lies, how it decodes and in which register block the poll round reads it. The
// driver, the agent's metrics, the bench and the tests take offsets, scales and blocks from here.
//
// The record is every register of one poll round, word for word in register order, between the
// device's data id and the round's time stamp. Its layout is a wire and storage format shared with
// the host: every offset is fixed, and the checks at the end of this file hold it there.
#pragma once

#include "smd_device.h"  // SMD_TTIME: the time stamp is the host's own packed form

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

// A register pair, high word first, as a 32-bit quantity.
inline std::uint32_t kaldrix_pair_u32(std::uint16_t high, std::uint16_t low) {
  return (static_cast<std::uint32_t>(high) << 16) | low;
}
inline std::int32_t kaldrix_pair_s32(std::uint16_t high, std::uint16_t low) {
  return static_cast<std::int32_t>(kaldrix_pair_u32(high, low));
}

namespace kaldrix {

constexpr std::size_t kRecordSize = sizeof(KALDRIX_Data_t);
constexpr int kLineCount = 2;
constexpr int kBranchCount = 96;
constexpr int kBranchesPerFeeder = 3;
// The largest read a Modbus reply can answer.
constexpr std::size_t kModbusMaxReadRegisters = 125;

// ---- Registers and blocks ----------------------------------------------------------------

// The unit's register map as the record holds it: two runs of consecutive registers, each stored
// word for word from `record_offset` on.
struct RegisterArea {
  std::uint16_t first_register;
  std::uint16_t registers;
  std::uint16_t record_offset;
};
constexpr std::size_t kRegistersBegin = offsetof(KALDRIX_Data_t, sys_info);
constexpr std::size_t kRegistersEnd = offsetof(KALDRIX_Data_t, time_stamp);
constexpr std::size_t kRegisterBytes = kRegistersEnd - kRegistersBegin;
constexpr std::array<RegisterArea, 2> kRegisterAreas{{
    {0, (offsetof(KALDRIX_Data_t, sys_alarm) - kRegistersBegin) / 2, kRegistersBegin},
    {4096, (kRegistersEnd - offsetof(KALDRIX_Data_t, sys_alarm)) / 2,
     offsetof(KALDRIX_Data_t, sys_alarm)},
}};

// The area holding the register word at `offset` bytes into the record, or nullptr.
constexpr const RegisterArea* area_at(std::size_t offset) {
  for (const RegisterArea& a : kRegisterAreas)
    if (offset >= a.record_offset && offset < a.record_offset + 2u * a.registers) return &a;
  return nullptr;
}
// The register stored at `offset` bytes into the record (which must lie in an area).
constexpr unsigned register_at(std::size_t offset) {
  const RegisterArea* a = area_at(offset);
  if (a == nullptr) return 0;
  return a->first_register + static_cast<unsigned>(offset - a->record_offset) / 2;
}
// Where register `reg` lies in the record, or 0 (the data id's place) for a register not in it.
constexpr std::size_t offset_of_register(unsigned reg) {
  for (const RegisterArea& a : kRegisterAreas)
    if (reg >= a.first_register && reg < a.first_register + a.registers)
      return a.record_offset + 2u * (reg - a.first_register);
  return 0;
}

// One read of the poll round: `registers` registers from `first_register`, stored from
// `record_offset` on.
struct RegisterBlock {
  std::uint16_t first_register;
  std::uint16_t registers;
  std::uint16_t record_offset;
};
constexpr std::size_t kRegisterBlockCount = 41;

namespace detail {
constexpr RegisterBlock block_of(std::size_t offset, std::size_t bytes) {
  return {static_cast<std::uint16_t>(register_at(offset)), static_cast<std::uint16_t>(bytes / 2),
          static_cast<std::uint16_t>(offset)};
}
constexpr std::array<RegisterBlock, kRegisterBlockCount> make_register_blocks() {
  constexpr std::size_t kFeeders = offsetof(KALDRIX_Data_t, feeder);
  constexpr std::size_t kSwitches = offsetof(KALDRIX_Data_t, switch_status);
  constexpr std::size_t kSwitchQuarter = sizeof(KALDRIX_Data_t::switch_status) / 4;
  std::array<RegisterBlock, kRegisterBlockCount> b{};
  std::size_t n = 0;
  b[n++] = block_of(offsetof(KALDRIX_Data_t, sys_info), sizeof(KALDRIX_SysInfo_t));
  b[n++] = block_of(offsetof(KALDRIX_Data_t, inline_a), sizeof(KALDRIX_Inline_t));
  b[n++] = block_of(offsetof(KALDRIX_Data_t, inline_b), sizeof(KALDRIX_Inline_t));
  for (std::size_t k = 0; k < 32; ++k)  // one feeder element, three branches, a read
    b[n++] = block_of(kFeeders + k * sizeof(KALDRIX_Feeder_t), sizeof(KALDRIX_Feeder_t));
  // The system alarm and the four line state words.
  constexpr std::size_t kStates = offsetof(KALDRIX_Data_t, sys_alarm);
  b[n++] = block_of(kStates, kSwitches - kStates);
  for (std::size_t p = 0; p < 4; ++p)  // 24 branch switches a read
    b[n++] = block_of(kSwitches + p * kSwitchQuarter, kSwitchQuarter);
  constexpr std::size_t kEnvironment = offsetof(KALDRIX_Data_t, temperature);
  b[n++] = block_of(kEnvironment, kRegistersEnd - kEnvironment);
  return b;
}
}  // namespace detail

// The poll round's reads, in ascending register order.
constexpr std::array<RegisterBlock, kRegisterBlockCount> kRegisterBlocks =
    detail::make_register_blocks();

constexpr std::size_t largest_block_registers() {
  std::size_t most = 0;
  for (const RegisterBlock& b : kRegisterBlocks) most = b.registers > most ? b.registers : most;
  return most;
}
constexpr std::size_t kLargestBlockRegisters = largest_block_registers();

// ---- Signals --------------------------------------------------------------------------------

// What the unit counts a reading in; its raw value is 10^-decimals of this.
enum class SignalUnit : std::uint8_t {
  none,
  volt,
  ampere,
  kilowatt,
  kilowatt_hour,
  kilohm,
  percent,
  celsius,
};

// The part of the record a signal's offset counts from.
enum class Block : std::uint8_t {
  record,  // the record itself
  line,    // a KALDRIX_Inline_t (kLineOffset)
  feeder,  // a KALDRIX_Feeder_t, at its first branch (branch_offset)
};

struct Signal {
  Block block;
  std::uint16_t offset;   // bytes into its block
  std::uint8_t words;     // 1: one register; 2: a pair, high word first
  bool is_signed;         // two's complement over its words
  std::uint8_t decimals;  // the raw value counts 10^-decimals of `unit`
  SignalUnit unit;
};

// 10^decimals: what the raw value is divided by for the reading in its unit.
constexpr double divisor_of(const Signal& s) {
  double d = 1;
  for (int i = 0; i < s.decimals; ++i) d *= 10;
  return d;
}

// The readings of an incoming line, in report order.
enum LineReading : std::size_t {
  kLineVoltage,
  kLineCurrent,
  kLineActivePower,
  kLineActiveEnergy,
  kLinePosInsulation,
  kLineNegInsulation,
  kLineLoadRatio,
  kLineReadingCount
};
constexpr std::array<Signal, kLineReadingCount> kLineReadings{{
    {Block::line, offsetof(KALDRIX_Inline_t, voltage), 2, false, 2, SignalUnit::volt},
    {Block::line, offsetof(KALDRIX_Inline_t, current), 2, false, 2, SignalUnit::ampere},
    {Block::line, offsetof(KALDRIX_Inline_t, active_power), 2, true, 3, SignalUnit::kilowatt},
    {Block::line, offsetof(KALDRIX_Inline_t, active_energy), 2, false, 1,
     SignalUnit::kilowatt_hour},
    {Block::line, offsetof(KALDRIX_Inline_t, pos_insulation), 2, false, 2, SignalUnit::kilohm},
    {Block::line, offsetof(KALDRIX_Inline_t, neg_insulation), 2, false, 2, SignalUnit::kilohm},
    {Block::line, offsetof(KALDRIX_Inline_t, load_ratio), 2, false, 2, SignalUnit::percent},
}};
constexpr std::size_t kLineOffset[kLineCount] = {offsetof(KALDRIX_Data_t, inline_a),
                                                 offsetof(KALDRIX_Data_t, inline_b)};

// The readings of an outgoing branch, in report order. The offset is that of the feeder's first
// branch; the second and third follow one pair apart each.
enum BranchReading : std::size_t {
  kBranchVoltage,
  kBranchCurrent,
  kBranchInsulation,
  kBranchActivePower,
  kBranchActiveEnergy,
  kBranchLoadRatio,
  kBranchReadingCount
};
constexpr std::array<Signal, kBranchReadingCount> kBranchReadings{{
    {Block::feeder, offsetof(KALDRIX_Feeder_t, voltage), 2, false, 2, SignalUnit::volt},
    {Block::feeder, offsetof(KALDRIX_Feeder_t, current), 2, false, 2, SignalUnit::ampere},
    {Block::feeder, offsetof(KALDRIX_Feeder_t, insulation), 2, true, 2, SignalUnit::kilohm},
    {Block::feeder, offsetof(KALDRIX_Feeder_t, active_power), 2, true, 3, SignalUnit::kilowatt},
    {Block::feeder, offsetof(KALDRIX_Feeder_t, active_energy), 2, false, 1,
     SignalUnit::kilowatt_hour},
    {Block::feeder, offsetof(KALDRIX_Feeder_t, load_ratio), 2, false, 2, SignalUnit::percent},
}};
constexpr std::size_t kBranchPairStride = sizeof(KALDRIX_Feeder_t::voltage[0]);

// Where a branch reading (branch 0 to 95) lies in the record.
constexpr std::size_t branch_offset(const Signal& s, int branch) {
  const auto feeder = static_cast<std::size_t>(branch / kBranchesPerFeeder);
  const auto within = static_cast<std::size_t>(branch % kBranchesPerFeeder);
  return offsetof(KALDRIX_Data_t, feeder) + sizeof(KALDRIX_Feeder_t) * feeder + s.offset +
         kBranchPairStride * within;
}

// The record's single words: identity, states and environment.
enum RecordWord : std::size_t {
  kHwCode,
  kSwVersion,
  kSerial1,
  kSerial2,
  kSysAlarm,  // 1 = alarm, anything else none (not a state word)
  kLineASwitch,
  kLineASpd,
  kLineBSwitch,
  kLineBSpd,
  kTemperature,
  kHumidity,
  kRecordWordCount
};
constexpr std::array<Signal, kRecordWordCount> kRecordWords{{
    {Block::record, offsetof(KALDRIX_Data_t, sys_info.hw_code), 1, false, 0, SignalUnit::none},
    {Block::record, offsetof(KALDRIX_Data_t, sys_info.sw_version), 1, false, 0, SignalUnit::none},
    {Block::record, offsetof(KALDRIX_Data_t, sys_info.serial1), 1, false, 0, SignalUnit::none},
    {Block::record, offsetof(KALDRIX_Data_t, sys_info.serial2), 1, false, 0, SignalUnit::none},
    {Block::record, offsetof(KALDRIX_Data_t, sys_alarm), 1, false, 0, SignalUnit::none},
    {Block::record, offsetof(KALDRIX_Data_t, inline_a_switch), 1, false, 0, SignalUnit::none},
    {Block::record, offsetof(KALDRIX_Data_t, inline_a_spd), 1, false, 0, SignalUnit::none},
    {Block::record, offsetof(KALDRIX_Data_t, inline_b_switch), 1, false, 0, SignalUnit::none},
    {Block::record, offsetof(KALDRIX_Data_t, inline_b_spd), 1, false, 0, SignalUnit::none},
    {Block::record, offsetof(KALDRIX_Data_t, temperature), 1, false, 1, SignalUnit::celsius},
    {Block::record, offsetof(KALDRIX_Data_t, humidity), 1, false, 1, SignalUnit::percent},
}};
constexpr RecordWord kLineSwitch[kLineCount] = {kLineASwitch, kLineBSwitch};
constexpr RecordWord kLineSpd[kLineCount] = {kLineASpd, kLineBSpd};

// A branch's switch state word (branch 0 to 95).
constexpr Signal kBranchSwitch = {Block::record, offsetof(KALDRIX_Data_t, switch_status), 1, false,
                                  0, SignalUnit::none};
constexpr std::size_t switch_offset(int branch) {
  return kBranchSwitch.offset + sizeof(std::uint16_t) * static_cast<std::size_t>(branch);
}

// The raw value of signal `s` at `offset` bytes into `bytes` (which need not be aligned).
inline std::int64_t raw_value(const void* bytes, std::size_t offset, const Signal& s) {
  std::uint16_t w[2] = {};
  std::memcpy(w, static_cast<const unsigned char*>(bytes) + offset, sizeof w[0] * s.words);
  if (s.words == 1) return s.is_signed ? static_cast<std::int16_t>(w[0]) : w[0];
  return s.is_signed ? static_cast<std::int64_t>(kaldrix_pair_s32(w[0], w[1]))
                     : static_cast<std::int64_t>(kaldrix_pair_u32(w[0], w[1]));
}

// ---- What holds the layout ------------------------------------------------------------------
namespace detail {

constexpr bool blocks_tile_the_registers() {
  std::size_t at = kRegistersBegin;
  for (const RegisterBlock& b : kRegisterBlocks) {
    if (b.record_offset != at || b.registers == 0) return false;
    // A read never crosses from one run of registers into the next.
    if (area_at(b.record_offset) != area_at(b.record_offset + 2u * b.registers - 2)) return false;
    at += 2u * b.registers;
  }
  return at == kRegistersEnd;
}

constexpr bool areas_apart() {
  const RegisterArea& low = kRegisterAreas[0];
  const RegisterArea& high = kRegisterAreas[1];
  return low.record_offset + 2u * low.registers == high.record_offset &&
         low.first_register + low.registers <= high.first_register;
}

// Each table's signals lie inside their block, in ascending order, and never overlap.
template <std::size_t N>
constexpr bool in_order_within(const std::array<Signal, N>& table, std::size_t block_bytes,
                               std::size_t copies, std::size_t stride) {
  std::size_t end = 0;
  for (const Signal& s : table) {
    if (s.offset < end) return false;
    end = s.offset + (copies - 1) * stride + 2u * s.words;
    if (end > block_bytes) return false;
  }
  return true;
}

}  // namespace detail

static_assert(sizeof(KALDRIX_Inline_t) == 28, "line block is 14 registers");
static_assert(sizeof(KALDRIX_Feeder_t) == 72, "feeder block is 36 registers");
static_assert(sizeof(KALDRIX_Data_t) == 2585, "the record is 2585 bytes on the wire");
static_assert(alignof(KALDRIX_Data_t) == 1, "the record is packed");
static_assert(kRegistersEnd + sizeof(SMD_TTIME) == kRecordSize, "the time stamp ends the record");
static_assert(detail::areas_apart(), "the two register runs follow each other in the record");
static_assert(detail::blocks_tile_the_registers(),
              "the blocks cover every register once, in order, each inside one run");
static_assert(kLargestBlockRegisters <= kModbusMaxReadRegisters, "every block is one Modbus read");
static_assert(detail::in_order_within(kLineReadings, sizeof(KALDRIX_Inline_t), 1, 0),
              "line readings lie in a line block");
static_assert(detail::in_order_within(kBranchReadings, sizeof(KALDRIX_Feeder_t),
                                      kBranchesPerFeeder, kBranchPairStride),
              "branch readings of three branches lie in a feeder block");
static_assert(detail::in_order_within(kRecordWords, kRegistersEnd, 1, 0),
              "the record's words lie among its registers");
static_assert(kLineReadingCount * 4 == sizeof(KALDRIX_Inline_t) &&
                  kBranchReadingCount * kBranchesPerFeeder * 4 == sizeof(KALDRIX_Feeder_t),
              "every pair of a line and a feeder block is a reading");
static_assert(switch_offset(kBranchCount - 1) + 2 == offsetof(KALDRIX_Data_t, temperature),
              "a switch word for every branch");
static_assert(sizeof(KALDRIX_Data_t::feeder) / sizeof(KALDRIX_Feeder_t) * kBranchesPerFeeder ==
                  kBranchCount,
              "a feeder pair for every branch");

}  // namespace kaldrix
