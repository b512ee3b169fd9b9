/*
 * Turns driver records into samples of a few readings, averages the samples per interval in a
 * ring, and prints the last hour of the ring as JSON. trend_sample picks the values out of a raw
 * record; Trends::round adds them to the row at head_, first moving head_ on when time has reached
 * a new interval. The JSON methods go the other way: each_point walks the intervals up to the
 * caller's time, slot_of finds the row of each, and put_value prints it or null. The mutex covers
 * the ring, its head and the running sums together.
 */
#include "trends.h"

#include <kaldrix/record.h>

#include <cmath>
#include <cstdio>
#include <limits>

namespace kaldrix::agent {
namespace {

// Marks a value without a reading. NaN compares unequal even to itself, so it has to be tested
// with std::isnan, as put_value does.
constexpr float kNone = std::numeric_limits<float>::quiet_NaN();
// Past this a time is no clock's (the year 33658): kept out so that interval numbers stay exact.
constexpr double kLatestTime = 1e12;

// How each unit series is named and printed: one decimal more than the unit reports, so that a
// mean of a few rounds keeps its meaning without a tail of float digits.
struct SeriesText {
  const char* name;
  int digits;
};
// Indexed by TrendSeries, so the order must follow that enumeration. A series added there without
// an entry here still compiles and leaves a null name.
constexpr SeriesText kUnitSeriesText[kTrendUnitSeries] = {
    {"lineAVoltage", 3}, {"lineACurrent", 3}, {"lineBVoltage", 3}, {"lineBCurrent", 3},
    {"totalLoad", 4},    {"temperature", 2},  {"humidity", 2},
};
constexpr int kBranchCurrentDigits = 3;

// The raw integer is scaled down by its signal's divisor: with a divisor of 10, raw 2305 becomes
// 230.5.
double reading(const void* record, std::size_t offset, const kaldrix::Signal& s) {
  return static_cast<double>(kaldrix::raw_value(record, offset, s)) / kaldrix::divisor_of(s);
}

void put_value(std::string& out, float v, int digits) {
  if (std::isnan(v)) {
    out += "null";
    return;
  }
  // Room for the largest float: a sign, 39 digits, the point and the few decimals used here come
  // to less than 48.
  char buf[48];
  const int n = std::snprintf(buf, sizeof buf, "%.*f", digits, static_cast<double>(v));
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) {
    // "-0.000" is a zero.
    bool zero = true;
    for (int i = 0; i < n; ++i)
      if (buf[i] >= '1' && buf[i] <= '9') zero = false;
    out += zero && buf[0] == '-' ? buf + 1 : buf;
  } else {
    out += "null";
  }
}

// Leaves the JSON object open for the caller to go on with. `first` is an interval number, so 100
// is printed as start 1000 and end 4600.
void put_head(std::string& out, std::int64_t first) {
  const std::int64_t step = Trends::kStepSeconds;
  out += "{\"step\":" + std::to_string(step) + ",\"points\":" + std::to_string(Trends::kPoints) +
         ",\"start\":" + std::to_string(first * step) +
         ",\"end\":" + std::to_string((first + static_cast<std::int64_t>(Trends::kPoints)) * step);
}

}  // namespace

// The size must match exactly, because the offsets below are read without further checks. `out` is
// left untouched when the record is refused.
bool trend_sample(const void* record, std::size_t size, TrendSample& out) {
  if (record == nullptr || size != kaldrix::kRecordSize) return false;
  using kaldrix::kLineReadings;
  const kaldrix::Signal& volts = kLineReadings[kaldrix::kLineVoltage];
  const kaldrix::Signal& amps = kLineReadings[kaldrix::kLineCurrent];
  const kaldrix::Signal& power = kLineReadings[kaldrix::kLineActivePower];
  // The offsets in kLineReadings count from the start of a line's block, so the same signal serves
  // both lines once the block's own offset is added.
  const std::size_t a = kaldrix::kLineOffset[0], b = kaldrix::kLineOffset[1];
  out[kTrendLineAVoltage] = static_cast<float>(reading(record, a + volts.offset, volts));
  out[kTrendLineACurrent] = static_cast<float>(reading(record, a + amps.offset, amps));
  out[kTrendLineBVoltage] = static_cast<float>(reading(record, b + volts.offset, volts));
  out[kTrendLineBCurrent] = static_cast<float>(reading(record, b + amps.offset, amps));
  out[kTrendTotalLoad] = static_cast<float>(reading(record, a + power.offset, power) +
                                            reading(record, b + power.offset, power));
  for (auto [series, word] : {std::pair{kTrendTemperature, kaldrix::kTemperature},
                              std::pair{kTrendHumidity, kaldrix::kHumidity}}) {
    const kaldrix::Signal& s = kaldrix::kRecordWords[word];
    out[series] = static_cast<float>(reading(record, s.offset, s));
  }
  const kaldrix::Signal& current = kaldrix::kBranchReadings[kaldrix::kBranchCurrent];
  for (std::size_t n = 0; n < kTrendBranches; ++n)
    out[kTrendUnitSeries + n] = static_cast<float>(
        reading(record, kaldrix::branch_offset(current, static_cast<int>(n)), current));
  return true;
}

Trends::Trends() {
  points_.fill(kNone);
  sums_.fill(0);
}

bool Trends::interval_of(double t, std::int64_t& interval) {
  if (!std::isfinite(t) || t < -kLatestTime || t > kLatestTime) return false;
  // floor, not a plain cast, keeps intervals equally long below zero: 25 s lies in interval 2 and
  // -1 s in interval -1, where a cast would give 0.
  interval = static_cast<std::int64_t>(std::floor(t / kStepSeconds));
  return true;
}

void Trends::clear_slot(std::size_t slot) {
  std::fill_n(points_.begin() + static_cast<std::ptrdiff_t>(slot * kTrendValues), kTrendValues,
              kNone);
}

// Time moves the ring first, whether or not the round succeeded, and only then is a sample
// counted. With newest_ at 100, a round in interval 99 counts into 100, one in 98 restarts the
// trend, and one in 103 clears three slots, of which 101 and 102 stay empty.
void Trends::round(double t, const TrendSample* sample) {
  std::int64_t interval;
  if (!interval_of(t, interval)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_ && interval < newest_ - 1) {
    // The clock was set back by more than an interval: the points kept lie in its future, and
    // a chart cannot put them in order with the new ones. The trend starts again.
    started_ = false;
  } else if (started_ && interval < newest_) {
    // Within an interval of the newest (a clock slewed back a little): counted there, never
    // into a point that was already served as complete.
    interval = newest_;
  }
  if (!started_) {
    points_.fill(kNone);
    head_ = 0;
    newest_ = interval;
    started_ = true;
    sums_.fill(0);
    rounds_ = 0;
  } else if (interval > newest_) {
    // The intervals skipped had no round: they stay empty.
    const std::int64_t ahead = interval - newest_;
    // Every point kept is now too old for the ring, so one fill replaces stepping through it, and
    // any slot will do as the head.
    if (ahead >= static_cast<std::int64_t>(kPoints)) {
      points_.fill(kNone);
      head_ = 0;
    } else {
      for (std::int64_t i = 0; i < ahead; ++i) {
        head_ = (head_ + 1) % kPoints;
        clear_slot(head_);
      }
    }
    newest_ = interval;
    sums_.fill(0);
    rounds_ = 0;
  }
  if (sample == nullptr) return;
  ++rounds_;
  float* row = points_.data() + head_ * kTrendValues;
  for (std::size_t i = 0; i < kTrendValues; ++i) {
    // The sums are doubles and the mean is worked out anew from them, so float rounding does not
    // build up from round to round.
    sums_[i] += static_cast<double>((*sample)[i]);
    row[i] = static_cast<float>(sums_[i] / rounds_);
  }
}

// Counts back from head_. Adding kPoints first keeps the unsigned subtraction from going below
// zero: with head_ 5, newest_ 100 and interval 90 the slot is 5 + 360 - 10 = 355.
std::size_t Trends::slot_of(std::int64_t interval) const {
  if (!started_ || interval > newest_ ||
      newest_ - interval >= static_cast<std::int64_t>(kPoints))
    return kPoints;
  return (head_ + kPoints - static_cast<std::size_t>(newest_ - interval)) % kPoints;
}

// The caller must hold mutex_. At now = 3605 the interval under way is 360, so `put` gets the
// slots of 0 to 359 and the return value is 0.
template <class Put>
std::int64_t Trends::each_point(double now, Put put) const {
  // The interval under way at `now` is left out: its mean still changes.
  std::int64_t end;
  // Without a usable time the newest interval is taken as the last one to show.
  if (!interval_of(now, end)) end = started_ ? newest_ + 1 : 0;
  const std::int64_t first = end - static_cast<std::int64_t>(kPoints);
  for (std::int64_t i = first; i < end; ++i) put(slot_of(i));
  return first;
}

std::string Trends::unit_json(double now) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::array<std::string, kTrendUnitSeries> series;
  // One walk over the rows fills all the series side by side; the closing brackets are added when
  // the parts are joined.
  const std::int64_t first = each_point(now, [&](std::size_t slot) {
    for (std::size_t s = 0; s < kTrendUnitSeries; ++s) {
      std::string& out = series[s];
      out += out.empty() ? '[' : ',';
      put_value(out, slot == kPoints ? kNone : points_[slot * kTrendValues + s],
                kUnitSeriesText[s].digits);
    }
  });
  std::string out;
  out.reserve(kTrendUnitSeries * (kPoints * 8 + 32) + 96);
  put_head(out, first);
  out += ",\"series\":{";
  for (std::size_t s = 0; s < kTrendUnitSeries; ++s) {
    if (s > 0) out += ',';
    out += '"';
    out += kUnitSeriesText[s].name;
    out += "\":";
    out += series[s];
    out += ']';
  }
  out += "}}\n";
  return out;
}

bool Trends::branch_json(int branch, double now, std::string& out) const {
  if (branch < 0 || branch >= static_cast<int>(kTrendBranches)) return false;
  const std::size_t column = kTrendUnitSeries + static_cast<std::size_t>(branch);
  std::lock_guard<std::mutex> lock(mutex_);
  std::string values;
  const std::int64_t first = each_point(now, [&](std::size_t slot) {
    values += values.empty() ? '[' : ',';
    put_value(values, slot == kPoints ? kNone : points_[slot * kTrendValues + column],
              kBranchCurrentDigits);
  });
  out.clear();
  put_head(out, first);
  out += ",\"branch\":\"";
  // Branches are numbered from 1 and padded to two digits in the output: 0 is shown as "01", 9 as
  // "10".
  out += branch + 1 < 10 ? "0" + std::to_string(branch + 1) : std::to_string(branch + 1);
  out += "\",\"current\":" + values + "]}\n";
  return true;
}

}  // namespace kaldrix::agent
