// The agent's live panel in a real browser. Headless Chromium loads the page from kaldrix-agent
// polling the simulated unit, and from a small server in this test that plays a failing agent; the
// DOM it has rendered is read back, and screenshots are left in the build directory for a person.
#include "test_browser.h"
#include "test_html.h"
#include "test_http.h"
#include "test_process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kAgent = KALDRIX_AGENT;
constexpr const char* kPanelSource = KALDRIX_PANEL;
constexpr const char* kShotDir = KALDRIX_SHOT_DIR;

using Clock = std::chrono::steady_clock;
using e2e::chromium_args;
using e2e::dump_of;
using e2e::Element;
using e2e::expect_png;
using e2e::find_all;
using e2e::FixtureServer;
using e2e::free_port;
using e2e::http;
using e2e::kChromium;
using e2e::only;
using e2e::Page;
using e2e::parse_json;
using e2e::Reply;
using e2e::run_browsers;

std::string pad2(int n) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", n);
  return b;
}

std::string fixed(double v, int digits) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", digits, v);
  return b;
}

// The page fits its window: no sideways scrolling, and the branch grid as wide as planned.
void expect_layout(const std::string& dom, const char* which, const std::string& columns) {
  const auto bodies = find_all(dom, "data-viewport-width");
  ASSERT_EQ(bodies.size(), 1u) << which;
  const Element& body = bodies.front();
  EXPECT_EQ(body.attr("data-grid-columns"), columns) << which;
  const int viewport = std::atoi(body.attr("data-viewport-width").c_str());
  const int page = std::atoi(body.attr("data-page-width").c_str());
  EXPECT_GT(viewport, 0) << which;
  EXPECT_LE(page, viewport) << which << ": the page is wider than the window";
}

// ---- the simulated unit's registers ----

// States, loads and currents differ from branch to branch, so that a value shown in the wrong cell
// shows. Branch 07 is in alarm, every 24th is not enabled.
std::uint16_t branch_state(int n) { return n % 24 == 0 ? 2 : n == 7 ? 1 : 0; }
std::uint32_t branch_load(int n) { return branch_state(n) == 2 ? 0 : 150 + (n * 1361) % 9700; }  // 0.01 %
std::uint32_t branch_current(int n) { return branch_load(n) * 32 / 100; }  // 0.01 A, a 32 A breaker
std::uint32_t branch_volts(int n) { return branch_state(n) == 2 ? 0 : 5350 - n % 4; }  // 0.01 V

struct LineValues {
  std::uint32_t volts, amps, power, energy, pos_ins, neg_ins, load;
};
LineValues line_values(int line) {  // 0: A, branches 1-48; 1: B, 49-96
  LineValues v{};
  v.volts = line == 0 ? 5352 : 5349;
  for (int n = 1 + 48 * line; n <= 48 + 48 * line; ++n) v.amps += branch_current(n);
  v.power = v.volts * v.amps / 10000;
  v.energy = line == 0 ? 1845648 : 4576944;
  v.pos_ins = line == 0 ? 120000 : 121000;
  v.neg_ins = line == 0 ? 118500 : 119500;
  v.load = v.amps / 10;  // of a 1000 A incomer
  return v;
}

std::string unit_image() {
  std::ostringstream s;
  auto pair = [&](unsigned reg, std::uint32_t v) { s << reg << ' ' << (v >> 16) << '\n' << reg + 1 << ' ' << (v & 0xFFFF) << '\n'; };
  s << "0 3001\n1 212\n2 1\n3 57920\n";
  for (int line = 0; line < 2; ++line) {
    const LineValues v = line_values(line);
    const unsigned base = line == 0 ? 4 : 18;
    pair(base, v.volts), pair(base + 2, v.amps), pair(base + 4, v.power), pair(base + 6, v.energy);
    pair(base + 8, v.pos_ins), pair(base + 10, v.neg_ins), pair(base + 12, v.load);
  }
  for (int n = 1; n <= 96; ++n) {
    const unsigned base = 32 + 36 * ((n - 1) / 3) + 2 * ((n - 1) % 3);
    const bool used = branch_state(n) != 2;
    pair(base, branch_volts(n));
    pair(base + 6, branch_current(n));
    pair(base + 12, used ? 100000 + n * 250 : 0);
    pair(base + 18, branch_volts(n) * branch_current(n) / 10000);
    pair(base + 24, used ? 5000 + n * 1237 : 0);
    pair(base + 30, branch_load(n));
    s << 4100 + n << ' ' << branch_state(n) << '\n';
  }
  s << "4096 1\n";  // the system total alarm, raised with the branch alarm
  s << "4097 0\n4098 0\n4099 0\n4100 0\n";
  s << "4197 253\n4198 650\n";
  return s.str();
}

const char* state_word(std::uint16_t w) { return w == 0 ? "正常" : w == 1 ? "告警" : w == 2 ? "未启用" : "无效值"; }

// The agent serving on a free loopback port: by default polling the simulated unit.
class AgentRun {
 public:
  explicit AgentRun(std::vector<std::string> args = {}) : port_(free_port()) {
    if (args.empty()) args = {"--sim", "--image", e2e::write_file("unit-image.txt", unit_image())};
    args.insert(args.begin(), kAgent);
    args.insert(args.end(), {"--listen", "127.0.0.1:" + std::to_string(port_)});
    agent_ = std::make_unique<e2e::Process>(args, 300000);
  }
  // Waits until the agent has a round to show, a completed or a restored one; false, with `why`,
  // if it never has.
  bool wait_for_round(std::string& why) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      if (agent_->pump(100)) {
        why = "the agent ended: " + agent_->result().describe();
        return false;
      }
      const Reply r = http(port_, "GET", "/api/units");
      if (r.status == 200) {
        const Json::Value v = parse_json(r.body);
        if (v["units"].isArray() && v["units"].size() == 1 && v["units"][0]["lastRoundTime"].isNumeric()) return true;
        why = "no round in " + r.body;
      }
    }
    why = "no completed round within 60 s; " + why + "; " + agent_->result().describe();
    return false;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int port() const { return port_; }
  e2e::Process* process() { return agent_.get(); }

 private:
  int port_;
  std::unique_ptr<e2e::Process> agent_;
};

void expect_unit_as_imaged(const std::string& dom, const char* which, bool restored = false) {
  SCOPED_TRACE(which);
  EXPECT_EQ(find_all(dom, "data-status", "live").size(), 1u) << "the page does not call itself live";
  const Element unit = only(dom, "data-unit", "sim");
  EXPECT_EQ(unit.attr("data-up"), restored ? "false" : "true");
  EXPECT_EQ(unit.attr("data-restored"), restored ? "true" : "false");

  const auto cells = find_all(unit.inner, "data-branch");
  ASSERT_EQ(cells.size(), 96u);
  std::vector<std::string> wrong;
  for (int n = 1; n <= 96; ++n) {
    const Element& c = cells[static_cast<std::size_t>(n - 1)];
    const std::string state = state_word(branch_state(n));
    const std::string current = fixed(branch_current(n) / 100.0, 2);
    const std::string load = fixed(branch_load(n) / 100.0, 2);
    if (c.attr("data-branch") != pad2(n) || c.attr("data-state") != state || c.attr("data-current") != current ||
        c.attr("data-load") != load || c.text.find(pad2(n)) != 0 || c.text.find(current + " A") == std::string::npos)
      wrong.push_back("cell " + std::to_string(n) + " is " + c.attr("data-branch") + " " + c.attr("data-state") +
                      " " + c.attr("data-current") + " " + c.attr("data-load") + " \"" + c.text +
                      "\", the image has " + state + " " + current + " " + load);
  }
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  // The alarm branch, and only it, is drawn as one.
  for (int n = 1; n <= 96; ++n)
    EXPECT_EQ(cells[static_cast<std::size_t>(n - 1)].has_class("alarm"), n == 7) << "branch " << n;
  EXPECT_TRUE(cells[23].has_class("off"));
  EXPECT_EQ(only(unit.inner, "data-alarm-branches", "").text, "07");

  const LineValues a = line_values(0), b = line_values(1);
  const std::pair<std::string, std::string> shown[] = {
      {"A路进线-电压", fixed(a.volts / 100.0, 2)},       {"B路进线-电压", fixed(b.volts / 100.0, 2)},
      {"A路进线-电流", fixed(a.amps / 100.0, 2)},        {"B路进线-电流", fixed(b.amps / 100.0, 2)},
      {"A路进线-有功功率", fixed(a.power / 1000.0, 3)},  {"B路进线-有功功率", fixed(b.power / 1000.0, 3)},
      {"A路进线-有功电能", fixed(a.energy / 10.0, 1)},   {"B路进线-有功电能", fixed(b.energy / 10.0, 1)},
      {"A路进线-正极绝缘电阻", "1200.00"},               {"B路进线-负极绝缘电阻", "1195.00"},
      {"A路进线-电流负载比", fixed(a.load / 100.0, 2)},  {"B路进线-电流负载比", fixed(b.load / 100.0, 2)},
      {"A路进线开关告警状态", "正常"},                   {"B路进线防雷器告警状态", "正常"},
      {"系统总告警状态", "告警"},                        {"环境温度", "25.3"},
      {"环境湿度", "65.0"},                              {"系统硬件编码", "3001"},
      {"系统序列号2", "57920"},
  };
  for (const auto& [signal, text] : shown) EXPECT_EQ(only(unit.inner, "data-signal", signal).text, text) << signal;
  EXPECT_EQ(only(unit.inner, "data-alert", "系统总告警状态").text, "系统总告警状态true");
  if (!restored) {
    EXPECT_EQ(only(unit.inner, "data-link", "up").text, "yes");
  }
}

// Headless Chromium lays a page out no narrower than 500 px, whatever its window (a screenshot is
// the exception): a phone's width is had in a frame of 390 px. The framed page comes from the
// agent through the test's server, so that the frame is of the same origin, and once it shows a
// round its DOM is copied out as text.
const char kPhoneFrame[] = R"(<!DOCTYPE html><html><body style="margin:0">
<iframe id="f" src="/" style="width:390px;height:844px;border:0"></iframe><pre id="copy"></pre>
<script>
var timer = setInterval(function () {
  var d = document.getElementById('f').contentDocument;
  if (!d || !d.body || d.body.getAttribute('data-status') !== 'live' ||
      !d.querySelector('[data-branch="01"][data-current]')) return;
  clearInterval(timer);
  document.getElementById('copy').textContent = d.documentElement.outerHTML;
}, 100);
</script></body></html>)";

TEST(Panel, ShowsTheSimulatedUnitAtLaptopAndPhoneWidth) {
  ASSERT_EQ(::access(kChromium, X_OK), 0) << kChromium << " is missing: scripts/install-deps agent";
  AgentRun agent;
  std::string why;
  ASSERT_TRUE(agent.wait_for_round(why)) << why;
  FixtureServer proxy([&](const std::string& path) -> FixtureServer::Answer {
    if (path == "/phone.html") return {200, "text/html; charset=utf-8", kPhoneFrame};
    const Reply r = http(agent.port(), "GET", path);
    if (r.status == 0) return {0, "", "", true};
    return {r.status, path == "/" ? "text/html; charset=utf-8" : "application/json", r.body};
  });
  ASSERT_NE(proxy.port(), 0);

  // The phone's screenshot is tall, to hold the whole page; layout follows only the width.
  const std::string shot = std::string(kShotDir) + "/panel.png";
  const std::string phone_shot = std::string(kShotDir) + "/panel-phone.png";
  const Page laptop{agent.url(), 1280, 900}, phone{proxy.url() + "phone.html", 1280, 900};
  std::vector<std::unique_ptr<e2e::Process>> browsers;
  for (const auto& args : {chromium_args(laptop, {"--dump-dom"}), chromium_args(phone, {"--dump-dom"}),
                           chromium_args({agent.url(), 1280, 1180}, {"--screenshot=" + shot}),
                           chromium_args({agent.url(), 390, 3200}, {"--screenshot=" + phone_shot})})
    browsers.push_back(std::make_unique<e2e::Process>(args, 120000));
  run_browsers(browsers, agent.process());

  const std::string wide = dump_of(*browsers[0]);
  const std::string narrow = only(dump_of(*browsers[1]), "id", "copy").text;
  ASSERT_NE(narrow.find("</html>"), std::string::npos) << "the framed page showed no round";
  expect_unit_as_imaged(wide, "1280 px");
  expect_unit_as_imaged(narrow, "390 px");
  expect_layout(wide, "1280 px", "12");
  expect_layout(narrow, "390 px", "4");
  for (std::size_t i = 2; i < 4; ++i) EXPECT_EQ(browsers[i]->result().status, 0) << browsers[i]->result().describe();
  expect_png(shot, 1280, 1180);
  expect_png(phone_shot, 390, 3200);
}

// After a restart the panel shows the round restored from history, as restored, while the unit
// cannot be reached (a TCP link to a port where nothing listens): no new round replaces it.
TEST(Panel, ShowsTheRestoredRoundAfterARestart) {
  ASSERT_EQ(::access(kChromium, X_OK), 0) << kChromium << " is missing: scripts/install-deps agent";
  const std::string history = e2e::unique_path("history");
  ASSERT_EQ(::mkdir(history.c_str(), 0700), 0);
  {
    AgentRun first({"--sim", "--image", e2e::write_file("unit-image.txt", unit_image()), "--history-dir", history});
    std::string why;
    ASSERT_TRUE(first.wait_for_round(why)) << why;
    // The history is written record by record; the agent may be killed once one is there.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (e2e::read_file(history + "/sim.history").size() < 2585 && Clock::now() < deadline) first.process()->pump(50);
    ASSERT_GE(e2e::read_file(history + "/sim.history").size(), 2585u);
  }
  const std::string config = e2e::write_file(
      "restart.yaml", "interval: 1\nunits:\n  - name: sim\n    tcp: 127.0.0.1:" + std::to_string(free_port()) +
                          "\n    slave: 1\n    data-id: 1\n    config:\n      appSetting: {b_mode: 1}\n");
  AgentRun second({"--config", config, "--history-dir", history});
  std::string why;
  ASSERT_TRUE(second.wait_for_round(why)) << why;

  std::vector<std::unique_ptr<e2e::Process>> browsers;
  browsers.push_back(std::make_unique<e2e::Process>(chromium_args({second.url(), 1280, 900}, {"--dump-dom"}), 120000));
  run_browsers(browsers, second.process());
  const std::string dom = dump_of(*browsers[0]);
  expect_unit_as_imaged(dom, "restored", true);
  const Element unit = only(dom, "data-unit", "sim");
  EXPECT_NE(unit.text.find("restored"), std::string::npos);
  EXPECT_NE(only(unit.inner, "data-link", "error").text, "none") << "the unreachable link is not said";
}

// A failing agent: one unit whose report lacks members and carries markup in its texts, one with
// no report yet (503), one the agent does not know (404), one whose round the agent loses (as
// after a restart without history), entries that are no units. It answers three times, with a new
// round in the second answer and none in the third, then no more.
TEST(Panel, SurvivesAFailingAgentAndShowsReportTextsAsText) {
  ASSERT_EQ(::access(kChromium, X_OK), 0) << kChromium << " is missing: scripts/install-deps agent";
  const std::string page = e2e::read_file(kPanelSource);
  ASSERT_FALSE(page.empty()) << kPanelSource;

  const std::string units = R"({"agent": {"version": "1.0", "startTime": 1766074400.0, "now": 1766074415.0},
 "units": [
  {"name": "good", "dataId": 2, "slave": 2, "bus": "/dev/pts/9", "up": true, "restored": true,
   "lastRoundTime": @ROUND@, "roundAgeSeconds": 2.0, "roundDurationSeconds": 0.9,
   "rounds": {"ok": 3, "failed": 0}, "exchanges": {"ok": 123, "timeout": 0, "bad_frame": 0, "exception": 0},
   "lastError": "<script id=\"inj3\">document.title='pwned'</script>"},
  {"name": "early", "dataId": 3, "up": false, "restored": false, "lastRoundTime": 1766074414.0,
   "roundAgeSeconds": 1.0},
  {"name": "ghost", "lastRoundTime": 1766074414.0, "roundAgeSeconds": 1.0},
  {"name": "lost", "lastRoundTime": @LOST@, "roundAgeSeconds": 1.0},
  {"name": "<img src=x onerror=alert(1)>", "lastRoundTime": 1766074414.0},
  "junk", {"name": 5}, {"name": "good"}
 ]})";
  const std::string report_text = R"({
  "AlertArray": {"系统总告警状态": false, "<b id=\"inj\">x</b>": 1},
  "更新时间": "<img id=\"inj2\" src=\"x\" onerror=\"document.title='pwned'\">",
  "出线支路01电流": @CURRENT@, "出线支路01电流负载比": 39.06, "出线支路01开关告警状态": "告警",
  "出线支路03电流": "12", "出线支路03开关告警状态": "奇怪",
  "A路进线-电压": 53.5, "A路进线-电流": null, "环境温度": 25.299999237060547})";

  // Each browser gets the page under a folder of its own (/0/, /1/), and so an agent of its own:
  // the page asks by relative addresses.
  std::atomic<int> unit_lists[2] = {0, 0}, reports[2] = {0, 0};
  auto replace = [](std::string text, const std::string& mark, const std::string& by) {
    return text.replace(text.find(mark), mark.size(), by);
  };
  FixtureServer server([&](const std::string& full) -> FixtureServer::Answer {
    if (full.size() < 3 || (full.compare(0, 3, "/0/") != 0 && full.compare(0, 3, "/1/") != 0)) return {404, "text/plain", ""};
    const int browser = full[1] - '0';
    const std::string path = full.substr(2);
    if (path == "/") return {200, "text/html; charset=utf-8", page};
    if (path == "/api/units") {
      const int n = ++unit_lists[browser];
      if (n > 3) return {0, "", "", true};
      return {200, "application/json", replace(replace(units, "@ROUND@", n == 1 ? "1766074411.0" : "1766074413.0"),
                                                "@LOST@", n < 3 ? "1766074414.0" : "null")};
    }
    if (path == "/units/good/report.json")
      return {200, "application/json", replace(report_text, "@CURRENT@", ++reports[browser] == 1 ? "11.5" : "12.5")};
    if (path == "/units/early/report.json") return {503, "text/plain", "no report yet\n"};
    if (path == "/units/lost/report.json") return {200, "application/json", R"({"出线支路01开关告警状态": "正常"})"};
    return {404, "text/plain", "unknown unit\n"};
  });
  ASSERT_NE(server.port(), 0);

  std::vector<std::unique_ptr<e2e::Process>> browsers;
  browsers.push_back(std::make_unique<e2e::Process>(chromium_args({server.url() + "0/", 1280, 900}, {"--dump-dom"}), 120000));
  browsers.push_back(std::make_unique<e2e::Process>(
      chromium_args({server.url() + "1/", 1280, 1400}, {"--screenshot=" + std::string(kShotDir) + "/panel-failing.png"}),
      120000));
  run_browsers(browsers, nullptr);
  const std::string dom = dump_of(*browsers[0]);
  EXPECT_GE(unit_lists[0].load(), 4) << "the page did not keep asking";
  EXPECT_EQ(reports[0].load(), 2) << "one report per round";

  // The agent's silence is said, and the last answer stays on the page.
  EXPECT_EQ(find_all(dom, "data-status", "unreachable").size(), 1u);
  const Element banner = only(dom, "id", "banner");
  EXPECT_FALSE(banner.has("hidden"));
  EXPECT_NE(banner.text.find("does not answer"), std::string::npos) << banner.text;

  // Report texts stay text: no element of theirs exists, and the title is the page's own.
  for (const char* id : {"inj", "inj2", "inj3"}) EXPECT_TRUE(find_all(dom, "id", id).empty()) << id;
  EXPECT_NE(dom.find("<title>(1 in alarm) kaldrix-agent</title>"), std::string::npos);
  EXPECT_EQ(find_all(dom, "data-unit").size(), 4u) << "only the four well-named units, once each";

  const Element good = only(dom, "data-unit", "good");
  EXPECT_EQ(good.attr("data-restored"), "true");
  EXPECT_NE(good.text.find("更新时间 <img id=\"inj2\""), std::string::npos);
  EXPECT_EQ(only(good.inner, "data-alert", "<b id=\"inj\">x</b>").text, "<b id=\"inj\">x</b>1");
  EXPECT_EQ(only(good.inner, "data-link", "error").text, "<script id=\"inj3\">document.title='pwned'</script>");

  // Members that are missing or of the wrong type show as missing; an unknown state word as it came.
  const auto cells = find_all(good.inner, "data-branch");
  ASSERT_EQ(cells.size(), 96u);
  struct Case { int branch; const char* state; const char* current; const char* cls; const char* text; };
  const Case cases[] = {
      {1, "告警", "12.50", "alarm", "01告警12.50 A39.1 %"},
      {2, "", "", "missing", "02——"},
      {3, "奇怪", "", "invalid", "03奇怪——"},
  };
  for (const Case& c : cases) {
    const Element& e = cells[static_cast<std::size_t>(c.branch - 1)];
    EXPECT_EQ(e.attr("data-state"), c.state) << c.branch;
    EXPECT_EQ(e.attr("data-current"), c.current) << c.branch;
    EXPECT_TRUE(e.has_class(c.cls)) << c.branch << ": " << e.attr("class");
    EXPECT_EQ(e.text.substr(0, std::strlen(c.text)), c.text) << c.branch;
  }
  const std::pair<const char*, const char*> values[] = {
      {"A路进线-电压", "53.50"}, {"A路进线-电流", "—"}, {"B路进线-电压", "—"}, {"环境温度", "25.3"},
      {"环境湿度", "—"},         {"系统总告警状态", "—"},
  };
  for (const auto& [signal, text] : values) EXPECT_EQ(only(good.inner, "data-signal", signal).text, text) << signal;

  const Element lost = only(dom, "data-unit", "lost");
  EXPECT_NE(lost.text.find("Waiting for the first round"), std::string::npos);
  EXPECT_EQ(only(lost.inner, "data-branch", "01").attr("data-state"), "") << "a report the agent no longer has";

  const Element early = only(dom, "data-unit", "early");
  EXPECT_NE(early.text.find("No report yet"), std::string::npos);
  EXPECT_EQ(find_all(early.inner, "data-branch").size(), 96u);
  EXPECT_EQ(early.attr("data-up"), "false");
  EXPECT_NE(only(dom, "data-unit", "ghost").text.find("does not know this unit"), std::string::npos);
}

// Three units, one of them down with its last report and one in alarm: the page header counts
// them, the tab title carries the alarm count, the strip at the top links to each section, and
// the down unit says so in its header with its readings greyed as of its last round.
TEST(Panel, SaysWhichUnitsAreDownOrInAlarmAndFromWhenTheReadingsAre) {
  ASSERT_EQ(::access(kChromium, X_OK), 0) << kChromium << " is missing: scripts/install-deps agent";
  const std::string page = e2e::read_file(kPanelSource);
  ASSERT_FALSE(page.empty()) << kPanelSource;
  const std::time_t now = std::time(nullptr);
  const std::time_t last = now - 300;
  auto unit = [&](const char* name, bool up, std::time_t round) {
    return std::string("{\"name\": \"") + name + "\", \"dataId\": 1, \"up\": " +
           (up ? "true" : "false") + ", \"restored\": false, \"lastRoundTime\": " + std::to_string(round) +
           ", \"roundAgeSeconds\": " + std::to_string(now - round) + "}";
  };
  const std::string units = "{\"agent\": {\"version\": \"1.0\", \"startTime\": " +
                            std::to_string(now - 900) + "}, \"units\": [" + unit("hot", true, now - 1) +
                            ", " + unit("gone", false, last) + ", " + unit("calm", true, now - 1) + "]}";
  FixtureServer server([&](const std::string& path) -> FixtureServer::Answer {
    if (path == "/") return {200, "text/html; charset=utf-8", page};
    if (path == "/api/units") return {200, "application/json", units};
    if (path == "/units/hot/report.json")
      return {200, "application/json", R"({"AlertArray": {}, "出线支路01开关告警状态": "告警"})"};
    if (path == "/units/gone/report.json" || path == "/units/calm/report.json")
      return {200, "application/json",
              R"({"AlertArray": {"系统总告警状态": false}, "出线支路01开关告警状态": "正常", "A路进线-电压": 53.5})"};
    return {404, "text/plain", ""};
  });
  ASSERT_NE(server.port(), 0);
  std::vector<std::unique_ptr<e2e::Process>> browsers;
  browsers.push_back(std::make_unique<e2e::Process>(
      chromium_args({server.url(), 1280, 900}, {"--dump-dom"}), 120000));
  run_browsers(browsers, nullptr);
  const std::string dom = dump_of(*browsers[0]);

  const Element summary = only(dom, "id", "summary");
  EXPECT_EQ(only(summary.inner, "data-count-up", "2").text, "2 up");
  EXPECT_EQ(only(summary.inner, "data-count-down", "1").text, "1 down");
  EXPECT_EQ(only(summary.inner, "data-count-alarm", "1").text, "1 in alarm");
  EXPECT_NE(dom.find("<title>(1 in alarm) kaldrix-agent</title>"), std::string::npos);

  struct Case {
    const char* name;
    const char* overview;
    bool down, alarm;
  };
  const Case cases[] = {{"hot", "hot · alarm", false, true}, {"gone", "gone · down", true, false},
                        {"calm", "calm", false, false}};
  std::tm t{};
  ::localtime_r(&last, &t);
  const std::string as_of =
      "as of " + pad2(t.tm_hour) + ":" + pad2(t.tm_min) + ":" + pad2(t.tm_sec);
  for (const Case& c : cases) {
    const Element link = only(dom, "data-overview", c.name);
    EXPECT_EQ(link.attr("href"), std::string("#unit-") + c.name);
    EXPECT_EQ(link.text, c.overview);
    const Element sec = only(dom, "data-unit", c.name);
    EXPECT_EQ(sec.attr("id"), std::string("unit-") + c.name);
    EXPECT_EQ(sec.has_class("down"), c.down) << c.name;
    EXPECT_EQ(sec.has_class("stale"), c.down) << c.name;
    EXPECT_EQ(sec.attr("data-alarm"), c.alarm ? "true" : "false") << c.name;
    const std::string shown = only(sec.inner, "data-as-of", "").text;
    if (c.down) {
      EXPECT_NE(shown.find(as_of), std::string::npos) << shown;
      EXPECT_NE(sec.text.find("down"), std::string::npos);
      // Still shown, greyed: the last values, not blanks.
      EXPECT_EQ(only(sec.inner, "data-signal", "A路进线-电压").text, "53.50");
    } else {
      EXPECT_EQ(shown, "") << c.name;
    }
  }
}

}  // namespace
