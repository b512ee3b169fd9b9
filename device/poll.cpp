// The poll cycle: one register block per reply, the next request sent from the reply handler,
// and the write acknowledgements of the control requests.
//
// Every step holds poll_mutex_, so that a control request on another thread cannot change the
// poll state between a step's test of it and the request the step sends. The lock is recursive:
// a host may hand over the reply from inside the request call itself.
#include "kaldrix.h"
#include "poll_blocks.h"

#include <cstring>
#include <mutex>

using kaldrix::kPollBlocks;

bool KALDRIX::RefreshStatus() {
  std::lock_guard<std::recursive_mutex> poll(poll_mutex_);
  SMDSPDevice::RefreshStatus();
  poll_state_ = kaldrix::kFirstBlockState;
  modbus_read_registers(kPollBlocks[0].first_register, kPollBlocks[0].registers);
  return true;
}

int KALDRIX::process_payload(tab_type, unsigned int) {
  std::lock_guard<std::recursive_mutex> poll(poll_mutex_);
  const int state = poll_state_;
  if (state >= kaldrix::kFirstBlockState && state <= kaldrix::kLastBlockState) {
    // Handed over from inside the round completion: the record it would change is the one being
    // delivered and stored.
    if (completing_) return state == kaldrix::kLastBlockState ? 0 : 1;
    const kaldrix::PollBlock& block = kPollBlocks[static_cast<unsigned>(state - kaldrix::kFirstBlockState)];
    // reply_regs_ holds the largest Modbus read, so a short reply can never make this read past it.
    static_assert(sizeof reply_regs_ >= 2 * kaldrix::kLargestBlockRegisters,
                  "reply buffer holds every block");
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
  if (state == 206 || state == 210) {
    // A reply with no write awaiting it (the write was refused, or its acknowledgement has come
    // already) is a stray: it says nothing about any write. The result still follows the state.
    if (write_expect_ == kNoWrite) return 0;
    const bool acknowledged =
        state == 206 ? static_cast<int>(reply_regs_[0]) == write_expect_
                     : reply_regs_[0] == 16 && static_cast<int>(reply_regs_[1]) == write_expect_;
    write_status_ = acknowledged ? 1 : 3;
    write_expect_ = kNoWrite;
    Reset();
    return 0;
  }
  return 1;
}

// A restore ends the round under way, as a write does: the round's remaining replies would land
// on the restored record, and its completion would deliver the two mixed.
int KALDRIX::LoadFromCache(const char* bytes, int length) {
  std::lock_guard<std::recursive_mutex> poll(poll_mutex_);
  const int state = poll_state_;
  if (CanRestore(bytes, length) && state >= kaldrix::kFirstBlockState &&
      state <= kaldrix::kLastBlockState)
    poll_state_ = kaldrix::kNoRoundState;
  return UniDataDevice::LoadFromCache(bytes, length);
}

// A failed exchange is a step of the poll state machine like a reply.
int KALDRIX::on_error() {
  std::lock_guard<std::recursive_mutex> poll(poll_mutex_);
  return SPModbus::on_error();
}
