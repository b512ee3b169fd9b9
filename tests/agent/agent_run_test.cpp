// kaldrix-agent as its own process: every endpoint on the built-in simulated unit, writes behind
// the flag and the token, the restored round after a restart, and refusals of bad usage.
#include "agent_support.h"
#include "harness.h"
#include "history.h"

#include <json/json.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

namespace {

using agent_test::Agent;
using agent_test::http;
using agent_test::sample;
using agent_test::wait_unit;
const auto parse = agent_test::parse_json;

// A condition for wait_unit that holds from the second good round on, so the checks after it find
// counters and readings from completed rounds.
const auto rounds_done = [](const Json::Value& u) { return u["rounds"]["ok"].asUInt64() >= 2; };

// Starts one agent on its own simulated unit and compares the unit's status, the report, the
// metrics and the page with the image it was given. Refused requests come last, followed by a
// check that the server still answers.
TEST(AgentRun, ServesEveryEndpointOfTheSimulatedUnit) {
  Agent a({"--sim", "--image", agent_test::image_file(0), "--interval", "0.2"});
  ASSERT_TRUE(a.serving()) << a.log();
  const Json::Value u = wait_unit(a, rounds_done);
  EXPECT_EQ(u["name"].asString(), "sim");
  EXPECT_EQ(u["dataId"].asInt(), 1);
  EXPECT_EQ(u["slave"].asInt(), 1);
  // rfind with position 0 tests for a prefix: the simulated unit is reached through a
  // pseudo-terminal whose number varies.
  EXPECT_EQ(u["bus"].asString().rfind("/dev/pts/", 0), 0u) << u["bus"];
  EXPECT_TRUE(u["up"].asBool());
  EXPECT_FALSE(u["restored"].asBool());
  EXPECT_GT(u["roundDurationSeconds"].asDouble(), 0);
  EXPECT_GE(u["roundAgeSeconds"].asDouble(), 0);
  // Each good round takes at least 41 successful exchanges, so two rounds need 82 or more. It is
  // not an equality because a round under way has already counted some of its own.
  EXPECT_GE(u["exchanges"]["ok"].asUInt64(), 41 * u["rounds"]["ok"].asUInt64());
  EXPECT_EQ(u["exchanges"]["timeout"].asUInt64(), 0u);
  EXPECT_EQ(u["lastError"].asString(), "");
  EXPECT_EQ(u["valueQuery"].asString(), "不支持变量");  // data ready and current

  // The image's branch 01 current is the pair at registers 38-39, in hundredths of an ampere.
  const double current01 = (agent_test::image_value(0, 38) * 65536.0 + agent_test::image_value(0, 39)) / 100;
  const auto report = http(a.port(), "GET", "/units/sim/report.json");
  ASSERT_EQ(report.status, 200) << report.body;
  EXPECT_EQ(report.header("Content-Type"), "application/json");
  EXPECT_EQ(report.body.back(), '\n');  // request 801's text as it is, line end included
  EXPECT_DOUBLE_EQ(parse(report.body)["出线支路01电流"].asDouble(), current01);

  const auto metrics = http(a.port(), "GET", "/metrics");
  ASSERT_EQ(metrics.status, 200);
  // Only the beginning is compared, which leaves room for further parameters such as a character
  // set.
  EXPECT_EQ(metrics.header("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
  EXPECT_DOUBLE_EQ(sample(metrics.body, "kaldrix_branch_current_amperes{unit=\"sim\",branch=\"01\"}"), current01);
  EXPECT_EQ(sample(metrics.body, "kaldrix_up{unit=\"sim\"}"), 1);

  const auto page = http(a.port(), "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  EXPECT_EQ(page.body.find("http://"), std::string::npos) << "the page fetches nothing from outside";
  EXPECT_EQ(page.body.find("https://"), std::string::npos) << "the page fetches nothing from outside";

  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  // A query string does not change which page is served. An unknown unit or path gives 404, and a
  // known path with the wrong method gives 405; for a POST to an unknown unit the missing unit
  // decides, so it is 404.
  const Case cases[] = {
      {"GET", "/healthz", 200},
      {"GET", "/metrics?x=1", 200},
      {"GET", "/units/other/report.json", 404},
      {"GET", "/units/sim/nothing", 404},
      {"GET", "/nowhere", 404},
      {"POST", "/metrics", 405},
      {"DELETE", "/units/sim/report.json", 405},
      {"GET", "/units/sim/write", 405},
      {"POST", "/units/other/write", 404},
  };
  for (const Case& c : cases) EXPECT_EQ(http(a.port(), c.method, c.target).status, c.status) << c.method << " " << c.target;
  // A request larger than the server takes is refused, and the server goes on.
  EXPECT_EQ(http(a.port(), "POST", "/units/sim/write", std::string(100000, 'x')).status, 413);
  EXPECT_EQ(http(a.port(), "GET", "/healthz").body, "ok\n");

  double seconds = 0;
  EXPECT_EQ(a.terminate(10000, &seconds), 0) << a.log();
  // The time limit is left out under emulation, where the process runs much slower; the exit
  // status is checked either way.
  if (!e2e::emulated()) {
    EXPECT_LT(seconds, 2.0);
  }
}

// Goes from the closed state to the open one: no flag, then the flag with bad tokens and bad
// bodies, and finally accepted writes followed until the metrics show them. The log is read at the
// end for what it must and must not contain.
TEST(AgentRun, WritesNeedTheFlagAndTheRightToken) {
  const std::string token = "c0rrect-horse-battery";
  // The line end in the file is not part of the token, since the header below is accepted without
  // it.
  const std::string token_file = e2e::write_file("token", token + "\n");
  ::chmod(token_file.c_str(), 0600);
  const std::string body = R"({"address": 4197, "value": 300})";
  {
    // Without --allow-writes even the right token and a valid body get 403, so this refusal does
    // not depend on what was sent.
    Agent off({"--sim", "--interval", "0.2"});
    ASSERT_TRUE(off.serving()) << off.log();
    const auto r = http(off.port(), "POST", "/units/sim/write", body, {"Authorization: Bearer " + token});
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(off.terminate(10000), 0) << off.log();
  }
  Agent a({"--sim", "--interval", "0.2", "--allow-writes", token_file, "--writable", "4096-4198"});
  ASSERT_TRUE(a.serving()) << a.log();
  wait_unit(a, rounds_done);
  struct Case {
    std::vector<std::string> headers;
    std::string body;
    int status;
  };
  // The first four fail on the header: missing, wrong, one character too long, or another scheme.
  // The rest carry the right token and fail on the body: no value, 70000 above the 16-bit limit of
  // 65535, two values from address 65535 whose second would need register 65536, and text that is
  // not JSON.
  const Case refused[] = {
      {{}, body, 401},
      {{"Authorization: Bearer wrong-horse-battery"}, body, 401},
      {{"Authorization: Bearer " + token + "x"}, body, 401},
      {{"Authorization: Basic " + token}, body, 401},
      {{"Authorization: Bearer " + token}, "{\"address\": 4197}", 400},
      {{"Authorization: Bearer " + token}, "{\"address\": 4197, \"value\": 70000}", 400},
      {{"Authorization: Bearer " + token}, "{\"address\": 65535, \"values\": [1, 2]}", 400},
      {{"Authorization: Bearer " + token}, "not json", 400},
  };
  for (const Case& c : refused) {
    const auto r = http(a.port(), "POST", "/units/sim/write", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body << " " << (c.headers.empty() ? "" : c.headers[0]) << r.body;
    if (c.status == 401) {
      // HTTP requires a 401 to name the scheme it expects in this header.
      EXPECT_EQ(r.header("WWW-Authenticate").rfind("Bearer", 0), 0u);
    }
  }
  // Nothing refused reached the unit.
  auto metrics = http(a.port(), "GET", "/metrics");
  // The bodies refused with 401 asked for 300, which would show as 30.0 degrees; 25.3 means the
  // register was left alone.
  EXPECT_DOUBLE_EQ(sample(metrics.body, "kaldrix_ambient_temperature_celsius{unit=\"sim\"}"), 25.3);

  const auto ok = http(a.port(), "POST", "/units/sim/write", body, {"Authorization: Bearer " + token});
  ASSERT_EQ(ok.status, 200) << ok.body;
  const Json::Value j = parse(ok.body);
  EXPECT_TRUE(j["acknowledged"].asBool());
  EXPECT_EQ(j["writeStatus"].asInt(), 1);
  // Writes two registers in a row: 310 to 4197 and 555 to 4198, which the metrics show as 31.0
  // degrees and a humidity ratio of 0.555.
  const auto multi = http(a.port(), "POST", "/units/sim/write", R"({"address": 4197, "values": [310, 555]})",
                          {"Authorization: Bearer " + token});
  ASSERT_EQ(multi.status, 200) << multi.body;
  // The unit has it: the rounds after show it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(e2e::scaled(20000));
  double t = 0, h = 0;
  // An acknowledged write appears in the metrics only after a later round has read the registers
  // back, so this polls instead of checking once.
  while (std::chrono::steady_clock::now() < deadline) {
    metrics = http(a.port(), "GET", "/metrics");
    t = sample(metrics.body, "kaldrix_ambient_temperature_celsius{unit=\"sim\"}");
    h = sample(metrics.body, "kaldrix_ambient_humidity_ratio{unit=\"sim\"}");
    // Exact comparison is possible because the metrics print the nearest double. A series that is
    // absent gives NaN, which equals nothing, so the loop goes on.
    if (t == 31.0 && h == 0.555) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Repeated after the loop so that running out of time fails the test and shows the last values
  // seen.
  EXPECT_EQ(t, 31.0);
  EXPECT_EQ(h, 0.555);
  EXPECT_EQ(a.terminate(10000), 0) << a.log();
  // Read once the agent has ended, so its lines are all there.
  const std::string log = a.log();
  EXPECT_NE(log.find("refused: wrong token"), std::string::npos) << log;
  EXPECT_NE(log.find("refused: no bearer token"), std::string::npos) << log;
  EXPECT_NE(log.find("write 4197=300: acknowledged, write_status_ 1"), std::string::npos) << log;
  EXPECT_NE(log.find("write-multi 4197=310,555: acknowledged"), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos) << "the token is never logged";
}

// Runs the agent twice on one configuration and history directory, with the unit present only the
// first time. What the second run shows as restored must therefore come from the history file.
TEST(AgentRun, RestartShowsTheRestoredRoundBeforeAnyNewOne) {
  const std::string dir = e2e::unique_path("history");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  int port = 0;
  std::size_t records = 0;
  {
    e2e::Sim sim(e2e::Sim::Link::tcp, {"--image", agent_test::image_file(1)});
    ASSERT_TRUE(sim.ok()) << sim.error();
    port = sim.port();
    const std::string cfg = e2e::write_file(
        "restart.yaml", "interval: 0.1\nhistory-dir: " + dir + "\nunits:\n  - name: r\n    tcp: 127.0.0.1:" +
                            std::to_string(port) + "\n    data-id: 7\n");
    Agent a({"--config", cfg});
    ASSERT_TRUE(a.serving()) << a.log();
    wait_unit(a, [](const Json::Value& u) { return u["rounds"]["ok"].asUInt64() >= 3; });
    EXPECT_EQ(a.terminate(10000), 0) << a.log();
    std::string why;
    // Checked after the agent has ended, when nothing more is appended. It also fills records, the
    // count that the size check at the end relies on.
    EXPECT_TRUE(agent_test::history_matches(dir + "/r.history", 1, records, why)) << why;
    EXPECT_GE(records, 3u);
  }
  // The unit is gone now: nothing but the restored round can show.
  const std::string cfg = e2e::temp_path("restart.yaml");
  Agent a({"--config", cfg});
  ASSERT_TRUE(a.serving()) << a.log();
  const Json::Value u = wait_unit(a, [](const Json::Value& x) { return x["restored"].asBool(); });
  EXPECT_TRUE(u["restored"].asBool());
  EXPECT_FALSE(u["up"].asBool());
  EXPECT_FALSE(u["lastRoundTime"].isNull());
  // Round counters belong to the running process: restoring a record does not count as a good
  // round.
  EXPECT_EQ(u["rounds"]["ok"].asUInt64(), 0u);
  const auto metrics = http(a.port(), "GET", "/metrics");
  EXPECT_EQ(sample(metrics.body, "kaldrix_restored{unit=\"r\"}"), 1);
  EXPECT_EQ(sample(metrics.body, "kaldrix_up{unit=\"r\"}"), 0);
  // Its readings are the unit's of an earlier run: not exposed as current, but in its report.
  EXPECT_TRUE(std::isnan(
      sample(metrics.body, "kaldrix_branch_current_amperes{unit=\"r\",branch=\"01\"}")));
  const double current01 = (agent_test::image_value(1, 38) * 65536.0 + agent_test::image_value(1, 39)) / 100;
  // Unlike the metrics, the report is served from the restored record, so it must hold the value
  // of image 1.
  const auto report = http(a.port(), "GET", "/units/r/report.json");
  ASSERT_EQ(report.status, 200);
  EXPECT_DOUBLE_EQ(parse(report.body)["出线支路01电流"].asDouble(), current01);
  // The failed rounds since add nothing to the history.
  wait_unit(a, [](const Json::Value& x) { return x["rounds"]["failed"].asUInt64() >= 1; });
  EXPECT_EQ(a.terminate(10000), 0) << a.log();
  // The size must be exactly that many frames, so a failed round, or the restoring itself, that
  // wrote even one more would show.
  EXPECT_EQ(e2e::read_file(dir + "/r.history").size(), records * kaldrix::agent::kFrameSize);
  EXPECT_NE(a.log().find("restored the last record of " + dir + "/r.history"), std::string::npos) << a.log();
}

// Stops the agent while the unit is silent: SIGTERM handling must not depend on a reply, and the
// exit status must still be 0.
TEST(AgentRun, EndsPromptlyWhileAnExchangeWaitsForItsTimeout) {
  if (KALDRIX_TSAN) GTEST_SKIP() << "it ends without joining the bus thread, which ThreadSanitizer reports";
  // Every reply is dropped: each exchange waits out its time-out and its retry, 2 s in all.
  e2e::Sim sim(e2e::Sim::Link::tcp, {"--drop-every", "1"});
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::string cfg = e2e::write_file(
      "silent.yaml", "units:\n  - {name: s, tcp: '127.0.0.1:" + std::to_string(sim.port()) +
                         "', timeout-ms: 1000, retries: 1}\n");
  Agent a({"--config", cfg});
  ASSERT_TRUE(a.serving()) << a.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first exchange is under way
  double seconds = 0;
  EXPECT_EQ(a.terminate(10000, &seconds), 0) << a.log();
  // The limit applies only to a plain native build, since emulation and sanitizers slow the
  // process too much for it to mean anything.
  if (!e2e::emulated() && !KALDRIX_SANITIZED) {
    EXPECT_LT(seconds, 2.0);
  }
}

// A file only its owner can read, as a token file must be.
std::string private_file(const std::string& name, const std::string& content) {
  const std::string path = e2e::write_file(name, content);
  ::chmod(path.c_str(), 0600);
  return path;
}

// Each command line must make the agent stop by itself with status 2 and a single line of its own;
// one that started serving instead would run into the 30-second limit of e2e::run.
TEST(AgentRun, BadUsageAndConfigurationAreExitTwoWithOneLine) {
  const std::string bad_baud = e2e::write_file("baud.yaml", "units:\n  - name: a\n    device: /dev/null\n    baud: 9601\n");
  // This configuration is valid for the agent. Its case fails later, on the unclosed list in the
  // file written below, which is found through the directory given with -C.
  const std::string bad_ini = e2e::write_file("ini.yaml", "units:\n  - name: a\n    tcp: 127.0.0.1:1\n");
  e2e::write_file("inidir/ini/kaldrix.yaml", "AI: [unclosed\n");
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{}, "give --config FILE or --sim"},
      {{"--sim", "--config", bad_baud}, "--sim and --config exclude each other"},
      {{"--config", bad_baud}, bad_baud + ":4:11: unit a.baud: 9601 is not a standard rate"},
      {{"--config", e2e::temp_path("none.yaml")}, "none.yaml: cannot read"},
      {{"-C", e2e::temp_path("inidir"), "--config", bad_ini},
       "unit a: InitSetting with the minimal configuration"},
      {{"--sim", "--allow-writes", private_file("short-token", "abc\n")},
       "the token must have at least 8 characters"},
      {{"--sim", "--history-dir", e2e::temp_path("nodir")}, "history directory"},
      {{"--sim", "--listen", "127.0.0.1:99999"}, "--listen: '99999' is not a port"},
      {{"--sim", "--image", e2e::temp_path("none.txt")}, "none.txt: cannot read"},
      {{"--rounds", "0", "--sim"}, "--rounds: '0' is not a number"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{agent_test::kAgent};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const e2e::Run r = e2e::run(argv, 30000);
    EXPECT_EQ(r.status, 2) << r.describe();
    // The driver's own lines may come before it; the agent says one.
    std::size_t own = 0;
    // Adds 1 for each line that begins with the agent's own prefix, so lines from the driver are
    // not counted.
    for (const std::string& line : e2e::lines_of(r.err)) own += line.rfind("kaldrix-agent: ", 0) == 0;
    EXPECT_EQ(own, 1u) << r.describe();
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.describe();
  }
  // Help that was asked for is not an error: it goes to standard output with status 0, unlike the
  // refusals above, which are read from standard error.
  const e2e::Run help = e2e::run({agent_test::kAgent, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: kaldrix-agent --config FILE"), std::string::npos);
}

}  // namespace
