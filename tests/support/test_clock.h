// A settable clock for the driver, so that time-dependent cases are exact and nothing sleeps.
#pragma once

#include "clock.h"

#include <atomic>
#include <cstdint>
#include <ctime>

namespace kaldrix_test {

struct TestClock {
  static std::atomic<std::time_t>& value() {
    static std::atomic<std::time_t> v{0};
    return v;
  }
  // The clock no one sets: it moves only as time passes (advance), never with set or step.
  static std::atomic<std::int64_t>& steady() {
    static std::atomic<std::int64_t> v{1000000};
    return v;
  }
  static std::time_t read() { return value().load(); }
  static std::int64_t read_steady() { return steady().load(); }
  // Sets the wall clock, as an operator or a time service would.
  static void set(std::time_t t) {
    value().store(t);
    kaldrix::clock::source().store(&TestClock::read);
    kaldrix::clock::steady_source().store(&TestClock::read_steady);
  }
  // Time passes: both clocks move.
  static void advance(std::time_t seconds) {
    value().fetch_add(seconds);
    steady().fetch_add(seconds);
  }
  // The wall clock steps; no time passes.
  static void step(std::time_t seconds) { value().fetch_add(seconds); }
  static void release() {
    kaldrix::clock::source().store(nullptr);
    kaldrix::clock::steady_source().store(nullptr);
  }
};

// 2026-03-05 07:04:09 UTC; the tests run with TZ=UTC.
constexpr std::time_t kSomeRoundTime = 1772694249;

}  // namespace kaldrix_test
