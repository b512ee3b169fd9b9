// A unit's recent trends: the last hour of its main readings, one point per interval, in memory of
// a fixed size. The bus thread adds each round as it ends; HTTP threads read the points as JSON
// for the panel's charts.
//
// A point is the mean of the rounds that succeeded in its interval. An interval in which no round
// succeeded (the rounds failed, or none ran because the unit or its link was down) has no point:
// it is served as null, a gap in the chart, never a value made up from its neighbours.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace kaldrix::agent {

// The values of one round that a trend keeps, in the order served: the unit's series, then the
// current of each branch.
enum TrendSeries : std::size_t {
  kTrendLineAVoltage,
  kTrendLineACurrent,
  kTrendLineBVoltage,
  kTrendLineBCurrent,
  kTrendTotalLoad,  // active power of line A plus line B
  kTrendTemperature,
  kTrendHumidity,
  kTrendUnitSeries
};
constexpr std::size_t kTrendBranches = 96;
constexpr std::size_t kTrendValues = kTrendUnitSeries + kTrendBranches;
using TrendSample = std::array<float, kTrendValues>;

// The trend values of a record of the driver; false when `size` is not a record's.
bool trend_sample(const void* record, std::size_t size, TrendSample& out);

class Trends {
 public:
  static constexpr int kStepSeconds = 10;
  static constexpr std::size_t kPoints = 360;  // an hour of 10 s

  Trends();
  Trends(const Trends&) = delete;
  Trends& operator=(const Trends&) = delete;

  // Bus thread: a round that ended at `t` (unix seconds) with `sample`, or failed (nullptr).
  void round(double t, const TrendSample* sample);

  // HTTP threads. The kPoints intervals that ended by `now`, oldest first, as JSON: the unit's
  // series, or the current of branch `branch` (0 to 95; false for any other).
  std::string unit_json(double now) const;
  bool branch_json(int branch, double now, std::string& out) const;

 private:
  // The interval that holds `t`, or false for a time no clock gives.
  static bool interval_of(double t, std::int64_t& interval);
  void clear_slot(std::size_t slot);
  // The slot holding interval `interval`, or kPoints when the ring has none for it.
  std::size_t slot_of(std::int64_t interval) const;
  // Calls `put(slot_or_kPoints)` for each of the kPoints intervals that ended by `now`.
  template <class Put>
  std::int64_t each_point(double now, Put put) const;

  mutable std::mutex mutex_;
  bool started_ = false;
  std::int64_t newest_ = 0;  // the interval of slot head_
  std::size_t head_ = 0;
  // Means of the rounds of each interval (NaN: none), one row of kTrendValues per slot.
  std::array<float, kPoints * kTrendValues> points_;
  // Sums of the newest interval's rounds, from which its mean is kept up to date.
  std::array<double, kTrendValues> sums_;
  std::uint32_t rounds_ = 0;  // rounds that succeeded in the newest interval
};

}  // namespace kaldrix::agent
