// LoadFromCache with any bytes and length, then a round over a unit that serves the same
// registers, and the report text.
//
// Input: a control byte (convention in the low bits; 0x80 pads or cuts the rest to one record,
// 0x40 uses the string form, 0x20 claims the length given by the next four bytes), then the bytes.
#include "fuzz_support.h"

#include "poll_blocks.h"

using namespace kaldrix_fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  init_process();
  return 0;
}

namespace {

void run_input(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t control = in.u8();
  const std::int32_t claimed = (control & 0x20) ? in.i32() : 0;
  Device d(pick_mode(control & 0x1f));
  std::string bytes = in.rest();
  if (control & 0x80) bytes.resize(sizeof(KALDRIX_Data_t), '\0');
  // Records of the device's own data id, but for those whose first byte is 'F'.
  const std::uint32_t own_id = d.dev.DataId();
  if (bytes.size() >= sizeof own_id && bytes[0] != 'F')
    std::memcpy(&bytes[0], &own_id, sizeof own_id);

  const std::string before(reinterpret_cast<const char*>(&d.dev.data_), sizeof d.dev.data_);
  int length = static_cast<int>(bytes.size());
  // A claimed length never exceeds the bytes behind it when it is the one length accepted.
  if ((control & 0x20) && !(claimed == static_cast<int>(sizeof(KALDRIX_Data_t)) &&
                            bytes.size() < sizeof(KALDRIX_Data_t)))
    length = claimed;
  const int r = (control & 0x40) ? d.dev.LoadFromCache(bytes)
                                 : d.dev.LoadFromCache(bytes.data(), length);
  const bool whole = ((control & 0x40) ? static_cast<int>(bytes.size()) : length) ==
                     static_cast<int>(sizeof(KALDRIX_Data_t));
  std::uint32_t cached_id = 0;
  if (bytes.size() >= sizeof cached_id) std::memcpy(&cached_id, bytes.data(), sizeof cached_id);
  const bool taken = whole && cached_id == own_id;
  if (r != (taken ? 1 : 0)) fail("LoadFromCache result does not follow the length and data id");
  if (!taken) {
    if (before != std::string(reinterpret_cast<const char*>(&d.dev.data_), sizeof d.dev.data_))
      fail("a refused cache record changed the record");
    if (d.dev.data_ready_) fail("a refused cache record made data ready");
  }
  check_report(d.dev);

  // The unit then serves the registers the cached record carried.
  if (bytes.size() >= sizeof(KALDRIX_Data_t))
    for (const auto& b : kaldrix::kPollBlocks)
      std::memcpy(&d.link.image[static_cast<std::size_t>(b.first_register)],
                  bytes.data() + b.record_offset, 2u * static_cast<unsigned>(b.registers));
  clock_value().fetch_add(1);
  if (!run_round(d.dev, d.link)) fail("round after a cache restore failed");
  check_report(d.dev);
  int out_len = 0;
  void* address = nullptr;
  if (d.dev.DeviceIoControl(803, nullptr, 0, &address, sizeof address, out_len) != 0 ||
      address != static_cast<void*>(&d.dev.json_data_))
    fail("803 did not hand out the report");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  on_host_stack([=] { run_input(data, size); });
  return 0;
}
