/*
 * Plays the host for the driver: it supplies a clock that moves only when told, a fixed register
 * image and the loop that answers the driver's reads. The driver's read calls leave their range in
 * the shared pending request; the loop copies that range from the image into the device and hands
 * it back as a reply. The clock must be installed before it is advanced, and advancing it between
 * rounds is the caller's task.
 */
#include "bench_host.h"

#include "meter.h"
#include "poll_blocks.h"

#include <algorithm>
#include <atomic>

namespace kxbench {
namespace {

std::atomic<std::time_t> g_now{0};
std::time_t read_clock() { return g_now.load(std::memory_order_relaxed); }

// Stores the high word first: 9876543 becomes 150 and 46143, as 150 * 65536 + 46143 gives it back.
void set_pair(std::vector<std::uint16_t>& image, int reg, std::uint32_t value) {
  image[static_cast<std::size_t>(reg)] = static_cast<std::uint16_t>(value >> 16);
  image[static_cast<std::size_t>(reg) + 1] = static_cast<std::uint16_t>(value & 0xFFFF);
}

}  // namespace

void install_clock(std::time_t start) {
  g_now.store(start);
  kaldrix::clock::source().store(&read_clock);
}

void advance_clock(std::time_t seconds) { g_now.fetch_add(seconds); }

std::vector<std::uint16_t> unit_image() {
  std::vector<std::uint16_t> image(65536, 0);
  image[0] = 0x0102;  // hardware code, software version, serial number
  image[1] = 311;
  image[2] = 2024;
  image[3] = 7;
  // Lines: 7 pairs each (voltage, current, power, energy, insulation +/-, load ratio).
  const std::uint32_t line[7] = {5312, 12345, 65432, 9876543, 250000, 249000, 4567};
  for (int l = 0; l < 2; ++l)
    for (int q = 0; q < 7; ++q) set_pair(image, 4 + 14 * l + 2 * q, line[q] + 17u * static_cast<unsigned>(l));
  // Branches: per feeder block six quantities of three branches.
  const std::uint32_t branch[6] = {5305, 1234, 99000, 6543, 1234567, 3456};
  // Each of the 32 blocks takes 6 * 3 pairs, or 36 registers, so they end at 32 + 36 * 32 - 1 =
  // 1183.
  for (int k = 0; k < 32; ++k)
    for (int q = 0; q < 6; ++q)
      for (int b = 0; b < 3; ++b)
        set_pair(image, 32 + 36 * k + 6 * q + 2 * b, branch[q] + static_cast<unsigned>(7 * k + b));
  // Register 224 is the third quantity of the first branch in block 5; the pair becomes 0xFFFF and
  // 0xF63C.
  set_pair(image, 32 + 36 * 5 + 12, static_cast<std::uint32_t>(-2500));  // a negative insulation
  image[4096] = 0;  // system alarm, line switches and surge protectors
  image[4097] = 0;
  image[4098] = 1;
  image[4099] = 0;
  image[4100] = 2;
  for (int n = 0; n < 96; ++n) image[static_cast<std::size_t>(4101 + n)] = static_cast<std::uint16_t>(n % 7 == 3 ? 1 : 0);
  image[4197] = 253;
  image[4198] = 650;
  return image;
}

void run_round(KALDRIX& dev, const std::vector<std::uint16_t>& image, Meter& meter) {
  PendingRead& request = pending_read();
  request.pending = false;
  meter.on();
  dev.RefreshStatus();
  meter.off();
  while (request.pending) {
    // Cleared before the reply is handed over, because process_payload may ask for the next block
    // and set it again. Clearing it afterwards would lose that request and end the round early.
    request.pending = false;
    // Bounds the copy to the device's reply buffer.
    const int n = std::min(request.count, static_cast<int>(SPModbus::kMaxReplyRegs));
    std::copy_n(image.begin() + request.start, n, dev.reply_regs_);
    dev.reply_count_ = static_cast<unsigned>(n);
    meter.on();
    dev.process_payload(SPModbus::TAB_HOLDING_REGISTERS, static_cast<unsigned>(n));
    meter.off();
  }
}

}  // namespace kxbench
