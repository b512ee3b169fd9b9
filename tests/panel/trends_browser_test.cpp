// The panel's last-hour charts in a real browser, against kaldrix-agent polling kaldrix-sim over
// TCP. The simulator is stopped for a while and started again with other registers: the served
// trend must show the gap as nulls, and the charts that headless Chromium drew must hold exactly
// the served points, with no line across the gap.
#include "agent_support.h"
#include "harness.h"
#include "test_browser.h"
#include "test_html.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Series = std::vector<std::optional<double>>;

// A served trend: the time of its first point, the seconds a point stands for, and its series.
struct Trend {
  double start = 0, step = 0;
  std::map<std::string, Series> series;
};

Series series_of(const Json::Value& a) {
  Series s;
  for (const Json::Value& v : a) s.push_back(v.isNull() ? std::nullopt : std::optional(v.asDouble()));
  return s;
}

Trend get_trend(int port, const std::string& target) {
  Trend t;
  const e2e::Reply r = e2e::http(port, "GET", target);
  EXPECT_EQ(r.status, 200) << target << ": " << r.error << r.body;
  if (r.status != 200) return t;
  const Json::Value j = e2e::parse_json(r.body);
  t.start = j["start"].asDouble();
  t.step = j["step"].asDouble();
  if (j.isMember("series"))
    for (const std::string& name : j["series"].getMemberNames())
      t.series[name] = series_of(j["series"][name]);
  if (j.isMember("current")) t.series["branchCurrent" + j["branch"].asString()] = series_of(j["current"]);
  return t;
}

// The shape of a series: the runs of points with values, as (first, last) indices.
std::vector<std::pair<int, int>> runs(const Series& s) {
  std::vector<std::pair<int, int>> out;
  for (int i = 0; i < int(s.size()); ++i) {
    if (!s[i]) continue;
    if (out.empty() || out.back().second != i - 1) out.push_back({i, i});
    else out.back().second = i;
  }
  return out;
}

// A value of image k's register pair from `reg`, high word first, in hundredths.
double pair_of(int k, unsigned reg) {
  return ((double(agent_test::image_value(k, reg)) * 65536) + agent_test::image_value(k, reg + 1)) / 100;
}

// kaldrix-sim serving image k on a given loopback port, until the object goes.
struct SimOnPort {
  SimOnPort(int port, int k)
      : child({e2e::kSim, "--tcp", "127.0.0.1:" + std::to_string(port), "--image",
               agent_test::image_file(k)},
              streams()) {}
  static e2e::Streams streams() {
    e2e::Streams io;
    io.err = e2e::unique_path("sim") + ".err";
    return io;
  }
  e2e::Child child;
};

// A point of a drawn path: its index along the time axis and its value on the chart's scale.
struct Drawn {
  int index;
  double value;
};

// The points of an SVG path as the panel draws it ("M x y L x y ..."), read back to values
// through the scale it leaves on the path. Runs are split where the path moves (M); `bridged`
// is set when a line joins points that are not neighbours in time.
std::vector<std::vector<Drawn>> read_path(const e2e::Element& path, bool& bridged) {
  const double lo = std::atof(path.attr("data-lo").c_str()), hi = std::atof(path.attr("data-hi").c_str());
  const double y0 = std::atof(path.attr("data-y0").c_str()), y1 = std::atof(path.attr("data-y1").c_str());
  std::vector<std::vector<Drawn>> out;
  std::istringstream in(path.attr("d"));
  bridged = false;
  for (std::string op; in >> op;) {
    double x = 0, y = 0;
    // "M12" or "M 12": the command may carry its first number.
    if (op.size() > 1) x = std::atof(op.c_str() + 1);
    else in >> x;
    in >> y;
    const Drawn p{int(std::lround(x)), lo + (y0 - y) / (y0 - y1) * (hi - lo)};
    if (op[0] == 'M' || out.empty()) {
      out.push_back({p});
      continue;
    }
    const int gap = p.index - out.back().back().index;
    if (gap > 1 || gap < 0) bridged = true;
    if (gap != 0) out.back().push_back(p);
  }
  return out;
}

// The chart's points equal the served series wherever both cover a time; `what` names it.
void expect_chart_is(const e2e::Element& path, const Trend& served, const std::string& name,
                     const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_TRUE(served.series.count(name)) << name;
  const Series& want = served.series.at(name);
  const double start = std::atof(path.attr("data-start").c_str());
  const double step = std::atof(path.attr("data-step").c_str());
  ASSERT_EQ(step, served.step);
  const int shift = int(std::lround((start - served.start) / step));  // page's index 0 in `want`
  const double tolerance =
      (std::atof(path.attr("data-hi").c_str()) - std::atof(path.attr("data-lo").c_str())) /
          (std::atof(path.attr("data-y0").c_str()) - std::atof(path.attr("data-y1").c_str())) *
          0.006 + 1e-6;
  bool bridged = false;
  std::map<int, double> drawn;
  for (const auto& run : read_path(path, bridged))
    for (const Drawn& p : run) drawn[p.index + shift] = p.value;
  EXPECT_FALSE(bridged) << "a line across a gap: " << path.attr("d");
  int compared = 0;
  for (int i = std::max(0, shift); i < int(want.size()) && i - shift < int(want.size()); ++i) {
    const auto it = drawn.find(i);
    EXPECT_EQ(it != drawn.end(), want[i].has_value()) << "point " << i << " of " << name;
    if (it != drawn.end() && want[i]) {
      EXPECT_NEAR(it->second, *want[i], tolerance) << "point " << i << " of " << name;
      ++compared;
    }
  }
  EXPECT_GE(compared, 3) << "too few points to compare: " << path.attr("d");
}

TEST(PanelTrends, ChartsHoldTheServedPointsAndADownUnitIsAGap) {
  const int sim_port = e2e::free_port();
  std::optional<SimOnPort> sim(std::in_place, sim_port, 1);
  ASSERT_TRUE(sim->child.started()) << sim->child.error();
  const std::string cfg = e2e::write_file(
      "trends.yaml", "interval: 0.2\nunits:\n  - name: t\n    tcp: 127.0.0.1:" +
                         std::to_string(sim_port) + "\n    data-id: 1\n    timeout-ms: 300\n"
                         "    retries: 0\n");
  agent_test::Agent agent({"--config", cfg});
  ASSERT_TRUE(agent.serving()) << agent.log();
  const int port = agent.port();
  const std::string kUnit = "/units/t/trends.json";

  // Waits, as long as rounds need under a sanitizer or a busy machine, for the served voltage
  // of line A to take the shape `done` asks for.
  auto wait_trend = [&](const char* what, auto done) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(e2e::scaled(180000));
    Trend t;
    for (;;) {
      t = get_trend(port, kUnit);
      if (t.series.count("lineAVoltage") && done(t.series["lineAVoltage"])) return t;
      if (Clock::now() > deadline) {
        ADD_FAILURE() << "the trend never showed " << what << "\n" << agent.log();
        return t;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  };
  auto last_is_value = [](const Series& s) { return !s.empty() && s.back().has_value(); };
  wait_trend("two points of the unit up", [](const Series& s) {
    const auto r = runs(s);
    return !r.empty() && r.back().second == int(s.size()) - 1 && r.back().second - r.back().first >= 1;
  });
  sim.reset();  // the unit goes away: its rounds fail
  wait_trend("two intervals of the unit down", [](const Series& s) {
    const auto r = runs(s);
    return !r.empty() && int(s.size()) - 1 - r.back().second >= 2;
  });
  sim.emplace(sim_port, 2);  // back, with other readings
  ASSERT_TRUE(sim->child.started()) << sim->child.error();
  wait_trend("a point of the unit up again", last_is_value);
  if (HasFailure()) return;
  const Trend before = get_trend(port, kUnit);

  // The served points: values of image 1, a gap, values of image 2; never a value in between.
  {
    const Series& volts = before.series.at("lineAVoltage");
    const auto r = runs(volts);
    ASSERT_GE(r.size(), 2u);
    const std::pair<std::string, std::pair<double, double>> readings[] = {
        {"lineAVoltage", {pair_of(1, 4), pair_of(2, 4)}},
        {"lineBCurrent", {pair_of(1, 20), pair_of(2, 20)}},
        {"temperature",
         {agent_test::image_value(1, 4197) / 10.0, agent_test::image_value(2, 4197) / 10.0}}};
    for (const auto& [name, images] : readings) {
      const Series& s = before.series.at(name);
      EXPECT_EQ(runs(s), r) << name << ": every series has its gaps where the others have them";
      for (int i = 0; i < int(s.size()); ++i) {
        if (!s[i]) continue;
        const double want = i <= r[r.size() - 2].second ? images.first : images.second;
        // Kept as a float: exact to a few parts in ten million.
        EXPECT_NEAR(*s[i], want, std::abs(want) * 1e-6 + 1e-3) << name << " point " << i;
      }
    }
  }

  // The page, with branch 07 asked for in its address.
  std::vector<std::unique_ptr<e2e::Process>> browsers;
  e2e::Page page;
  page.url = "http://127.0.0.1:" + std::to_string(port) + "/#unit-t/branch-07";
  browsers.push_back(std::make_unique<e2e::Process>(e2e::chromium_args(page, {"--dump-dom"}), 120000));
  // For a person to look at: the charts with their gap.
  const std::string shot = std::string(KALDRIX_SHOT_DIR) + "/panel-trends.png";
  page.height = 1400;
  browsers.push_back(
      std::make_unique<e2e::Process>(e2e::chromium_args(page, {"--screenshot=" + shot}), 120000));
  e2e::run_browsers(browsers, nullptr);
  e2e::expect_png(shot, page.width, page.height);
  const std::string dom = e2e::dump_of(*browsers.front());
  const Trend after = get_trend(port, kUnit);
  const Trend branch = get_trend(port, "/units/t/branches/07/trend.json");

  // What was served as complete does not change later.
  const int moved = int(std::lround((after.start - before.start) / before.step));
  ASSERT_GE(moved, 0);
  for (const auto& [name, s] : before.series)
    for (int i = moved; i < int(s.size()); ++i) {
      const auto& a = after.series.at(name)[i - moved];
      EXPECT_EQ(a.has_value(), s[i].has_value()) << name << " point " << i;
      if (a && s[i]) {
        EXPECT_DOUBLE_EQ(*a, *s[i]) << name << " point " << i;
      }
    }

  const auto paths = e2e::find_all(dom, "data-series");
  std::map<std::string, e2e::Element> by_series;
  for (const e2e::Element& p : paths) by_series[p.attr("data-series")] = p;
  for (const char* name : {"lineAVoltage", "lineBVoltage", "lineACurrent", "lineBCurrent",
                           "totalLoad", "temperature", "humidity"}) {
    ASSERT_TRUE(by_series.count(name)) << name << " is not drawn";
    expect_chart_is(by_series[name], after, name, name);
  }
  ASSERT_TRUE(by_series.count("branchCurrent07")) << "branch 07's chart is not drawn";
  expect_chart_is(by_series["branchCurrent07"], branch, "branchCurrent07", "branch 07");
}

}  // namespace
