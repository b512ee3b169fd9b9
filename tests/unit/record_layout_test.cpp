// The record is a wire and storage format: its size and every field offset are fixed, and the
// signal table says where each reading lies and how it decodes.
#include "kaldrix_data.h"
#include "poll_blocks.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

namespace {

// Pins the byte layout of the polled record from several independent sides: compiler offsets, the
// poll block list, the signal table and the decoding of raw words. A register's place is found by
// counting 2 bytes per register from offset 4, with registers 1184 to 4095 taking no room in the
// record. The first tests fix the structures and show that the blocks fill them without a gap; the
// later ones rely on that to check the table's offsets, registers, signs and divisors. The
// expected numbers are written out rather than computed, so that a changed structure cannot shift
// both sides of a comparison.
struct FieldCase {
  const char* field;
  std::size_t offset;
  std::size_t expected;
};

// The feeder array starts at 68 and one element takes 72 bytes for three branches. Zero-based
// branch i is therefore in element i / 3, at position i % 3 within each quantity: branch 96 is i =
// 95, element 31, position 2.
constexpr std::size_t kFeeder = offsetof(KALDRIX_Data_t, feeder);
constexpr std::size_t kElem = sizeof(KALDRIX_Feeder_t);

TEST(RecordLayout, SizesAreTheWireSizes) {
  EXPECT_EQ(sizeof(KALDRIX_Data_t), 2585u);
  EXPECT_EQ(sizeof(KALDRIX_Inline_t), 28u);
  EXPECT_EQ(sizeof(KALDRIX_Feeder_t), 72u);
  EXPECT_EQ(sizeof(SMD_TTIME), 7u);
  // Alignment 1 means the structure is packed. With 4-byte alignment the size would be rounded up
  // from 2585 to 2588, and stored or sent records would no longer match.
  EXPECT_EQ(alignof(KALDRIX_Data_t), 1u);
}

TEST(RecordLayout, EveryFieldAtItsOffset) {
  // The areas follow one another without padding, so each start can be checked from the one
  // before: two line blocks of 28 bytes lead from 12 to 68, 32 feeder elements of 72 bytes to
  // 2372, and 96 switch words from 2382 to 2574. A field inserted anywhere moves all that come
  // after it.
  const FieldCase cases[] = {
      {"data_id", offsetof(KALDRIX_Data_t, data_id), 0},
      {"hw_code", offsetof(KALDRIX_Data_t, sys_info.hw_code), 4},
      {"sw_version", offsetof(KALDRIX_Data_t, sys_info.sw_version), 6},
      {"serial1", offsetof(KALDRIX_Data_t, sys_info.serial1), 8},
      {"serial2", offsetof(KALDRIX_Data_t, sys_info.serial2), 10},
      {"inline_a", offsetof(KALDRIX_Data_t, inline_a), 12},
      {"inline_b", offsetof(KALDRIX_Data_t, inline_b), 40},
      {"feeder", kFeeder, 68},
      {"sys_alarm", offsetof(KALDRIX_Data_t, sys_alarm), 2372},
      {"inline_a_switch", offsetof(KALDRIX_Data_t, inline_a_switch), 2374},
      {"inline_a_spd", offsetof(KALDRIX_Data_t, inline_a_spd), 2376},
      {"inline_b_switch", offsetof(KALDRIX_Data_t, inline_b_switch), 2378},
      {"inline_b_spd", offsetof(KALDRIX_Data_t, inline_b_spd), 2380},
      {"switch_status", offsetof(KALDRIX_Data_t, switch_status), 2382},
      {"temperature", offsetof(KALDRIX_Data_t, temperature), 2574},
      {"humidity", offsetof(KALDRIX_Data_t, humidity), 2576},
      {"time_stamp", offsetof(KALDRIX_Data_t, time_stamp), 2578},
      {"time_stamp.year", offsetof(KALDRIX_Data_t, time_stamp.year), 2578},
      {"time_stamp.month", offsetof(KALDRIX_Data_t, time_stamp.month), 2580},
      {"time_stamp.day", offsetof(KALDRIX_Data_t, time_stamp.day), 2581},
      {"time_stamp.hour", offsetof(KALDRIX_Data_t, time_stamp.hour), 2582},
      {"time_stamp.minute", offsetof(KALDRIX_Data_t, time_stamp.minute), 2583},
      {"time_stamp.second", offsetof(KALDRIX_Data_t, time_stamp.second), 2584},
      // line block
      {"line.voltage", offsetof(KALDRIX_Inline_t, voltage), 0},
      {"line.current", offsetof(KALDRIX_Inline_t, current), 4},
      {"line.active_power", offsetof(KALDRIX_Inline_t, active_power), 8},
      {"line.active_energy", offsetof(KALDRIX_Inline_t, active_energy), 12},
      {"line.pos_insulation", offsetof(KALDRIX_Inline_t, pos_insulation), 16},
      {"line.neg_insulation", offsetof(KALDRIX_Inline_t, neg_insulation), 20},
      {"line.load_ratio", offsetof(KALDRIX_Inline_t, load_ratio), 24},
      // feeder block: grouped by quantity, three branches each
      {"feeder.voltage[1]", offsetof(KALDRIX_Feeder_t, voltage[1]), 4},
      {"feeder.current[0]", offsetof(KALDRIX_Feeder_t, current), 12},
      {"feeder.insulation[0]", offsetof(KALDRIX_Feeder_t, insulation), 24},
      {"feeder.active_power[0]", offsetof(KALDRIX_Feeder_t, active_power), 36},
      {"feeder.active_energy[0]", offsetof(KALDRIX_Feeder_t, active_energy), 48},
      {"feeder.load_ratio[2]", offsetof(KALDRIX_Feeder_t, load_ratio[2]), 68},
      // branch 96: third branch of element 31
      {"branch 96 voltage", kFeeder + 31 * kElem + offsetof(KALDRIX_Feeder_t, voltage[2]), 2308},
      {"branch 96 load ratio", kFeeder + 31 * kElem + offsetof(KALDRIX_Feeder_t, load_ratio[2]), 2368},
      {"branch 96 switch", offsetof(KALDRIX_Data_t, switch_status[95]), 2572},
  };
  for (const auto& c : cases) EXPECT_EQ(c.offset, c.expected) << c.field;
}

// Register r of a block lands at record offset block.record_offset + 2 (r - first); for branch n
// that is 68 + 72k + 2 (register - (32 + 36k)).
TEST(RecordLayout, BlocksTileTheRecordInRegisterOrder) {
  // The first block shows the count: 4 registers from register 0 move the offset from 4 to 12 and
  // the next register to 4. The last one, 2 registers from 4197, ends at offset 2578 and register
  // 4199.
  std::size_t offset = 4;
  int next_register = 0;
  for (const auto& b : kaldrix::kPollBlocks) {
    // The jump to 4096 is the one break allowed in the register numbers, and the offset is left
    // alone because the record has no hole there: 1184 registers end at 4 + 2368 = 2372, where
    // block 4096 begins. Another gap or an overlap fails the next comparison.
    if (b.first_register == 4096) next_register = 4096;
    EXPECT_EQ(b.first_register, next_register);
    EXPECT_EQ(b.record_offset, offset) << "block at register " << b.first_register;
    offset += 2u * b.registers;
    next_register = b.first_register + b.registers;
  }
  EXPECT_EQ(offset, 2578u);
  EXPECT_EQ(next_register, 4199);
}

// The table's places, registers, signs and scales against the unit's documented map, for the
// first and last of each kind and the readings whose sign differs from their neighbours'.
TEST(RecordLayout, SignalTableMatchesTheUnitsMap) {
  using namespace kaldrix;
  // Pairs a table entry with figures written by hand. The offset is kept apart from the entry
  // because an entry for a line or branch reading holds a place relative to its line or element,
  // while one from kRecordWords is already a place in the record.
  struct Case {
    const char* signal;
    std::size_t offset;  // from the table
    const Signal& table;
    std::size_t expected_offset;
    unsigned expected_register;
    bool is_signed;
    double divisor;
  };
  // The helpers count branches from zero, so the case named branch 96 passes 95. Branch 50 passes
  // 49, which is element 16, position 1: 68 + 16 * 72 + 36 + 4 = 1260.
  const Signal& volt = kBranchReadings[kBranchVoltage];
  const Signal& ratio = kBranchReadings[kBranchLoadRatio];
  const Case cases[] = {
      {"hw_code", kRecordWords[kHwCode].offset, kRecordWords[kHwCode], 4, 0, false, 1},
      {"serial2", kRecordWords[kSerial2].offset, kRecordWords[kSerial2], 10, 3, false, 1},
      {"A voltage", kLineOffset[0] + kLineReadings[kLineVoltage].offset,
       kLineReadings[kLineVoltage], 12, 4, false, 100},
      {"A energy", kLineOffset[0] + kLineReadings[kLineActiveEnergy].offset,
       kLineReadings[kLineActiveEnergy], 24, 10, false, 10},
      {"B power", kLineOffset[1] + kLineReadings[kLineActivePower].offset,
       kLineReadings[kLineActivePower], 48, 22, true, 1000},
      {"B positive pole", kLineOffset[1] + kLineReadings[kLinePosInsulation].offset,
       kLineReadings[kLinePosInsulation], 56, 26, false, 100},
      {"B negative pole", kLineOffset[1] + kLineReadings[kLineNegInsulation].offset,
       kLineReadings[kLineNegInsulation], 60, 28, false, 100},
      {"B load ratio", kLineOffset[1] + kLineReadings[kLineLoadRatio].offset,
       kLineReadings[kLineLoadRatio], 64, 30, false, 100},
      {"branch 1 voltage", branch_offset(volt, 0), volt, 68, 32, false, 100},
      {"branch 2 insulation", branch_offset(kBranchReadings[kBranchInsulation], 1),
       kBranchReadings[kBranchInsulation], 96, 46, true, 100},
      {"branch 3 energy", branch_offset(kBranchReadings[kBranchActiveEnergy], 2),
       kBranchReadings[kBranchActiveEnergy], 124, 60, false, 10},
      {"branch 50 power", branch_offset(kBranchReadings[kBranchActivePower], 49),
       kBranchReadings[kBranchActivePower], 1260, 628, true, 1000},
      {"branch 96 voltage", branch_offset(volt, 95), volt, 2308, 1152, false, 100},
      {"branch 96 load ratio", branch_offset(ratio, 95), ratio, 2368, 1182, false, 100},
      {"system alarm", kRecordWords[kSysAlarm].offset, kRecordWords[kSysAlarm], 2372, 4096, false,
       1},
      {"B surge protector", kRecordWords[kLineSpd[1]].offset, kRecordWords[kLineSpd[1]], 2380, 4100,
       false, 1},
      {"branch 1 switch", switch_offset(0), kBranchSwitch, 2382, 4101, false, 1},
      {"branch 96 switch", switch_offset(95), kBranchSwitch, 2572, 4196, false, 1},
      {"temperature", kRecordWords[kTemperature].offset, kRecordWords[kTemperature], 2574, 4197,
       false, 10},
      {"humidity", kRecordWords[kHumidity].offset, kRecordWords[kHumidity], 2576, 4198, false, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    EXPECT_EQ(c.offset, c.expected_offset);
    // Below offset 2372 the register is (offset - 4) / 2, so 1260 gives 628. From 2372 on it is
    // 4096 + (offset - 2372) / 2, so 2574 gives 4197. The line after checks the same mapping in
    // reverse, since a slip in one direction would not show in the other.
    EXPECT_EQ(register_at(c.offset), c.expected_register);
    EXPECT_EQ(offset_of_register(c.expected_register), c.expected_offset);
    // Neighbouring readings differ in sign: power and branch insulation are signed, while the two
    // pole insulations of a line and the energies are not. Copying an entry from the one beside it
    // would turn large values negative or the reverse.
    EXPECT_EQ(c.table.is_signed, c.is_signed);
    EXPECT_EQ(divisor_of(c.table), c.divisor);
  }
}

// Every register word of the record maps to one register and back; registers outside the unit's
// map, and the data id and time stamp, have no place.
TEST(RecordLayout, RegistersAndRecordOffsetsMapBothWays) {
  using namespace kaldrix;
  // Steps by 2 because a register fills two bytes; starting from an even offset, the loop visits
  // the first byte of each register word.
  for (std::size_t at = kRegistersBegin; at < kRegistersEnd; at += 2)
    EXPECT_EQ(offset_of_register(register_at(at)), at) << "offset " << at;
  // These are the edges of the map: 1184 follows the last feeder register, 4095 precedes the
  // second area, 4199 follows humidity, and 65535 is the highest address. Offset 0 can stand for
  // no place because the data id lies there and no register does.
  for (unsigned reg : {1184u, 4095u, 4199u, 65535u})
    EXPECT_EQ(offset_of_register(reg), 0u) << "register " << reg;
  // The first and last bytes of the data id and of the time stamp. The explicit std::size_t values
  // give the list a single element type, without which the loop would not compile.
  for (std::size_t at : {std::size_t{0}, std::size_t{3}, kRegistersEnd, kRecordSize - 1})
    EXPECT_EQ(area_at(at), nullptr) << "offset " << at;
  // The largest block is one feeder element: 72 bytes, or 36 registers.
  EXPECT_EQ(kLargestBlockRegisters, 36u);
}

// Raw values read through the table at the field's place in a real record, where no pair is
// aligned for a 32-bit read.
TEST(RecordLayout, RawValuesDecodeByTheTablesSign) {
  using namespace kaldrix;
  struct Case {
    const char* signal;
    std::size_t offset;
    const Signal& table;
    std::uint16_t high, low;
    // 64 bits wide so that one field can hold both -1 and 4294967295, the two readings of the same
    // all-ones pair.
    std::int64_t expected;
  };
  const Signal& power = kLineReadings[kLineActivePower];
  const Signal& pole = kLineReadings[kLinePosInsulation];
  const Signal& insulation = kBranchReadings[kBranchInsulation];
  const Signal& energy = kBranchReadings[kBranchActiveEnergy];
  const Case cases[] = {
      {"line power -1", kLineOffset[0] + power.offset, power, 0xFFFF, 0xFFFF, -1},
      {"line power high word", kLineOffset[1] + power.offset, power, 0x0001, 0x0000, 65536},
      {"pole all ones", kLineOffset[0] + pole.offset, pole, 0xFFFF, 0xFFFF, 4294967295},
      {"branch insulation -1", branch_offset(insulation, 95), insulation, 0xFFFF, 0xFFFF, -1},
      {"branch energy low word", branch_offset(energy, 40), energy, 0x0000, 0x0001, 1},
      {"branch energy top bit", branch_offset(energy, 0), energy, 0x8000, 0x0000, 2147483648},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    // The record begins at the second byte of this buffer, so the array has to be longer than the
    // structure for the shifted copy to fit.
    unsigned char record[sizeof(KALDRIX_Data_t) + 2] = {};
    const std::uint16_t pair[2] = {c.high, c.low};
    std::memcpy(record + 1 + c.offset, pair, sizeof pair);  // one byte off any alignment
    // The same words give different results by the entry's sign: all ones is -1 for line power but
    // 4294967295 for a pole. For branch energy, 0x8000 in the high word must give 2147483648,
    // where a signed read would give -2147483648.
    EXPECT_EQ(raw_value(record + 1, c.offset, c.table), c.expected);
  }
  unsigned char words[sizeof(KALDRIX_Data_t)] = {};
  const std::uint16_t temperature = 0xFFFF;
  std::memcpy(words + kRecordWords[kTemperature].offset, &temperature, 2);
  // Temperature is a single register, not a pair, and its entry is unsigned, so 0xFFFF reads as
  // 65535. Reading it as a pair would take in the humidity word that follows.
  EXPECT_EQ(raw_value(words, kRecordWords[kTemperature].offset, kRecordWords[kTemperature]), 65535);
}

TEST(RecordLayout, PairsDecodeHighWordFirst) {
  // The first argument is the upper half: 1 and 0 give 1 * 65536 + 0, and swapping the words would
  // give 1. The all-ones pair cannot show such a swap, so the first two checks carry the order and
  // the last two the sign.
  EXPECT_EQ(kaldrix_pair_u32(0x0001, 0x0000), 65536u);
  EXPECT_EQ(kaldrix_pair_u32(0x0000, 0x0001), 1u);
  EXPECT_EQ(kaldrix_pair_u32(0xFFFF, 0xFFFF), 4294967295u);
  EXPECT_EQ(kaldrix_pair_s32(0xFFFF, 0xFFFF), -1);
}

}  // namespace
