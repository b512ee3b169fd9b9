// The poll cycle: one register block per reply, the next request sent from the reply handler,
// and the write acknowledgements of the control requests.
#include "kaldrix.h"
#include "poll_blocks.h"

#include <cstring>

using kaldrix::kPollBlocks;

bool KALDRIX::RefreshStatus() {
  SMDSPDevice::RefreshStatus();
  poll_state_ = kaldrix::kFirstBlockState;
  modbus_read_registers(kPollBlocks[0].first_register, kPollBlocks[0].registers);
  return true;
}

int KALDRIX::process_payload(tab_type, unsigned int) {
  const int state = poll_state_;
  if (state >= kaldrix::kFirstBlockState && state <= kaldrix::kLastBlockState) {
    const kaldrix::PollBlock& block = kPollBlocks[static_cast<unsigned>(state - kaldrix::kFirstBlockState)];
    // reply_regs_ holds the largest Modbus read, so a short reply can never make this read past it.
    static_assert(sizeof reply_regs_ >= 2 * 36, "reply buffer holds every block");
    std::memcpy(reinterpret_cast<char*>(&data_) + block.record_offset, reply_regs_,
                2u * block.registers);
    if (state == kaldrix::kLastBlockState) {
      RoundDone();
      return 0;
    }
    const kaldrix::PollBlock& next = kPollBlocks[static_cast<unsigned>(state - kaldrix::kFirstBlockState + 1)];
    poll_state_ = state + 1;
    modbus_read_registers(next.first_register, next.registers);
    return 1;
  }
  if (state == 206) {
    write_status_ = static_cast<int>(reply_regs_[0]) == write_expect_ ? 1 : 3;
    Reset();
    return 0;
  }
  if (state == 210) {
    write_status_ = reply_regs_[0] == 16 && static_cast<int>(reply_regs_[1]) == write_expect_ ? 1 : 3;
    Reset();
    return 0;
  }
  return 1;
}
