// DeviceIoControl with any code, bytes and sizes, then the write acknowledgement, a round and
// the report text.
//
// Input: mode byte, then up to 16 requests, each
//   flags (bit 0 null input, bit 1 null output, bit 2 in_len from the input, bit 3 answer the
//   outstanding request at once), code i32, out_size i32, in_len i32, payload length u16, payload.
// The output buffer has exactly out_size addressable bytes (none when negative), so any write
// past what the caller offered is caught.
#include "fuzz_support.h"

#include <sanitizer/asan_interface.h>

#include <memory>

using namespace kaldrix_fuzz;

namespace {

constexpr std::int32_t kMaxOutSize = 1 << 20;

// The answer buffers, all in one allocation of the largest size made once: a request's buffer is
// its first out_size bytes, and the rest is poisoned, so that the address sanitizer reports a
// write past the offered size (and the allocation's own red zone one before it) as it would in
// an allocation of that size. Most sizes the input picks are hundreds of KiB, which the
// sanitizer maps and unmaps for each allocation, faulting their pages and shadow in anew:
// a fifth of the target's time. Only what changes between two sizes is poisoned or unpoisoned.
class OutBuffer {
 public:
  OutBuffer() : bytes_(new unsigned char[kMaxOutSize]) {
    ASAN_POISON_MEMORY_REGION(bytes_.get(), kMaxOutSize);
  }
  unsigned char* take(std::size_t size) {
    unsigned char* p = bytes_.get();
    if (size > open_)
      ASAN_UNPOISON_MEMORY_REGION(p + open_, size - open_);
    else if (size < open_)
      ASAN_POISON_MEMORY_REGION(p + size, open_ - size);
    open_ = size;
    // What a fresh allocation holds: the sanitizer fills its first 4 KiB with 0xbe.
    std::memset(p, 0xbe, std::min<std::size_t>(size, 4096));
    return p;
  }

 private:
  std::unique_ptr<unsigned char[]> bytes_;
  std::size_t open_ = 0;
};

unsigned char* out_buffer(std::int32_t size) {
  static OutBuffer* buffer = new OutBuffer;  // serves until the process ends
  return buffer->take(size > 0 ? static_cast<std::size_t>(size) : 0);
}

void one_request(Device& d, Input& in) {
  const std::uint8_t flags = in.u8();
  const std::int32_t code = in.i32();
  std::int32_t out_size = in.i32();
  const std::int32_t claimed_in_len = in.i32();
  const std::string payload = in.bytes(in.u16());

  if (out_size > kMaxOutSize) out_size %= kMaxOutSize + 1;
  const bool null_in = flags & 1, null_out = flags & 2;

  // A non-null input is always as long as it claims; a null one, or a negative length, may claim
  // anything.
  std::unique_ptr<char[]> in_buf(new char[payload.size()]);
  std::memcpy(in_buf.get(), payload.data(), payload.size());
  int in_len = static_cast<int>(payload.size());
  if (flags & 4) {
    if (null_in || claimed_in_len < 0)
      in_len = claimed_in_len;
    else if (static_cast<std::size_t>(claimed_in_len) < payload.size())
      in_len = claimed_in_len;
  }
  unsigned char* const out_buf = out_buffer(out_size);
  int out_len = -12345;
  const int r = d.dev.DeviceIoControl(code, null_in ? nullptr : in_buf.get(), in_len,
                                      null_out ? nullptr : out_buf, out_size, out_len);

  switch (code) {
    case 206:
    case 210:
      if (r != 0 && r != -1) fail("write request: result neither 0 nor -1");
      break;
    case 310:
    case 320:
      if (r != -1 && r != kHostIoctlResult) fail("signal request: result neither -1 nor the host's");
      break;
    case 801:
    case 803:
      if (r != 0 && r != -1) fail("report request: result neither 0 nor -1");
      if (r == 0 && (out_len < 0 || out_len > out_size)) fail("report answer larger than offered");
      break;
    default: {
      // An answer buffer that is claimed but not there may be refused before the host sees it.
      const bool unsound_out = out_size < 0 || (null_out && out_size > 0);
      if (r != kHostIoctlResult && !(unsound_out && r == -1))
        fail("passed-on request: not the host's result");
      if (out_len != 0 && out_len != 4) fail("passed-on request: answer length neither 0 nor 4");
      break;
    }
  }
  if (flags & 8) perform(d.dev, d.link);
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
  for (int i = 0; i < 16 && !in.empty(); ++i) one_request(d, in);
  perform(d.dev, d.link);  // a write still waiting for its acknowledgement
  clock_value().fetch_add(1);
  run_round(d.dev, d.link);
  check_report(d.dev);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  on_host_stack([=] { run_input(data, size); });
  return 0;
}
