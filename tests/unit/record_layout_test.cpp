// The record is a wire and storage format: its size and every field offset are fixed.
#include "kaldrix_data.h"
#include "poll_blocks.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

struct FieldCase {
  const char* field;
  std::size_t offset;
  std::size_t expected;
};

constexpr std::size_t kFeeder = offsetof(KALDRIX_Data_t, feeder);
constexpr std::size_t kElem = sizeof(KALDRIX_Feeder_t);

TEST(RecordLayout, SizesAreTheWireSizes) {
  EXPECT_EQ(sizeof(KALDRIX_Data_t), 2585u);
  EXPECT_EQ(sizeof(KALDRIX_Inline_t), 28u);
  EXPECT_EQ(sizeof(KALDRIX_Feeder_t), 72u);
  EXPECT_EQ(sizeof(SMD_TTIME), 7u);
  EXPECT_EQ(alignof(KALDRIX_Data_t), 1u);
}

TEST(RecordLayout, EveryFieldAtItsOffset) {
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
  std::size_t offset = 4;
  int next_register = 0;
  for (const auto& b : kaldrix::kPollBlocks) {
    if (b.first_register == 4096) next_register = 4096;
    EXPECT_EQ(b.first_register, next_register);
    EXPECT_EQ(b.record_offset, offset) << "block at register " << b.first_register;
    offset += 2u * b.registers;
    next_register = b.first_register + b.registers;
  }
  EXPECT_EQ(offset, 2578u);
  EXPECT_EQ(next_register, 4199);
}

TEST(RecordLayout, PairsDecodeHighWordFirst) {
  EXPECT_EQ(kaldrix_pair_u32(0x0001, 0x0000), 65536u);
  EXPECT_EQ(kaldrix_pair_u32(0x0000, 0x0001), 1u);
  EXPECT_EQ(kaldrix_pair_u32(0xFFFF, 0xFFFF), 4294967295u);
  EXPECT_EQ(kaldrix_pair_s32(0xFFFF, 0xFFFF), -1);
}

}  // namespace
