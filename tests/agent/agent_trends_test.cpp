// A unit's recent trends: points per interval from the rounds that succeeded in it, gaps where
// none did, a ring that wraps without showing an older lap, and clocks that stand still, jump or
// step back.
#include "trends.h"

#include <kaldrix/record.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace kaldrix::agent;

constexpr double kBase = 1'700'000'000;  // a multiple of the interval: interval k is kBase + 10 k
constexpr int kStep = Trends::kStepSeconds;
constexpr int kPoints = static_cast<int>(Trends::kPoints);

using Series = std::vector<std::optional<double>>;

Json::Value parse(const std::string& text) {
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  Json::Value v;
  std::string errors;
  EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors << text;
  return v;
}

Series series_of(const Json::Value& a) {
  Series s;
  for (const Json::Value& v : a) s.push_back(v.isNull() ? std::nullopt : std::optional(v.asDouble()));
  return s;
}

// Every series the ring serves at `now`, the unit's by name and each branch's current, checked
// to share one time axis.
struct Served {
  double start = 0;
  std::map<std::string, Series> unit;
  std::vector<Series> branch;
};
Served serve(const Trends& t, double now) {
  Served out;
  const Json::Value u = parse(t.unit_json(now));
  EXPECT_EQ(u["step"].asInt(), kStep);
  EXPECT_EQ(u["points"].asInt(), kPoints);
  EXPECT_EQ(u["end"].asDouble() - u["start"].asDouble(), double(kStep) * kPoints);
  out.start = u["start"].asDouble();
  for (const std::string& name : u["series"].getMemberNames()) {
    out.unit[name] = series_of(u["series"][name]);
    EXPECT_EQ(out.unit[name].size(), std::size_t(kPoints)) << name;
  }
  for (int b = 0; b < int(kTrendBranches); ++b) {
    std::string text;
    EXPECT_TRUE(t.branch_json(b, now, text));
    const Json::Value j = parse(text);
    EXPECT_EQ(j["start"].asDouble(), out.start);
    out.branch.push_back(series_of(j["current"]));
  }
  return out;
}

// A sample whose every value tells its series and `v` apart.
TrendSample sample(double v) {
  TrendSample s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(v + 1000.0 * i);
  return s;
}

// The points of the last `n` intervals before `now`, newest last, of the first unit series and
// of branch 96, checked against each other (branch 96 is `sample`'s last value).
Series last(const Trends& t, double now, int n) {
  const Served s = serve(t, now);
  const Series& line = s.unit.at("lineAVoltage");
  const Series& branch = s.branch.back();
  Series out(line.end() - n, line.end());
  for (int i = kPoints - n; i < kPoints; ++i) {
    EXPECT_EQ(line[i].has_value(), branch[i].has_value()) << "point " << i;
    if (line[i] && branch[i]) {
      EXPECT_NEAR(*branch[i] - *line[i], 1000.0 * (kTrendValues - 1), 0.01);
    }
  }
  return out;
}

const std::optional<double> gap;

TEST(Trends, APointIsTheMeanOfTheRoundsThatSucceededInItsInterval) {
  struct Round {
    double at;  // seconds after kBase
    std::optional<double> value;  // none: the round failed
  };
  struct Case {
    const char* what;
    std::vector<Round> rounds;
    double now;  // seconds after kBase
    Series want;  // the last points before `now`, newest last
  } cases[] = {
      {"three rounds of one interval, its mean", {{0.5, 10}, {3.2, 20}, {9.99, 60}}, 10, {30}},
      {"intervals apart, each its own", {{1, 10}, {11, 20}, {25, 40}}, 30, {10, 20, 40}},
      {"the interval under way is not served: its mean still changes", {{1, 10}, {11, 20}}, 19.9,
       {gap, 10}},
      {"a failed round is no value: the others' mean", {{1, 10}, {2, std::nullopt}, {3, 30}}, 10,
       {20}},
      {"only failed rounds: a gap, not the neighbours' value",
       {{1, 10}, {11, std::nullopt}, {15, std::nullopt}, {21, 30}}, 30, {10, gap, 30}},
      {"no round at all (the unit's link was down): a gap", {{1, 10}, {41, 50}}, 50,
       {10, gap, gap, gap, 50}},
      {"no round since: gaps up to now", {{1, 10}}, 40, {10, gap, gap, gap}},
      {"a point at the first round, nothing before it", {{5, 10}}, 10, {gap, gap, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Trends t;
    for (const Round& r : c.rounds) {
      const TrendSample s = sample(r.value.value_or(0));
      t.round(kBase + r.at, r.value ? &s : nullptr);
    }
    const Series got = last(t, kBase + c.now, int(c.want.size()));
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].has_value(), c.want[i].has_value()) << "point " << i;
      if (got[i] && c.want[i]) {
        EXPECT_NEAR(*got[i], *c.want[i], 1e-3) << "point " << i;
      }
    }
    // Served as one hour, ending at the last whole interval before `now`.
    const Served s = serve(t, kBase + c.now);
    EXPECT_EQ(s.start, kBase + std::floor(c.now / kStep) * kStep - double(kStep) * kPoints);
  }
}

TEST(Trends, TheRingWrapsAndNeverShowsAnOlderLap) {
  struct Case {
    const char* what;
    int intervals;  // rounds in intervals 0 .. intervals-1, of value = the interval's number
    int skip_to;    // then one round in this interval (0: none)
  } cases[] = {
      {"less than an hour", kPoints - 1, 0},
      {"exactly an hour", kPoints, 0},
      {"an hour and more, wrapping", kPoints * 2 + 17, 0},
      {"wrapped, then half an hour without a round", kPoints + 40, kPoints + 40 + 180},
      {"wrapped, then more than an hour without a round", kPoints + 40, kPoints * 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Trends t;
    for (int k = 0; k < c.intervals; ++k) {
      const TrendSample s = sample(k);
      t.round(kBase + k * kStep + 4, &s);
    }
    int newest = c.intervals - 1;
    if (c.skip_to > 0) {
      const TrendSample s = sample(c.skip_to);
      t.round(kBase + c.skip_to * kStep + 4, &s);
      newest = c.skip_to;
    }
    const Series got = last(t, kBase + (newest + 1) * kStep, kPoints);
    for (int i = 0; i < kPoints; ++i) {
      const int k = newest - (kPoints - 1) + i;  // the interval of point i
      const bool has = k >= 0 && (k < c.intervals || k == c.skip_to);
      ASSERT_EQ(got[i].has_value(), has) << "point " << i << ", interval " << k;
      if (has) {
        EXPECT_NEAR(*got[i], k, 1e-3) << "point " << i;
      }
    }
  }
}

TEST(Trends, ClocksThatStandStillJumpOrStepBack) {
  {
    SCOPED_TRACE("a clock that does not move: every round in one interval, a mean of all");
    Trends t;
    for (int i = 0; i < 10000; ++i) {
      const TrendSample s = sample(i % 2 == 0 ? 10 : 30);
      t.round(kBase + 3, &s);
    }
    EXPECT_EQ(last(t, kBase + 3, 1), Series{gap});  // still the interval under way
    const Series got = last(t, kBase + 10, 1);
    ASSERT_TRUE(got[0]);
    EXPECT_NEAR(*got[0], 20, 1e-3);
  }
  {
    SCOPED_TRACE("a clock slewed back a little: counted in the newest interval, not an older one");
    Trends t;
    const TrendSample ten = sample(10), thirty = sample(30), fifty = sample(50);
    t.round(kBase + 5, &ten);
    t.round(kBase + 10.5, &thirty);
    t.round(kBase + 9.5, &fifty);  // back across the interval's start
    const Series got = last(t, kBase + 20, 2);
    ASSERT_TRUE(got[0] && got[1]);
    EXPECT_NEAR(*got[0], 10, 1e-3);
    EXPECT_NEAR(*got[1], 40, 1e-3);
  }
  {
    SCOPED_TRACE("a clock set back by an hour: the points of its future are dropped");
    Trends t;
    for (int k = 0; k < 30; ++k) {
      const TrendSample s = sample(k);
      t.round(kBase + 3600 + k * kStep + 1, &s);
    }
    const TrendSample back = sample(500);
    t.round(kBase + 1, &back);
    const Served s = serve(t, kBase + 10);
    const Series& line = s.unit.at("lineAVoltage");
    for (int i = 0; i < kPoints - 1; ++i) EXPECT_FALSE(line[i]) << "point " << i;
    ASSERT_TRUE(line.back());
    EXPECT_NEAR(*line.back(), 500, 1e-3);
    // Served at the later time the clock said before, nothing of the old hour is left either.
    const Series later = last(t, kBase + 3600 + 300, kPoints);
    for (const auto& p : later) EXPECT_FALSE(p);
  }
  {
    SCOPED_TRACE("times no clock gives are not rounds; a `now` no clock gives is not a crash");
    Trends t;
    const TrendSample ten = sample(10), bad = sample(99);
    t.round(kBase + 1, &ten);
    for (double when : {std::nan(""), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(), 1e300, -1e300})
      t.round(when, &bad);
    const Series got = last(t, kBase + 10, 1);
    ASSERT_TRUE(got[0]);
    EXPECT_NEAR(*got[0], 10, 1e-3);
    for (double now : {std::nan(""), 1e300, -1e300}) {
      const Json::Value u = parse(t.unit_json(now));
      EXPECT_EQ(u["series"]["lineAVoltage"].size(), Json::ArrayIndex(kPoints));
    }
  }
}

TEST(Trends, BranchesAreServedByNumberAndNoOther) {
  Trends t;
  const TrendSample s = sample(7);
  t.round(kBase + 1, &s);
  std::string text;
  for (int bad : {-1, int(kTrendBranches), 1 << 30}) EXPECT_FALSE(t.branch_json(bad, kBase + 10, text));
  for (int b : {0, 41, 95}) {
    ASSERT_TRUE(t.branch_json(b, kBase + 10, text));
    const Json::Value j = parse(text);
    const std::string id = (b + 1 < 10 ? "0" : "") + std::to_string(b + 1);
    EXPECT_EQ(j["branch"].asString(), id);
    const Series c = series_of(j["current"]);
    ASSERT_TRUE(c.back());
    EXPECT_NEAR(*c.back(), 7 + 1000.0 * (kTrendUnitSeries + b), 1e-2);
  }
}

// A record with the given registers, each a word in the record in register order.
struct Registers {
  std::vector<unsigned char> record = std::vector<unsigned char>(kaldrix::kRecordSize);
  void set(unsigned reg, std::uint16_t v) {
    const std::size_t at = kaldrix::offset_of_register(reg);
    ASSERT_NE(at, 0u) << "register " << reg;
    std::memcpy(record.data() + at, &v, sizeof v);
  }
  void pair(unsigned reg, std::uint32_t v) {
    set(reg, static_cast<std::uint16_t>(v >> 16));
    set(reg + 1, static_cast<std::uint16_t>(v & 0xFFFF));
  }
};

TEST(Trends, ASampleTakesItsValuesFromTheUnitsRegisters) {
  Registers r;
  r.pair(4, 5352);          // line A: 53.52 V
  r.pair(6, 12345);         // 123.45 A
  r.pair(8, 0xFFFFF000u);   // -4.096 kW: negative power is the unit's own
  r.pair(18, 5349);         // line B
  r.pair(20, 70000);        // 700 A, over 16 bits
  r.pair(22, 6000);         // 6 kW
  r.set(4197, 253);         // 25.3 °C
  r.set(4198, 650);         // 65.0 %
  for (int n = 1; n <= 96; ++n)
    r.pair(32 + 36 * unsigned((n - 1) / 3) + 6 + 2 * unsigned((n - 1) % 3), 100 * n + 7);
  TrendSample s{};
  ASSERT_TRUE(trend_sample(r.record.data(), r.record.size(), s));
  const std::pair<TrendSeries, double> want[] = {
      {kTrendLineAVoltage, 53.52}, {kTrendLineACurrent, 123.45}, {kTrendLineBVoltage, 53.49},
      {kTrendLineBCurrent, 700},   {kTrendTotalLoad, 1.904},     {kTrendTemperature, 25.3},
      {kTrendHumidity, 65.0}};
  for (const auto& [series, v] : want) EXPECT_NEAR(s[series], v, 1e-4) << "series " << series;
  for (int n = 1; n <= 96; ++n)
    EXPECT_NEAR(s[kTrendUnitSeries + n - 1], n + 0.07, 1e-4) << "branch " << n;
  for (std::size_t size : {std::size_t(0), kaldrix::kRecordSize - 1, kaldrix::kRecordSize + 1})
    EXPECT_FALSE(trend_sample(r.record.data(), size, s)) << size;
  EXPECT_FALSE(trend_sample(nullptr, kaldrix::kRecordSize, s));
}

}  // namespace
