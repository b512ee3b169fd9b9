// The poll round as data: the record's register blocks, read in ascending register order.
// Block state S (11 to 51) is kPollBlocks[S - 11].
#pragma once

#include <kaldrix/record.h>

#include <array>

namespace kaldrix {

using PollBlock = RegisterBlock;

constexpr int kFirstBlockState = 11;
constexpr int kLastBlockState = 51;
// Awaits no reply: a round ended by a cache restore, until the next RefreshStatus.
constexpr int kNoRoundState = 0;
constexpr int kBlockCount = kLastBlockState - kFirstBlockState + 1;

constexpr std::array<PollBlock, kRegisterBlockCount> kPollBlocks = kRegisterBlocks;

static_assert(kBlockCount == static_cast<int>(kRegisterBlockCount), "a block state per block");

}  // namespace kaldrix
