// A settable clock for the driver, so that time-dependent cases are exact and nothing sleeps.
#pragma once

#include "clock.h"

#include <atomic>
#include <ctime>

namespace kaldrix_test {

struct TestClock {
  static std::atomic<std::time_t>& value() {
    static std::atomic<std::time_t> v{0};
    return v;
  }
  static std::time_t read() { return value().load(); }
  static void set(std::time_t t) {
    value().store(t);
    kaldrix::clock::source().store(&TestClock::read);
  }
  static void advance(std::time_t seconds) { value().fetch_add(seconds); }
  static void release() { kaldrix::clock::source().store(nullptr); }
};

// 2026-03-05 07:04:09 UTC; the tests run with TZ=UTC.
constexpr std::time_t kSomeRoundTime = 1772694249;

}  // namespace kaldrix_test
