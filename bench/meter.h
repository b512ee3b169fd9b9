// What a figure counts: the instructions callgrind collects between on() and off(), and the heap
// allocations made in the same stretches. Both are summed over every on/off pair.
#pragma once

#include "alloc_count.h"

#include <valgrind/callgrind.h>

#include <cstdint>

namespace kxbench {

class Meter {
 public:
  // An idle meter (warm-up, wall time) toggles nothing and counts nothing.
  explicit Meter(bool active) : active_(active) {}

  void on() {
    if (!active_) return;
    start_ = alloc_counts();
    CALLGRIND_TOGGLE_COLLECT;
  }
  void off() {
    if (!active_) return;
    CALLGRIND_TOGGLE_COLLECT;
    const AllocCounts now = alloc_counts();
    allocs_ += now.calls - start_.calls;
    bytes_ += now.bytes - start_.bytes;
  }

  std::uint64_t allocs() const { return allocs_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  bool active_;
  AllocCounts start_;
  std::uint64_t allocs_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace kxbench
