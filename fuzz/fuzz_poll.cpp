// Replies of any length in any poll state, interleaved with everything else the host may do to a
// device between two replies.
//
// Input: mode byte, then operations of one byte each followed by their arguments (see below).
#include "fuzz_support.h"

#include "poll_blocks.h"

using namespace kaldrix_fuzz;

namespace {

void reply(Device& d, Input& in) {
  // The host's reply buffer holds the largest read; the count and kind are passed on as given.
  const unsigned count = in.u8() % (SPModbus::kMaxReplyRegs + 1);
  for (unsigned i = 0; i < count; ++i) d.dev.reply_regs_[i] = in.u16();
  const auto kind = static_cast<SPModbus::tab_type>(in.u8() % 4);
  const unsigned length = static_cast<unsigned>(in.i32());
  const int state = d.dev.poll_state_;
  const int r = d.dev.process_payload(kind, length);
  const bool stored_block = state >= kaldrix::kFirstBlockState && state < kaldrix::kLastBlockState;
  if (r != (stored_block || (state != kaldrix::kLastBlockState && state != 206 && state != 210)))
    fail("process_payload result does not follow the state");
}

void control(Device& d, Input& in, int code) {
  const std::string payload = in.bytes(in.u8());
  int out_len = 0;
  int word = 0;
  d.dev.DeviceIoControl(code, payload.data(), static_cast<int>(payload.size()), &word,
                        sizeof word, out_len);
}

void cache(Device& d, Input& in) {
  std::string bytes = in.bytes(in.u16());
  if (bytes.size() > 1 && bytes[0] == 'R') {
    bytes.resize(sizeof(KALDRIX_Data_t), '\x5a');
    const std::uint32_t own = d.dev.DataId();  // a record of this device
    std::memcpy(&bytes[0], &own, sizeof own);
  }
  d.dev.LoadFromCache(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  init_process();
  return 0;
}

namespace {

void run_input(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  Device d(pick_mode(in.u8()));
  for (int i = 0; i < 64 && !in.empty(); ++i) {
    switch (in.u8() % 16) {
      case 0: d.dev.RefreshStatus(); break;
      case 1: reply(d, in); break;
      case 2: d.dev.on_error(); break;
      case 3: control(d, in, 206); break;
      case 4: control(d, in, 210); break;
      case 5: control(d, in, 310); break;
      case 6: control(d, in, 320); break;
      case 7: cache(d, in); break;
      case 8: d.dev.b_mode_ = pick_mode(in.u8()); break;
      case 9: d.dev.poll_state_ = in.i32(); break;  // any state at all
      case 10: perform(d.dev, d.link); break;  // the unit answers what was asked
      case 11: clock_value().fetch_add(in.u8()); break;
      case 12: ask_report_text(d.dev); break;
      case 13: control(d, in, in.i32()); break;
      case 14: {
        const unsigned reg = in.u16();
        d.link.image[reg] = in.u16();
        break;
      }
      case 15: {  // a stretch of the poll: the unit answers several requests in a row
        for (int n = in.u8() % 48; n > 0; --n)
          if (perform(d.dev, d.link) == smdhost::Step::Idle) break;
        break;
      }
    }
  }
  check_report(d.dev);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  on_host_stack([=] { run_input(data, size); });
  return 0;
}
