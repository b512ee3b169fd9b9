// The bench's side of the host: a clock, a register image and a round loop, plus cheap
// replacements for the host services a round calls (host_stubs.cpp). The stand-in host journals
// and copies on every call; these replacements keep one request and a few counters, so that the
// figures measure the driver and the libraries it calls rather than the stand-in's bookkeeping.
#pragma once

#include "kaldrix.h"

#include <cstdint>
#include <ctime>
#include <vector>

namespace kxbench {

class Meter;

// The read request the driver asked for last, taken by the round loop.
struct PendingRead {
  bool pending = false;
  int start = 0;
  int count = 0;
};
PendingRead& pending_read();

// How often the driver called each host service (to check that a configuration really walks).
struct HostCalls {
  std::uint64_t refresh = 0, reads = 0, send_sp = 0, reset = 0, history = 0, batch = 0;
  std::uint64_t check_threshold = 0, check_threshold_bool = 0, check_ao_report = 0;
};
HostCalls& host_calls();

// The driver's clock: one second later for every round, so that every round is a new report.
void install_clock(std::time_t start);
void advance_clock(std::time_t seconds = 1);

// A unit's register image with plausible readings and a mix of state words.
std::vector<std::uint16_t> unit_image();

// One round as the host performs it: RefreshStatus, then each reply placed in reply_regs_ and handed
// to process_payload. Only the driver's calls are inside the meter.
void run_round(KALDRIX& dev, const std::vector<std::uint16_t>& image, Meter& meter);

}  // namespace kxbench
