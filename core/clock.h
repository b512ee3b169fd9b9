// The driver's clock: seconds since the epoch and the local time of a round.
// Tests replace the source so that every time-dependent case is exact and nothing sleeps.
#pragma once

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace kaldrix {
namespace clock {

using Source = std::time_t (*)();

inline std::atomic<Source>& source() {
  static std::atomic<Source> s{nullptr};
  return s;
}

// time(): seconds since the epoch.
inline std::time_t now() {
  Source s = source().load(std::memory_order_relaxed);
  return s != nullptr ? s() : std::time(nullptr);
}

// second_clock::local_time(), taken from the same source.
inline boost::posix_time::ptime local_now() {
  std::time_t t = now();
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return boost::posix_time::ptime();
  return boost::posix_time::ptime_from_tm(tm);
}

// Seconds of a clock that no one sets: the age of a round is told by it, so that a wall clock
// stepped back (or forward) makes data neither current for ever nor stale at once.
using SteadySource = std::int64_t (*)();

inline std::atomic<SteadySource>& steady_source() {
  static std::atomic<SteadySource> s{nullptr};
  return s;
}

inline std::int64_t steady_seconds() {
  SteadySource s = steady_source().load(std::memory_order_relaxed);
  if (s != nullptr) return s();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace clock
}  // namespace kaldrix
