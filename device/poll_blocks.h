// The poll round as data: 41 register blocks read in ascending register order.
// Block state S (11 to 51) is kPollBlocks[S - 11].
#pragma once

#include <array>
#include <cstdint>

namespace kaldrix {

struct PollBlock {
  std::uint16_t first_register;
  std::uint16_t registers;
  std::uint16_t record_offset;
};

constexpr int kFirstBlockState = 11;
constexpr int kLastBlockState = 51;
// Awaits no reply: a round ended by a cache restore, until the next RefreshStatus.
constexpr int kNoRoundState = 0;
constexpr int kBlockCount = kLastBlockState - kFirstBlockState + 1;

constexpr std::array<PollBlock, kBlockCount> make_poll_blocks() {
  std::array<PollBlock, kBlockCount> b{};
  b[0] = {0, 4, 4};    // sys_info
  b[1] = {4, 14, 12};  // inline_a
  b[2] = {18, 14, 40}; // inline_b
  for (int k = 0; k < 32; ++k)  // feeder[k]: branches 3k+1 .. 3k+3
    b[3 + k] = {static_cast<std::uint16_t>(32 + 36 * k), 36, static_cast<std::uint16_t>(68 + 72 * k)};
  b[35] = {4096, 5, 2372};  // sys_alarm and the line switch and surge protector states
  for (int p = 0; p < 4; ++p)  // switch_status, 24 branches a block
    b[36 + p] = {static_cast<std::uint16_t>(4101 + 24 * p), 24, static_cast<std::uint16_t>(2382 + 48 * p)};
  b[40] = {4197, 2, 2574};  // temperature, humidity
  return b;
}

constexpr std::array<PollBlock, kBlockCount> kPollBlocks = make_poll_blocks();

static_assert(kPollBlocks[kBlockCount - 1].record_offset + 2 * kPollBlocks[kBlockCount - 1].registers == 2578,
              "the blocks end where the time stamp starts");

}  // namespace kaldrix
